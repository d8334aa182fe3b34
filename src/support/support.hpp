// The shared support layer: module set-up, class building, Python
// semantics, the process runner and error helpers.
#pragma once

#include <pybind11/pybind11.h>

#include "classes.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "process.hpp"
#include "text.hpp"
