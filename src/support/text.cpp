/*
 * Wraps the interpreter's str methods, codecs, path encoding and file opening so native code gets
 * the results Python would, raising the pending Python error where a C API call returns null.
 * Texts go to native form through kept_texts or to_fs and come back through texts_kept or from_fs.
 * printable builds on printable_runs. read_text and read_lines open regular files through
 * open_regular_file and close them through with_file.
 */
#include "text.hpp"

#include <cstdio>

#include "python_files.hpp"

namespace support {

namespace {
// Takes ownership of the new reference a C API call returned. Null means that call set a Python
// error, which is thrown as error_already_set.
template <typename T>
T steal(PyObject *obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<T>(obj);
}
}  // namespace

// A null separator splits on runs of whitespace, as str.split() with no argument does.
py::list split(py::handle text) { return steal<py::list>(PyUnicode_Split(text.ptr(), nullptr, -1)); }

py::list split(py::handle text, const char *sep, Py_ssize_t maxsplit) {
    py::str separator(sep);
    return steal<py::list>(PyUnicode_Split(text.ptr(), separator.ptr(), maxsplit));
}

py::list splitlines(py::handle text, bool keepends) {
    return steal<py::list>(PyUnicode_Splitlines(text.ptr(), keepends ? 1 : 0));
}

py::str strip(py::handle text) { return text.attr("strip")(); }

py::str strip(py::handle text, const char *chars) { return text.attr("strip")(chars); }

py::str lower(py::handle text) { return text.attr("lower")(); }

std::string repr(py::handle obj) { return steal<py::str>(PyObject_Repr(obj.ptr())).cast<std::string>(); }

void printable_runs(py::handle text, const std::function<void(bool, Py_ssize_t, Py_ssize_t)> &run) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw py::error_already_set();
    auto printable_at = [&](Py_ssize_t i) { return Py_UNICODE_ISPRINTABLE(PyUnicode_ReadChar(text.ptr(), i)) != 0; };
    Py_ssize_t begin = 0;
    while (begin < length) {
        // Each run grows while the next code point has the same printability. For example,
        // "ab\ncd" gives the runs (true,0,2), (false,2,3) and (true,3,5).
        const bool kind = printable_at(begin);
        Py_ssize_t end = begin + 1;
        while (end < length && printable_at(end) == kind) ++end;
        run(kind, begin, end);
        begin = end;
    }
}

py::str printable(py::handle text) {
    std::string shown;
    bool changed = false;
    printable_runs(text, [&](bool is_printable, Py_ssize_t begin, Py_ssize_t end) {
        if (is_printable) {
            shown += py::str(text.attr("__getitem__")(py::slice(begin, end, 1))).cast<std::string>();
            return;
        }
        changed = true;
        for (Py_ssize_t i = begin; i < end; ++i) {
            const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
            char escape[12];
            if (c == '\n' || c == '\t' || c == '\r')
                std::snprintf(escape, sizeof escape, "\\%c", c == '\n' ? 'n' : c == '\t' ? 't' : 'r');
            else if (c >= 0xDC80 && c <= 0xDCFF)
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c - 0xDC00));
            else if (c < 0x100)
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            else if (c < 0x10000)
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            else
                std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(c));
            shown += escape;
        }
    });
    // When nothing was escaped, the very object passed in comes back, not a copy.
    if (!changed) return py::reinterpret_borrow<py::str>(text);
    return py::str(shown);
}

py::str decode(const std::string &data, const char *encoding, const char *errors) {
    return steal<py::str>(PyUnicode_Decode(data.data(), static_cast<Py_ssize_t>(data.size()), encoding, errors));
}

std::string locale_encoding() {
    return py::module_::import("locale").attr("getpreferredencoding")(false).cast<std::string>();
}

std::string encode(py::handle text, const char *encoding, const char *errors) {
    return steal<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), encoding, errors));
}

std::vector<std::string> kept_texts(py::handle texts) {
    std::vector<std::string> kept;
    // surrogatepass writes lone surrogates as their three-byte sequences, so texts_kept decodes
    // every text back unchanged.
    for (py::handle text : texts) kept.push_back(encode(text, "utf-8", "surrogatepass"));
    return kept;
}

py::list texts_kept(const std::vector<std::string> &kept) {
    py::list texts;
    for (const std::string &text : kept) texts.append(decode(text, "utf-8", "surrogatepass"));
    return texts;
}

py::str decode_locale_text(const std::string &data) {
    py::str text = decode(data, locale_encoding().c_str(), "strict");
    // CRLF is replaced first, so "\r\n" becomes one newline, not two.
    return text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

std::string to_fs(py::handle path) {
    // Bytes paths pass through as they are. A str is encoded with the file-system encoding and its
    // error handler.
    if (PyBytes_Check(path.ptr())) return py::reinterpret_borrow<py::bytes>(path);
    auto encoded = steal<py::bytes>(PyUnicode_EncodeFSDefault(path.ptr()));
    return encoded;
}

py::str from_fs(const std::string &path) {
    return steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

py::object open_file(py::handle path, const char *mode, py::object encoding, py::object errors, py::object newline) {
    return py::module_::import("io").attr("open")(path, mode, -1, encoding, errors, newline);
}

namespace {
py::object optional_text(const char *value) { return value ? py::object(py::str(value)) : py::object(py::none()); }

// Calls `method` on the file opened for reading; the file is closed on every
// path. Only a regular file is opened: a FIFO or device would block or never end.
py::object read_with(const char *method, py::handle path, const char *encoding, const char *errors) {
    // The file is opened in mode "r"; a null encoding or errors becomes None, which leaves the
    // interpreter's default.
    return with_file(open_regular_file(path, "r", optional_text(encoding), optional_text(errors)),
                     [method](py::handle file) { return file.attr(method)(); });
}
}  // namespace

py::str read_text(py::handle path, const char *encoding, const char *errors) {
    return read_with("read", path, encoding, errors);
}

py::list read_lines(py::handle path, const char *encoding, const char *errors) {
    return read_with("readlines", path, encoding, errors);
}

}  // namespace support
