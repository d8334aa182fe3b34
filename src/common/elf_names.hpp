// Names read from ELF files (symbols, libraries, strings) as Python text.
//
// They are bytes of any kind, and an undecodable one must still give a text
// that can be stored and compared. Every reader decodes them here, so the
// same bytes give the same text wherever they are read: a comparer matches
// the weak references it reads against the symbol texts the collectors
// stored.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "support/text.hpp"

namespace elf {

inline pybind11::str name_text(const std::string &name) { return support::decode(name, "utf-8", "backslashreplace"); }

}  // namespace elf
