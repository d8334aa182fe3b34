// LibInDirInfo: comparison of an old and a new library folder.
#pragma once

#include <pybind11/pybind11.h>

namespace harvest_packages {

// Builds the class on the module's BaseCollect and binds it in the module.
void define_lib_in_dir_info(pybind11::module_ &m);

}  // namespace harvest_packages
