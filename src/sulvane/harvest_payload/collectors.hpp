// The pieces of the collector module, each defined in its own file and wired
// into the module namespace by module.cpp in the module's fixed order.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace harvest_payload {

namespace py = pybind11;

// ELF linkage collection: the class ElfInfo.
void define_elf_info(py::module_ &m);

// Qt vocabulary: QtStatusEnum, the core-library tables and the three
// module functions the Qt comparer imports.
void define_qt_helpers(py::module_ &m);

// Qt collection: the class QtInfo.
void define_qt_info(py::module_ &m);

// A CREATE TABLE text in the layout the stored tables were made with: a
// leading newline, every line indented by four blanks, no final newline.
inline py::str table_text(std::initializer_list<const char *> lines) {
    std::string text;
    for (const char *line : lines) text += std::string("\n    ") + line;
    return py::str(text);
}

}  // namespace harvest_payload
