// NewOsDebDepend: the target-release side of the symbol check.
#pragma once

#include <pybind11/pybind11.h>

namespace harvest_packages {

// Builds the class on `base` (BaseDebInfo) and binds it in the module.
void define_new_os_deb_depend(pybind11::module_ &m, pybind11::object base);

}  // namespace harvest_packages
