// Table descriptions and SQL literals.
//
// Each table is written down once, as the column lines of its stored
// layout; the CREATE text and the INSERT text both come from that one list,
// so a column can never be named differently in the two.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace support {

namespace py = pybind11;

class Table {
public:
    // How the CREATE text ends: most stored tables were made with ");",
    // a few with a bare ")".
    enum class Ending { Semicolon, Bare };

    // `columns`: the column lines as the stored table has them, for example
    // "debname   TEXT    NOT NULL"; the first word of each is the name.
    // `indent`: the blanks before every line of the CREATE text.
    Table(std::string name, std::vector<std::string> columns, int indent = 4, Ending ending = Ending::Semicolon);

    // The CREATE text in the stored layout: a leading newline, one indented
    // line for "CREATE TABLE NAME(" and for each column, a closing ")" with
    // the ending's ";".
    py::str create() const;
    // The same with "IF NOT EXISTS", for a table several writers may make.
    py::str create_if_missing() const;
    // "INSERT INTO NAME (a,b,c) VALUES (?,?,?)".
    const std::string &insert() const { return insert_; }

    const std::string &name() const { return name_; }
    const std::vector<std::string> &column_names() const { return names_; }

private:
    std::string create_text(const char *verb) const;

    std::string name_;
    std::vector<std::string> lines_;
    std::vector<std::string> names_;
    std::string indent_;
    std::string close_;
    std::string insert_;
};

// A value as an SQL text literal: single-quoted, inner single quotes
// doubled. For the statements that are built by formatting.
std::string sql_literal(const std::string &value);
py::str sql_literal(py::handle value);

// A value as SQLite can keep it. SQLite's text is UTF-8, which a lone
// surrogate is not: a text holding surrogate escapes (bytes its decoding
// could not read) is kept as the bytes it was decoded from, a BLOB, with
// `encoding` (nullptr: the file-system encoding, the form of paths). Any
// other value passes unchanged, so ordinary texts are stored as they were.
py::object storable(py::handle value, const char *encoding = nullptr);

}  // namespace support
