// Table descriptions and SQL literals.
//
// Each table is written down once, as the column lines of its stored
// layout; the CREATE text and the INSERT text both come from that one list,
// so a column can never be named differently in the two. The system's
// tables are described in common/tables.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace support {

namespace py = pybind11;

class Table {
public:
    // How the CREATE text is laid out around its lines. Most stored tables
    // were made with a closing ");", a few with a bare ")". Block is a
    // statement written as an indented block: a blank before "(", the lines
    // four blanks deeper than "CREATE", and ")" on a line of its own followed
    // by a last line of blanks.
    enum class Layout { Semicolon, Bare, Block };

    // `columns`: the column lines as the stored table has them, for example
    // "debname   TEXT    NOT NULL"; the first word of each is the name.
    // `indent`: the blanks before "CREATE TABLE" (and every line but in a
    // Block).
    Table(std::string name, std::vector<std::string> columns, int indent = 4, Layout layout = Layout::Semicolon);

    // The same table with a constraint line (a PRIMARY KEY) after the columns.
    Table with_constraint(std::string line) const;
    // The same table written with `text`, a writer's INSERT of another
    // spelling or with OR IGNORE; the contract test runs it against the
    // created table.
    Table with_insert(std::string text) const;

    // The CREATE text in the stored layout: a leading newline, one indented
    // line for "CREATE TABLE NAME(" and for each column, then the layout's
    // ending.
    py::str create() const;
    // The same with "IF NOT EXISTS", for a table several writers may make.
    py::str create_if_missing() const;
    // "INSERT INTO NAME (a,b,c) VALUES (?,?,?)" unless another was given.
    const std::string &insert() const { return insert_; }

    const std::string &name() const { return name_; }
    const std::vector<std::string> &column_names() const { return names_; }

private:
    std::string create_text(const char *verb) const;

    std::string name_;
    std::vector<std::string> lines_;
    std::vector<std::string> names_;
    int indent_;
    Layout layout_;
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
