// Raising Python exceptions from C++.
//
// Exceptions from Python callees travel as py::error_already_set and are
// never translated; these helpers raise the exception classes the behaviour
// names, with the interpreter's own messages where a user sees them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "system_error.hpp"

namespace support {

namespace py = pybind11;

// Sets `type` with `message` as the pending Python error and unwinds.
[[noreturn]] void raise(PyObject *type, const std::string &message);
// The same with a str message, which may name a path with surrogate escapes.
[[noreturn]] void raise(PyObject *type, py::handle message);

// Raises an exception class looked up by module and name (for example
// "subprocess", "TimeoutExpired") called with the given arguments.
[[noreturn]] void raise_from(const char *module, const char *name, const py::tuple &args,
                             const py::dict &kwargs = py::dict());

// Raises OSError (or its errno subclass) for `err`, naming `filename`, exactly
// as the interpreter's own file functions do.
[[noreturn]] void raise_os_error(int err, const std::string &filename);

// Sets the pending Python error for a C++ exception: OSError with its errno
// for a failed system call, the matching built-in error for pybind11's
// exceptions, RuntimeError for anything else.
void set_python_error(const std::exception &error);

// Makes the translation above the one for every function of the module
// being initialised (module set-up calls it).
void install_error_translator();

// True when the pending error is an instance of Exception (not SystemExit,
// KeyboardInterrupt or GeneratorExit) other than MemoryError: the "every
// ordinary exception" catch. Memory that ran out is no failure of the one
// file or record at hand: passing it over would finish the check with what
// it lost.
bool is_ordinary(const py::error_already_set &e);

}  // namespace support
