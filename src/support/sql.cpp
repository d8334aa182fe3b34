/*
 * Builds a table's CREATE and INSERT statements from one list of column lines, quotes values as
 * SQL literals, and turns texts holding lone surrogates into bytes SQLite can keep. The
 * constructor derives the column names and the default INSERT once. The with_ methods return
 * changed copies and leave the original as it was.
 */
#include "sql.hpp"

#include "text.hpp"

namespace support {

Table::Table(std::string name, std::vector<std::string> columns, int indent, Layout layout)
    : name_(std::move(name)), lines_(std::move(columns)), indent_(indent), layout_(layout) {
    std::string names, marks;
    for (const std::string &line : lines_) {
        // The name is everything before the first blank. A line with no blank is wholly the name,
        // because find gives npos and substr then takes the rest. Columns "a TEXT" and "b INT"
        // give "a,b" and "?,?".
        std::string column = line.substr(0, line.find(' '));
        names += (names_.empty() ? "" : ",") + column;
        marks += names_.empty() ? "?" : ",?";
        names_.push_back(column);
    }
    insert_ = "INSERT INTO " + name_ + " (" + names + ") VALUES (" + marks + ")";
}

Table Table::with_constraint(std::string line) const {
    Table table = *this;
    table.lines_.push_back(std::move(line));
    return table;
}

Table Table::with_insert(std::string text) const {
    Table table = *this;
    table.insert_ = std::move(text);
    return table;
}

std::string Table::create_text(const char *verb) const {
    const std::string outer(static_cast<size_t>(indent_), ' ');
    const bool block = layout_ == Layout::Block;
    const std::string inner = block ? outer + "    " : outer;
    std::string text = "\n" + outer + verb + " " + name_ + (block ? " (" : "(");
    for (size_t i = 0; i < lines_.size(); ++i) {
        text += "\n" + inner + lines_[i];
        if (i + 1 < lines_.size()) text += ",";
    }
    // Block with indent 4 ends the text with "\n    )\n    ", so the statement closes on its own
    // line followed by a line of blanks.
    switch (layout_) {
        case Layout::Semicolon: return text + ");";
        case Layout::Bare: return text + ")";
        case Layout::Block: return text + "\n" + outer + ")\n" + outer;
    }
    return text;
}

py::str Table::create() const { return py::str(create_text("CREATE TABLE")); }

py::str Table::create_if_missing() const { return py::str(create_text("CREATE TABLE IF NOT EXISTS")); }

std::string sql_literal(const std::string &value) {
    std::string literal = "'";
    for (char c : value) literal += c == '\'' ? std::string("''") : std::string(1, c);
    return literal + "'";
}

py::str sql_literal(py::handle value) {
    py::str text(value);
    return py::str("'") + py::str(text.attr("replace")("'", "''")) + py::str("'");
}

namespace {

bool has_surrogate(PyObject *text) {
    // The string's largest code point is known without a scan. Below U+D800, no character can be a
    // surrogate.
    if (PyUnicode_MAX_CHAR_VALUE(text) < 0xD800) return false;
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

}  // namespace

py::object storable(py::handle value, const char *encoding) {
    // A non-text, or a text without surrogates, comes back as the very object passed in.
    if (!PyUnicode_Check(value.ptr()) || !has_surrogate(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return py::bytes(encoding ? encode(value, encoding, "surrogateescape") : to_fs(value));
}

}  // namespace support
