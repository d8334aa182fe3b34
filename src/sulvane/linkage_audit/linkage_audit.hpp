// The pieces of the linkage comparer module, each defined in its own file and
// wired into the module namespace by module.cpp in source order, and the
// comparer contract they all follow: one class-level `status` list per
// class, constructors that hand every argument to BaseCompare, findings
// labelled with the package's display name, and the English
// "uncompat package add" line that goes with marking a package.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "common/comparers.hpp"
#include "support/shared_texts.hpp"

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

// The contract every comparer module shares: class identity and status
// list, labels, findings and the "uncompat package add" line. Constructors
// come from init_after_base, which hands every argument to BaseCompare.
using comparers::append_finding;
using comparers::comparer_class;
using comparers::has_database;
using comparers::label;
using comparers::mark;

// Runs `work` for one file; an ordinary exception it raises is logged with
// error as its own text and the scan goes on with the next file.
void log_ordinary_errors(py::handle self, const std::function<void()> &work);

// Definitions of dynamic symbols, in the text form the collectors store them
// (`name` or `name@VERSION`), and the references they meet as the dynamic
// loader binds them: a versioned reference needs that very version of its
// name, an unversioned one is met by the name in any version.
class Definitions {
public:
    Definitions() = default;
    // Adds every symbol of an iterable of symbol texts.
    void add(py::handle symbols);
    bool meet(py::handle reference) const;

private:
    py::set exact_, names_;
};

// The name of a symbol text without its version.
py::object unversioned(py::handle symbol);
// Whether a symbol text names a version.
bool versioned(py::handle symbol);

// The symbols `file` references only weakly, in the text form the collectors
// store required symbols in: the loader runs the file without them. A file
// that cannot be read gives none, so every required symbol counts.
py::set weak_references(py::handle file);

// The stored symbol texts of programs' system libraries (ELFINFO's
// ldd_sys_provide), read by rowid one at a time. Most programs link one of
// a few lists of libraries, so most of these texts, hundreds of kilobytes
// each, are equal: one equal to a text read before for the same list is
// dropped for that one, so that each distinct text is held once, as one
// object.
class StoredSystemSymbols {
public:
    explicit StoredSystemSymbols(py::handle database) : database_(py::reinterpret_borrow<py::object>(database)) {}
    py::object operator()(py::handle rowid, py::handle libraries);

private:
    py::object database_;
    support::SharedTexts seen_;
};

}  // namespace linkage_audit
