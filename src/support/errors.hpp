// Raising Python exceptions from C++.
//
// Exceptions from Python callees travel as py::error_already_set and are
// never translated; these helpers raise the exception classes the behaviour
// names, with the interpreter's own messages where a user sees them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <system_error>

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

// A failed system call: its errno and, where there is one, the file it was
// about. Native code throws it, also without the GIL; it reaches Python as
// OSError (or its errno subclass), like the interpreter's own failures.
class SystemCallError : public std::system_error {
public:
    SystemCallError(int err, std::string filename)
        : std::system_error(err, std::generic_category(), filename), filename_(std::move(filename)) {}
    const std::string &filename() const { return filename_; }

private:
    std::string filename_;
};

// Throws SystemCallError for `err` (usually errno), naming `filename`.
[[noreturn]] void throw_errno(int err, const std::string &filename = std::string());

// Sets the pending Python error for a C++ exception: OSError with its errno
// for a failed system call, the matching built-in error for pybind11's
// exceptions, RuntimeError for anything else.
void set_python_error(const std::exception &error);

// Makes the translation above the one for every function of the module
// being initialised (module set-up calls it).
void install_error_translator();

// True when the pending error is an instance of Exception (not SystemExit,
// KeyboardInterrupt or GeneratorExit): the "every ordinary exception" catch.
bool is_ordinary(const py::error_already_set &e);

}  // namespace support
