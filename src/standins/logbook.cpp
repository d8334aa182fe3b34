// Sulvane.logbook: stand-in for the platform's log class.
//
// Every line goes with a time stamp to the log file named at construction;
// errors also go to standard error so a run's failures are seen at once.
#include "support/classes.hpp"
#include "support/descriptor.hpp"
#include "support/errors.hpp"
#include "support/file_system.hpp"
#include "support/module.hpp"
#include "support/system_error.hpp"
#include "support/text.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

namespace py = pybind11;

std::string time_stamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ",%03ld", static_cast<long>(now.tv_usec / 1000));
    return text;
}

// Each write appends and closes again, so lines reach the file in order even
// when the process dies, and several log objects may share one file. The
// log is a regular file of its own: a link planted at its path is never
// written through.
void append(const std::string &path, const std::string &data) {
    py::gil_scoped_release unlocked;
    support::Descriptor log = support::open_appending(path);
    if (const int err = support::write_all(log.get(), data)) support::throw_errno(err, path);
    if (::close(log.release()) != 0) support::throw_errno(errno, path);
}

std::string write_line(py::object self, const char *level, py::handle text) {
    // Texts may carry undecodable file names; the log must never be the
    // reason a run stops.
    py::bytes encoded = py::str(text).attr("encode")("utf-8", "backslashreplace");
    std::string line = time_stamp() + " " + level + " " + std::string(encoded) + "\n";
    append(support::to_fs(self.attr("log_file")), line);
    return line;
}

void define_log(py::module_ &m) {
    support::ClassBuilder cls(m, "Log", py::tuple(), "Time-stamped log lines in one file.");
    cls.method(
        "__init__",
        [](py::object self, py::object log_file) {
            self.attr("log_file") = py::module_::import("os").attr("fspath")(log_file);
            // A log file that cannot be written fails where the driver names it.
            append(support::to_fs(self.attr("log_file")), "");
        },
        py::arg("self"), py::arg("log_file"));
    cls.method(
        "info", [](py::object self, py::object text) { write_line(self, "INFO", text); }, py::arg("self"),
        py::arg("text"));
    cls.method(
        "debug", [](py::object self, py::object text) { write_line(self, "DEBUG", text); }, py::arg("self"),
        py::arg("text"));
    cls.method(
        "error",
        [](py::object self, py::object text) {
            std::string line = write_line(self, "ERROR", text);
            py::object err = py::module_::import("sys").attr("stderr");
            err.attr("write")(py::str(line));
            err.attr("flush")();
        },
        py::arg("self"), py::arg("text"));
    cls.build();
}

}  // namespace

QUEND_MODULE(logbook, "Sulvane.logbook") { define_log(m); }
