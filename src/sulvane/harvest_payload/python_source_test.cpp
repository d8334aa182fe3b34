// _find_python_file_cached: whether a file is a Python source, by the
// content type gio reports for it. Each answer costs a process, so the
// module wraps the test in one least-recently-used memo for the whole
// process, shared by every collector object and every pool thread; an
// import scan asks gio about many files per run ahead of its tasks, and
// the test takes those answers while the scan runs.
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/content_types.hpp"
#include "common/python_sources.hpp"
#include "harvest_payload.hpp"
#include "python_import.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/text.hpp"

namespace harvest_payload {

namespace {

// The last output line carries the one attribute asked for.
bool find_python_file(py::object file) {
    try {
        std::string path = support::to_fs(py::str(file));
        std::optional<python_sources::FileAhead> ahead;
        {
            py::gil_scoped_release unlocked;
            ahead = python_sources::answer(path);
        }
        if (ahead) return ahead->python;
        std::optional<py::list> lines = content_types::gio_info(path, "standard::content-type", python_sources::kGioSeconds);
        return lines && !lines->empty() && content_types::is_python(content_types::subtype((*lines)[lines->size() - 1]));
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        return false;
    } catch (const std::bad_alloc &) {
        throw;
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
