// What a release module's module-level "def __getattr__(name)" answers,
// read from its text: the names it returns for are those its text ties
// its argument to on the way to a return: compared with (name == "x",
// name in ("a", "b"), also "if name not in (...): raise" before the
// return) or looked up in a table of the module's top level. Any other way
// to a return (the argument handed to another function, an import of "." +
// name, getattr on something, the end of the function reached, which
// returns None) may answer any name.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "standins/python_syntax.hpp"
#include "standins/top_level.hpp"

namespace standins {

namespace py = pybind11;

// The names `function` (a __getattr__ of `module`, read as `top`)
// answers; nothing where it may answer any name.
std::optional<py::list> getattr_answers(const Syntax &syntax, const TopLevel &top, py::handle module,
                                        py::handle function);

}  // namespace standins
