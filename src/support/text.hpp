// Python text, codec, path and file semantics, through the interpreter's own
// facilities so results match what the equivalent Python code would give.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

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

// ---- text shown to a person ------------------------------------------------
// Calls `run(printable, begin, end)` for each maximal run of code points of
// `text` that are all printable (str.isprintable) or all not, in order. A
// surrogate escape (a byte a path could not decode) counts as not printable.
void printable_runs(py::handle text, const std::function<void(bool, Py_ssize_t, Py_ssize_t)> &run);

// The text on one line with nothing a terminal acts on: every character
// that is not printable written as a backslash escape (\n, \t, \x1b,
// \u2028), a byte a path could not decode (a surrogate escape) as \xNN.
// Printable text comes back unchanged.
py::str printable(py::handle text);

// ---- codecs -----------------------------------------------------------------
// bytes.decode(encoding, errors).
py::str decode(const std::string &data, const char *encoding, const char *errors = "strict");
// str.encode(encoding, errors), as bytes.
std::string encode(py::handle text, const char *encoding, const char *errors = "strict");
// Texts as native code keeps them between calls (UTF-8, lone surrogates
// kept, so every text comes back as it was), and back.
std::vector<std::string> kept_texts(py::handle texts);
py::list texts_kept(const std::vector<std::string> &kept);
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
// open(path, mode, encoding=..., errors=..., newline=...) through io.open;
// None for an argument leaves the interpreter's default.
py::object open_file(py::handle path, const char *mode = "r", py::object encoding = py::none(),
                     py::object errors = py::none(), py::object newline = py::none());

// Runs `use(file)` and closes the file on every way out, as a with block
// does: the file's __exit__ sees the error that ends the block.
template <typename Use>
py::object with_file(py::object file, Use use) {
    py::object exit = file.attr("__exit__");
    file.attr("__enter__")();
    py::object result;
    try {
        result = use(file);
    } catch (py::error_already_set &error) {
        // An error raised by C code has no traceback: __exit__ gets None.
        exit(error.type(), error.value(), error.trace() ? error.trace() : py::none());
        throw;
    } catch (...) {
        exit(py::none(), py::none(), py::none());
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

// The whole file read in text mode (universal newlines); a regular file only
// (python_files.hpp: open_regular_file).
py::str read_text(py::handle path, const char *encoding = nullptr, const char *errors = nullptr);
// file.readlines() in text mode: every line with its line end.
py::list read_lines(py::handle path, const char *encoding = nullptr, const char *errors = nullptr);

}  // namespace support
