// _find_python_file_cached: whether a file is a Python source, by the
// content type gio reports for it. Each answer costs a process, so the
// module wraps the test in one least-recently-used memo for the whole
// process, shared by every collector object and every pool thread.
#include <string>

#include "collectors.hpp"
#include "support/support.hpp"

namespace harvest_payload {

namespace {

// A file whose type cannot be told in this time counts as no Python source.
constexpr double kGioSeconds = 30;

bool is_python_content_type(py::handle output) {
    py::list lines = support::splitlines(output);
    if (lines.size() == 0) return false;
    py::list pieces = support::split(support::strip(lines[lines.size() - 1]), "/");
    py::object subtype = pieces[pieces.size() - 1];
    return subtype.equal(py::str("x-python3")) || subtype.equal(py::str("x-python"));
}

// The last output line carries the one attribute asked for. The path goes
// to gio as one argument; gio takes no "--", so a relative path that looks
// like an option is written as "./path". The output is read with surrogate
// escapes: gio echoes the path, and a path that is not UTF-8 must not make
// a Python file count as none.
bool find_python_file(py::object file) {
    try {
        std::string path = support::to_fs(py::str(file));
        if (path.find('\0') != std::string::npos) return false;
        if (!path.empty() && path[0] == '-') path = "./" + path;
        support::Command command = support::argv({"gio", "info", "-a", "standard::content-type", path});
        command.err = support::Stream::Discard;
        command.timeout = kGioSeconds;
        support::Completed done = support::run(command);
        return done.returncode == 0 && is_python_content_type(support::from_fs(done.out));
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        return false;
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace

void define_find_python_file_cached(py::module_ &m) {
    py::cpp_function test(&find_python_file, py::name("_find_python_file_cached"), py::scope(m), py::arg("file"));
    m.attr("_find_python_file_cached") = m.attr("lru_cache")(py::arg("maxsize") = 8192)(test);
}

}  // namespace harvest_payload
