/*
 * Turns C++ failures into pending Python exceptions: each raise helper sets an error and unwinds
 * with py::error_already_set, which pybind11 passes to the interpreter as it stands.
 * set_python_error maps a failed system call to OSError by errno, a pybind11 built-in exception to
 * its own class and anything else to RuntimeError. install_error_translator sends
 * std::system_error through that mapping.
 */
#include "errors.hpp"

#include "text.hpp"

namespace support {

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// The instance is built first, so the class's own constructor fills its attributes, and
// PyErr_SetObject raises that very object.
void raise_from(const char *module, const char *name, const py::tuple &args, const py::dict &kwargs) {
    py::object cls = py::module_::import(module).attr(name);
    py::object exc = cls(*args, **kwargs);
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

void raise_os_error(int err, const std::string &filename) {
    py::object name = from_fs(filename);
    // errno is set just before the call because PyErr_SetFromErrnoWithFilenameObject reads it to
    // choose the OSError subclass and the message.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

namespace {
void set_os_error(int err, const std::string &filename) {
    errno = err;
    if (filename.empty()) {
        PyErr_SetFromErrno(PyExc_OSError);
        return;
    }
    py::object name = from_fs(filename);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
}
}  // namespace

void set_python_error(const std::exception &error) {
    // A SystemCallError carries the path that failed, so it is tested first; the plain
    // system_error case below names no file.
    if (auto *call = dynamic_cast<const SystemCallError *>(&error)) return set_os_error(call->code().value(), call->filename());
    if (auto *system = dynamic_cast<const std::system_error *>(&error)) {
        // Only errno categories become OSError; a code of any other category falls through to
        // RuntimeError with its message.
        if (system->code().category() == std::generic_category() || system->code().category() == std::system_category())
            return set_os_error(system->code().value(), "");
    }
    if (auto *builtin = dynamic_cast<const py::builtin_exception *>(&error)) return builtin->set_error();
    PyErr_SetString(PyExc_RuntimeError, error.what());
}

void install_error_translator() {
    // Only std::system_error is caught; any other exception rethrown here leaves the lambda, so
    // pybind11's other translators handle it.
    py::register_local_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) std::rethrow_exception(pending);
        } catch (const std::system_error &error) {
            set_python_error(error);
        }
    });
}

bool is_ordinary(const py::error_already_set &e) {
    return e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError);
}

}  // namespace support
