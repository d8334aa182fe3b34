// Exposes the dependency checker's reach of a package to the tests, which
// hold what its search finds against the loader's trace of the same files.
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "package_reach.hpp"

namespace py = pybind11;

namespace {

// What the reach makes of the library `name` for `file` of a package
// unpacked in `root` ("" for one installed) that holds `entries` and whose
// ELF files are `files`: its kind ("elsewhere", "own", "system",
// "missing") and the install path it stands at.
py::tuple place(const std::string &root, const std::vector<std::string> &entries,
                const std::vector<std::string> &files, const std::string &file, const std::string &name) {
    static const char *const kinds[] = {"elsewhere", "own", "system", "missing"};
    prereq_inspect::Placement placement;
    {
        py::gil_scoped_release unlocked;
        placement = prereq_inspect::PackageReach(root, entries, files).place(file, name);
    }
    return py::make_tuple(kinds[static_cast<int>(placement.kind)], placement.path);
}

}  // namespace

PYBIND11_MODULE(quend_reach_probe, m) {
    m.def("place", &place, py::arg("root"), py::arg("entries"), py::arg("files"), py::arg("file"), py::arg("name"));
}
