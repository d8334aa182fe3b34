// What DiffSymCompare's files share: its check against the target release
// is a file of its own (release_symbol_check.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include "support/pyops.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace py = pybind11;

namespace diff_sym {

// Column `index` of a database row.
inline py::object item(py::handle row, int index) { return row[py::int_(index)]; }

// The lines of a stored symbol text; no text gives none.
inline py::set line_set(py::handle text) {
    return support::truthy(text) ? py::set(support::splitlines(text)) : py::set();
}

}  // namespace diff_sym

// DiffSymCompare.compare_newosinfo_sys_sym: the recorded libraries held
// against their copies in the unpacked target release.
void compare_newosinfo_sys_sym(py::object self);

}  // namespace linkage_audit
