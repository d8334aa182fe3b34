// The pieces of the host collector module, each defined in its own file and
// wired into the module namespace by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace harvest_host {

namespace py = pybind11;

void define_sys_info(py::module_ &m);
void define_dbus_info(py::module_ &m);

// The whole text of a file that is expected to be there. A file that is not
// a regular file or cannot be read or decoded is logged and gives nothing:
// one odd file does not end the collection.
std::optional<py::str> read_or_log(py::handle self, py::handle path, const char *encoding = nullptr);

}  // namespace harvest_host
