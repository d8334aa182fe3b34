// The shared support layer, whole: module set-up, class building, Python
// semantics, the process runner and shell lines, the dpkg layer, file
// helpers, table descriptions, the worker pool and error translation.
#pragma once

#include <pybind11/pybind11.h>

#include "classes.hpp"
#include "dpkg.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "module.hpp"
#include "process.hpp"
#include "pyops.hpp"
#include "sql.hpp"
#include "text.hpp"
#include "workers.hpp"
