// Small Python operations for code that walks many package files: truth,
// str prefix and membership tests, posixpath's basename and dirname,
// os.path.exists and os.access, with the interpreter's semantics and without
// a Python call per path.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "text.hpp"

namespace support {

namespace py = pybind11;

// bool(value), with the interpreter's error when __bool__ raises.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python's `a, b, ... = value` for `count` names, with the interpreter's
// errors for a value that cannot be walked or gives another number of items
// (it is walked no further than one item too many, as the interpreter does).
inline py::tuple unpack(py::handle value, std::size_t count) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!iterator) {
        PyTypeObject *type = Py_TYPE(value.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw py::error_already_set();
    }
    py::tuple items(count);
    for (std::size_t got = 0;; ++got) {
        PyObject *next = PyIter_Next(iterator.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (got == count) return items;
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, got);
            throw py::error_already_set();
        }
        if (got == count) {
            Py_DECREF(next);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
            throw py::error_already_set();
        }
        PyTuple_SET_ITEM(items.ptr(), got, next);
    }
}

inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::tuple items = unpack(value, 2);
    return {items[0], items[1]};
}

// text.startswith(prefix) / text.endswith(suffix) for a str.
inline bool startswith(py::handle text, const char *prefix) {
    py::str p(prefix);
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool endswith(py::handle text, const char *suffix) {
    py::str s(suffix);
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), s.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `item in container`, for a str in a str or any container.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool contains(py::handle container, const char *item) { return contains(container, py::str(item)); }

// os.path.basename: the text after the last "/".
inline py::object basename(py::handle path) {
    if (!PyUnicode_Check(path.ptr()))
        return py::module_::import("os").attr("path").attr("basename")(path);
    Py_ssize_t length = PyUnicode_GetLength(path.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, length, -1);
    if (slash == -2) throw py::error_already_set();
    if (slash < 0) return py::reinterpret_borrow<py::object>(path);
    PyObject *tail = PyUnicode_Substring(path.ptr(), slash + 1, length);
    if (!tail) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(tail);
}

// os.path.dirname: the text up to the last "/", trailing slashes removed
// unless the head is made of slashes only.
inline py::object dirname(py::handle path) {
    return py::module_::import("os").attr("path").attr("dirname")(path);
}

// A path as file-system bytes, accepting what os.fspath accepts. Returns
// false for a path holding a NUL byte, which no system call can name.
inline bool fs_path(py::handle path, std::string &out) {
    if (PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr()))
        out = to_fs(path);
    else
        out = to_fs(py::module_::import("os").attr("fspath")(path));
    return out.find('\0') == std::string::npos;
}

// os.path.exists: anything at the path, symbolic links followed; a path that
// cannot be examined counts as missing.
inline bool exists(py::handle path) {
    std::string fs;
    if (!fs_path(path, fs)) return false;
    struct stat st;
    return ::stat(fs.c_str(), &st) == 0;
}

// os.path.isdir.
inline bool isdir(py::handle path) {
    std::string fs;
    if (!fs_path(path, fs)) return false;
    struct stat st;
    return ::stat(fs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// os.path.isfile.
inline bool isfile(py::handle path) {
    std::string fs;
    if (!fs_path(path, fs)) return false;
    struct stat st;
    return ::stat(fs.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// os.access(path, os.R_OK), including its ValueError for an embedded NUL.
inline bool readable(py::handle path) {
    std::string fs;
    if (!fs_path(path, fs)) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw py::error_already_set();
    }
    return ::access(fs.c_str(), R_OK) == 0;
}

}  // namespace support
