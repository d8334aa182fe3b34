// Member groups the stand-in base classes share. Each adds its methods to a
// class being built, so every base offers one implementation of each.
#pragma once

#include "support/classes.hpp"

namespace standins {

namespace py = pybind11;

// Commands, checksums, modes, encodings and text files.
void add_file_helpers(support::ClassBuilder &cls);

// Questions about ELF files, answered from the files themselves and kept
// while a file stays unchanged.
void add_elf_helpers(support::ClassBuilder &cls);

// The class of the printable strings the ELF helpers answer with, in the
// module `m`.
void define_printable_strings(py::module_ &m);

}  // namespace standins
