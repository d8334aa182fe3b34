#include "errors.hpp"

#include "text.hpp"

namespace support {

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_from(const char *module, const char *name, const py::tuple &args, const py::dict &kwargs) {
    py::object cls = py::module_::import(module).attr(name);
    py::object exc = cls(*args, **kwargs);
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

void raise_os_error(int err, const std::string &filename) {
    py::object name = from_fs(filename);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

}  // namespace support
