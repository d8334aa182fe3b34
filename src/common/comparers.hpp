// The comparer contract every comparer module follows: one class-level
// `status` list per class, constructors that hand every argument to
// BaseCompare, findings labelled with the package's display name, and the
// English "uncompat package add" line that goes with marking a package.
#pragma once

#include <pybind11/pybind11.h>

#include "support/classes.hpp"

namespace comparers {

namespace py = pybind11;

// A comparer class on the module's BaseCompare with its identity and a
// `status` list of its own, shared by every object of that class and of no
// other.
support::ClassBuilder comparer_class(py::module_ &m, const char *class_name, const char *name,
                                     const char *description);

// safe_deb_name(deb) + " ( {} )".format(deb).
py::object label(py::handle self, py::handle deb);

// Appends the finding (label of `deb`, risk, detail) to the class's list.
void append_finding(py::handle self, py::handle deb, py::handle risk, py::handle detail);

// log.info(line.format(deb)), with `line` one of the "... uncompat package
// add:{}" texts, then `value` added to the set named `set_name`.
void mark(py::handle self, const char *line, py::handle deb, const char *set_name, py::handle value);
inline void mark(py::handle self, const char *line, py::handle deb) {
    mark(self, line, deb, "return_deb_set", deb);
}

// The `database` member is tested by identity: an empty or false wrapper
// still counts as a database.
inline bool has_database(py::handle self) { return !self.attr("database").is_none(); }

}  // namespace comparers
