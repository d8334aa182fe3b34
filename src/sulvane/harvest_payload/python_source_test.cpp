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
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/text.hpp"

namespace harvest_payload {

namespace {

// A file whose type cannot be told in this time counts as no Python source.
constexpr double kGioSeconds = 30;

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
    std::unordered_map<std::string, std::string> found;
    try {
        found = content_types::gio_subtypes(paths, kGioSeconds);
    } catch (const std::exception &) {
        return;  // each file is asked alone later
    }
    for (size_t j = 0; j < paths.size(); ++j) {
        auto answer = found.find(paths[j]);
        if (answer != found.end()) answers[j] = content_types::is_python(answer->second);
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
