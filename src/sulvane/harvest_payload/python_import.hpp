// The pieces of PythonImportInfo, which is large enough to live in three
// files: the frame with its lookups (python_import_info.cpp), the two scans
// (python_import_scan.cpp) and the probes of the running system
// (python_probes.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/check_context.hpp"
#include "common/python_sources.hpp"
#include "support/classes.hpp"
#include "support/under_way.hpp"

namespace harvest_payload {
namespace python_import {

namespace py = pybind11;

// While an import scan runs, the collector's folder index cannot change, so
// the in-package test of its workers searches a native copy of it without
// holding the GIL, listed in the check context by the index. Taken for one
// collector object at the start of a scan and dropped at its end, on every
// way out.
class ScanSnapshot {
public:
    explicit ScanSnapshot(py::handle self);
    ~ScanSnapshot();
    ScanSnapshot(const ScanSnapshot &) = delete;
    ScanSnapshot &operator=(const ScanSnapshot &) = delete;

private:
    std::shared_ptr<check_context::Context> context_;
    py::object index_;
    std::shared_ptr<python_sources::PackagePaths> previous_;
};

// ---- the attribute scan's answers asked ahead -------------------------------
// For the length of one attribute scan over `all_result`: the answers of
// the interpreter probes for all its names and of dpkg for the files they
// name, asked ahead in a few processes; the probes answer from them while
// the scan runs. What keeps the runners from shutting the probes off is
// logged on the collector `self`. Made and dropped with the GIL.
class ProbesAhead {
public:
    ProbesAhead(py::handle self, py::handle all_result);

    // Why the probes did not answer every name (they could not be shut off,
    // a runner failed or was killed); empty when they did. The scan then
    // judges nothing.
    const std::string &failure() const { return failure_; }

private:
    ProbesAhead(std::shared_ptr<check_context::Context> context, py::handle self, py::handle all_result);

    std::string failure_;  // set while `listed_` is made
    support::Listed<const check_context::ProbeAnswers> listed_;
};

// ---- the two scans --------------------------------------------------------
// The answer for one file: None, ("SYNTAX_ERROR", deb, file) or the list of
// recorded import names.
py::object process_py_file_import(py::object self, py::object deb, py::object file);
// package -> (file -> import names); syntax-error rows are inserted.
py::object process_deb_import(py::object self);
// The "path|owner\n" lines of one file's imports that another package
// serves; the PYTHONATTRINFO rows are inserted on the way.
py::str process_py_attr(py::object self, py::object deb, py::object pyfile, py::object py_import);
// Every file's lines and rows. Where the probes could not answer, nothing
// is recorded: each package of `all_result` is named in the collector's
// dict `not_judged` (package -> why) and the reason is logged.
void process_deb_attr(py::object self, py::object all_result);

// ---- what python3 binds in this system's Python sources ------------------
// Whether python3 imports `path` (a str) as a source.
bool is_source(py::handle path);
// The names line _probe_names.py prints for the source `path`: from the
// attribute scan under way where it asked ahead, else from a probe of its
// own; one that says why python3 did not tell ({"unread": why}) where the
// probe gave none.
py::str names_said(py::object self, py::object path);
// The names the source `path` offers its importers, as python3 here binds
// them; the text reader's answer (the base's, `cls` being PythonImportInfo)
// where python3 does not tell, logged with why.
py::object get_pyfile_attributes(const support::ClassRef &cls, py::object self, py::object path);

// ---- probes of the interpreter and the package system ---------------------
py::list get_python_c_dir_res(py::object self, py::object module_str);
bool get_python_c_is_module_res(py::object self, py::object module_str);
py::str get_python_c_importfrom_get_file_res(py::object self, py::object module_str, py::object attr_str);
py::str get_python_c_import_get_file_res(py::object self, py::object module_str);
py::str dpkg_S_file(py::object self, py::object path);

}  // namespace python_import
}  // namespace harvest_payload
