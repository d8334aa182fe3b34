// The pieces of the host collector module, each defined in its own file and
// wired into the module namespace by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "support/support.hpp"

namespace harvest_host {

namespace py = pybind11;

void define_SysInfo(py::module_ &m);
void define_DbusInfo(py::module_ &m);

// A constructor that hands every argument to the collector base unchanged.
void pass_through_init(support::ClassBuilder &cls);

// A CREATE TABLE text in the layout the stored tables were made with: a
// leading newline, every line indented by four blanks, no final newline.
inline py::str table_text(std::initializer_list<const char *> lines) {
    std::string text;
    for (const char *line : lines) text += std::string("\n    ") + line;
    return py::str(text);
}

// The whole text of a file that is expected to be there. A file that is not
// a regular file or cannot be read or decoded is logged and gives nothing:
// one odd file does not end the collection.
std::optional<py::str> read_or_log(py::handle self, py::handle path, const char *encoding = nullptr);

}  // namespace harvest_host
