// The pieces of the package-level collector module, each defined in its own
// file and wired into the module namespace by module.cpp in the module's
// fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace harvest_packages {

namespace py = pybind11;

// BaseDebInfo, the base of every package-file collector; returns the class
// for the collectors of this module that derive from it.
py::object define_base_deb_info(py::module_ &m);

// DebInfo: name, version and architecture of every checked package.
void define_deb_info(py::module_ &m, py::object base);

// NewOsDebDepend: the target-release side of the symbol check, built on
// `base` (BaseDebInfo).
void define_new_os_deb_depend(py::module_ &m, py::object base);

// LibInDirInfo: comparison of an old and a new library folder, built on the
// module's BaseCollect.
void define_lib_in_dir_info(py::module_ &m);

}  // namespace harvest_packages
