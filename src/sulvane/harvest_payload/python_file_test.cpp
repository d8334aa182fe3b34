// _find_python_file_cached: whether a file is a Python source, by the
// content type gio reports for it. Each answer costs a process, so the
// module wraps the test in one least-recently-used memo for the whole
// process, shared by every collector object and every pool thread; an
// import scan asks gio about many files per run ahead of its tasks, and
// the test takes those answers while the scan runs.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/content_types.hpp"
#include "harvest_payload.hpp"
#include "python_import.hpp"
#include "support/commands.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/text.hpp"

namespace harvest_payload {

namespace {

// A file whose type cannot be told in this time counts as no Python source.
constexpr double kGioSeconds = 30;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a "file://" URI as gio prints it (percent-encoded bytes).
std::string uri_path(const std::string &uri) {
    std::string path;
    for (size_t i = 7; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size() && hex_value(uri[i + 1]) >= 0 && hex_value(uri[i + 2]) >= 0) {
            path += static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2]));
            i += 2;
        } else {
            path += uri[i];
        }
    }
    return path;
}

// gio prints, per file it could examine and in argument order, a block that
// starts with "uri: file://PATH" and ends with the attribute asked for.
std::unordered_map<std::string, bool> read_batch_answers(const std::string &output) {
    const std::string uri_tag = "uri: file://", type_tag = "  standard::content-type: ";
    std::unordered_map<std::string, bool> answers;
    std::string current;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.rfind(uri_tag, 0) == 0)
            current = uri_path(line.substr(5));
        else if (line.rfind(type_tag, 0) == 0 && !current.empty())
            answers[current] = content_types::is_python(content_types::subtype(line.substr(type_tag.size())));
        start = end + 1;
    }
    return answers;
}

// The last output line carries the one attribute asked for.
bool find_python_file(py::object file) {
    try {
        std::string path = support::to_fs(py::str(file));
        std::optional<python_import::FileAhead> ahead;
        {
            py::gil_scoped_release unlocked;
            ahead = python_import::answer_ahead(path);
        }
        if (ahead) return ahead->python;
        std::optional<py::list> lines = content_types::gio_info(path, "standard::content-type", kGioSeconds);
        return lines && !lines->empty() && content_types::is_python(content_types::subtype((*lines)[lines->size() - 1]));
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        return false;
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace

namespace python_import {

void ask_gio(const std::vector<std::string> &paths, std::vector<std::optional<bool>> &answers) {
    std::vector<std::string> args = {"gio", "info", "-a", "standard::content-type"};
    args.insert(args.end(), paths.begin(), paths.end());
    support::Command command = support::argv(std::move(args));
    command.err = support::Stream::Discard;
    command.timeout = kGioSeconds;
    std::unordered_map<std::string, bool> found;
    try {
        found = read_batch_answers(support::run_native(command).out);
    } catch (const std::exception &) {
        return;  // each file is asked alone later
    }
    for (size_t j = 0; j < paths.size(); ++j) {
        auto answer = found.find(paths[j]);
        if (answer != found.end()) answers[j] = answer->second;
    }
}

}  // namespace python_import

namespace {
// The memo bound at module set-up; kept for the life of the process.
PyObject *made_file_test = nullptr;
}  // namespace

bool python_import::own_file_test() {
    return made_file_test && support::global("_find_python_file_cached").ptr() == made_file_test;
}

void define_find_python_file_cached(py::module_ &m) {
    py::cpp_function test(&find_python_file, py::name("_find_python_file_cached"), py::scope(m), py::arg("file"));
    py::object memo = m.attr("lru_cache")(py::arg("maxsize") = 8192)(test);
    m.attr("_find_python_file_cached") = memo;
    made_file_test = memo.release().ptr();
}

}  // namespace harvest_payload
