#include "text.hpp"

#include "files.hpp"

namespace support {

namespace {
template <typename T>
T steal(PyObject *obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<T>(obj);
}
}  // namespace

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

py::str decode(const std::string &data, const char *encoding, const char *errors) {
    return steal<py::str>(PyUnicode_Decode(data.data(), static_cast<Py_ssize_t>(data.size()), encoding, errors));
}

std::string locale_encoding() {
    return py::module_::import("locale").attr("getpreferredencoding")(false).cast<std::string>();
}

std::string encode(py::handle text, const char *encoding, const char *errors) {
    return steal<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), encoding, errors));
}

py::str decode_locale_text(const std::string &data) {
    py::str text = decode(data, locale_encoding().c_str(), "strict");
    return text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

std::string to_fs(py::handle path) {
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
