// The pieces of the toolbelt module kept in files of their own, wired into
// the module namespace by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace toolbelt {

// The virtual-runtime classifier and its type table (virtual_app.cpp).
// Adds VIRTUAL_APP_TYPES and is_virtual_app to the module, in that order.
void define_virtual_app_classifier(pybind11::module_ &m);

}  // namespace toolbelt
