// Python text, codec, path and file semantics, through the interpreter's own
// facilities so results match what the equivalent Python code would give.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace support {

namespace py = pybind11;

// ---- str methods -----------------------------------------------------------
py::list split(py::handle text);                                   // str.split()
py::list split(py::handle text, const char *sep, Py_ssize_t maxsplit = -1);
py::list splitlines(py::handle text, bool keepends = false);
py::str strip(py::handle text);
py::str strip(py::handle text, const char *chars);
py::str lower(py::handle text);
std::string repr(py::handle obj);                                  // repr() as UTF-8

// str.format with any arguments: format("{} ( {} )", a, b).
template <typename... Args>
py::str format(const char *fmt, Args &&...args) {
    return py::str(fmt).attr("format")(std::forward<Args>(args)...);
}

// ---- codecs -----------------------------------------------------------------
// bytes.decode(encoding, errors).
py::str decode(const std::string &data, const char *encoding, const char *errors = "strict");
// What subprocess's text mode yields: the locale encoding, strict, with
// universal newlines.
py::str decode_locale_text(const std::string &data);
// The locale encoding text mode uses (locale.getpreferredencoding(False)).
std::string locale_encoding();

// ---- paths --------------------------------------------------------------------
// A path as bytes for system calls (os.fsencode: surrogate escapes kept).
std::string to_fs(py::handle path);
// Bytes from the system as a str path (os.fsdecode).
py::str from_fs(const std::string &path);

// ---- files ------------------------------------------------------------------
// open(path, mode, encoding=..., errors=...) through io.open.
py::object open_text(py::handle path, const char *mode = "r", const char *encoding = nullptr,
                     const char *errors = nullptr);
// The whole file read in text mode (universal newlines).
py::str read_text(py::handle path, const char *encoding = nullptr, const char *errors = nullptr);
// file.readlines() in text mode: every line with its line end.
py::list read_lines(py::handle path, const char *encoding = nullptr, const char *errors = nullptr);

}  // namespace support
