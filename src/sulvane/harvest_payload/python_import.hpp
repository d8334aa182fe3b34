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

namespace harvest_payload {
namespace python_import {

namespace py = pybind11;

class PathSnapshot;

// While an import scan runs, the collector's folder index cannot change, so
// the in-package test of its workers searches a native copy of it without
// holding the GIL. Taken for one collector object at the start of a scan
// and dropped at its end, on every way out.
class ScanSnapshot {
public:
    explicit ScanSnapshot(py::handle self);
    ~ScanSnapshot();
    ScanSnapshot(const ScanSnapshot &) = delete;
    ScanSnapshot &operator=(const ScanSnapshot &) = delete;

private:
    PyObject *self_;
    std::shared_ptr<PathSnapshot> previous_;
};

// ---- what an import scan works out ahead of its tasks -------------------
// What a running scan has for one file: whether gio calls it a Python
// source and, for one that is, the helper program's JSON answer (empty
// when no child process gave one).
struct FileAhead {
    bool python = false;
    std::string parsed;
};

// The answer of an import scan running now for the file, waiting for the
// batch that holds it; nothing when no scan has one. Call it without the
// GIL.
std::optional<FileAhead> answer_ahead(const std::string &path);

// Whether the module's `_find_python_file_cached` is still the memo made
// when the module was loaded.
bool own_file_test();

// gio's answers for many files (absolute paths, one line each) in one run:
// answers[j] for paths[j], left empty where gio gave none.
void ask_gio(const std::vector<std::string> &paths, std::vector<std::optional<bool>> &answers);

// Imports the helper program that lists a file's import statements, once,
// with the module.
void load_import_lister();

// The interpreter this process runs on (its helper programs run on it too);
// empty when it cannot say.
std::string interpreter();

// ---- the attribute scan's answers asked ahead -------------------------------
struct Answers;

// Reads the source of the program that runs the probes' programs in forks
// (_probe_forks.py in `folder`), once, with the module.
void load_fork_runner(const std::string &folder);

// For the length of one attribute scan over `all_result`: the answers of
// the interpreter probes for all its names and of dpkg for the files they
// name, asked ahead in a few processes; the probes answer from them while
// the scan runs. What keeps the runners from shutting the probes off is
// logged on the collector `self`. Made and dropped with the GIL.
class ProbesAhead {
public:
    ProbesAhead(py::handle self, py::handle all_result);
    ~ProbesAhead();
    ProbesAhead(const ProbesAhead &) = delete;
    ProbesAhead &operator=(const ProbesAhead &) = delete;

private:
    std::shared_ptr<Answers> answers_;
};

// ---- the two scans --------------------------------------------------------
// The answer for one file: None, ("SYNTAX_ERROR", deb, file) or the list of
// recorded import names.
py::object process_py_file_import(py::object self, py::object deb, py::object file);
// Starts the import scan's work for the object's packages (asking gio,
// parsing) on background threads and returns at once: the scan of the same
// files takes it over when its turn comes, so the work runs beside the
// collectors before it.
void start_import_scan(py::object self);
// package -> (file -> import names); syntax-error rows are inserted.
py::object process_deb_import(py::object self);
// The "path|owner\n" lines of one file's imports that another package
// serves; the PYTHONATTRINFO rows are inserted on the way.
py::str process_py_attr(py::object self, py::object deb, py::object pyfile, py::object py_import);
void process_deb_attr(py::object self, py::object all_result);

// ---- probes of the interpreter and the package system ---------------------
py::list get_python_c_dir_res(py::object self, py::object module_str);
bool get_python_c_is_module_res(py::object self, py::object module_str);
py::str get_python_c_importfrom_get_file_res(py::object self, py::object module_str, py::object attr_str);
py::str get_python_c_import_get_file_res(py::object self, py::object module_str);
py::str dpkg_S_file(py::object self, py::object path);

}  // namespace python_import
}  // namespace harvest_payload
