// The pieces of the linkage comparer module, each defined in its own file and
// wired into the module namespace by module.cpp in source order, and the
// comparer contract they all follow: one class-level `status` list per
// class, constructors that hand every argument to BaseCompare, findings
// labelled with the package's display name, and the English
// "uncompat package add" line that goes with marking a package.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "support/support.hpp"

namespace linkage_audit {

namespace py = pybind11;

// ---- The module's classes, in source order -----------------------------------
void define_symbol_str(py::module_ &m);
void define_self_include_compare(py::module_ &m);
void define_diff_preupgrade_compare(py::module_ &m);
void define_diff_ldd_compare(py::module_ &m);
void define_diff_sym_compare(py::module_ &m);
void define_sys_lib_in_deb(py::module_ &m);
void define_qt_status_enum(py::module_ &m);
void define_qt_in_deb_compare(py::module_ &m);
void define_dt_sys_lib_in_deb(py::module_ &m);
void define_dlopen_compare(py::module_ &m);

// ---- The comparer contract ------------------------------------------------------

// A comparer class on BaseCompare with its identity and a `status` list of
// its own, shared by every object of that class and of no other. Its
// constructor comes from init_after_base, which hands every argument to
// BaseCompare.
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

// Runs `work` for one file; an ordinary exception it raises is logged with
// error as its own text and the scan goes on with the next file.
void log_ordinary_errors(py::handle self, const std::function<void()> &work);

// The symbols `file` references only weakly, in the text form the collectors
// store required symbols in: the loader runs the file without them. A file
// that cannot be read gives none, so every required symbol counts.
py::set weak_references(py::handle file);

// The `database` member is tested by identity: an empty or false wrapper
// still counts as a database.
inline bool has_database(py::handle self) { return !self.attr("database").is_none(); }

}  // namespace linkage_audit
