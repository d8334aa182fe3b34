// The virtual-runtime classifier of toolbelt and its type table.
#pragma once

#include <pybind11/pybind11.h>

namespace toolbelt {

// Adds VIRTUAL_APP_TYPES and is_virtual_app to the module, in that order.
void define_virtual_app_classifier(pybind11::module_ &m);

}  // namespace toolbelt
