// PythonImportInfo: the imports of every Python file of the checked packages
// that neither the standard library nor those packages supply, and, in a
// second scan the driver starts, which file and package serve each of them
// on this system.
//
// This file holds the frame of the class: its tables, the folder index of
// every package file and the two name tests the import scan drops names
// with. The scans and the probes live in their own files.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/tables.hpp"
#include "harvest_payload.hpp"
#include "python_import.hpp"
#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/substring_index.hpp"

namespace harvest_payload {

namespace {

using support::global;

// Top-level names counted as the standard library. Deliberately short: a
// module left out here (shutil, urllib) is recorded and later checked
// against the target release, which errs on the side of a finding.
const char *const kStdlibModules[] = {
    "os",        "sys",         "math",      "re",         "json",        "collections", "itertools",
    "functools", "datetime",    "time",      "random",     "string",      "array",       "struct",
    "copy",      "types",       "threading", "multiprocessing", "asyncio", "subprocess", "socket",
    "ssl",       "hashlib",     "hmac",      "base64",     "html",        "xml",         "csv",
    "configparser", "logging",  "argparse",  "getopt",     "readline",    "cmd",         "shlex",
    "glob",      "fnmatch",     "linecache", "pickle",     "shelve",      "sqlite3",     "zlib",
    "gzip",      "bz2",         "lzma",      "zipfile",    "tarfile",     "tempfile",    "fileinput",
    "stat",      "filecmp",     "pathlib",   "io",         "ast",         "inspect",     "traceback",
    "pdb",       "profile",     "cProfile",  "timeit",     "doctest",     "unittest",    "venv",
    "ensurepip", "site",        "sysconfig", "builtins",   "codecs",      "locale",      "gettext",
    "unicodedata", "stringprep", "reprlib",  "pprint",     "textwrap",    "dataclasses", "enum",
    "graphlib",  "zoneinfo",    "contextvars", "typing",   "abc",
};

py::set stdlib_modules() {
    py::set names;
    for (const char *name : kStdlibModules) names.add(name);
    return names;
}

void init_python_import_info(py::object self) {
    self.attr("_path_prefix_index") = py::dict();
    self.attr("_build_path_prefix_index")();
}

// folder -> the package files directly in it. Which package a path came from
// is not kept: the in-package test asks about all packages at once.
void build_path_prefix_index(py::object self) {
    py::object index = self.attr("_path_prefix_index");
    index.attr("clear")();
    for (py::handle item : self.attr("deb_dict").attr("items")())
        for (py::handle file : item[py::int_(1)])
            index.attr("setdefault")(support::dirname(file), py::set()).attr("add")(file);
}

// A text as UTF-8 with lone surrogates kept, so that one text occurs in
// another exactly when its bytes occur in the other's bytes.
std::string utf8_bytes(py::handle text) {
    PyObject *encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!encoded) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(encoded);
}

}  // namespace

namespace python_import {

namespace {

// The paths of a folder index, each as UTF-8 with lone surrogates kept and
// followed by a NUL; null for an index that is not a dictionary of texts,
// which the plain loop then answers, or raises Python's own error for.
std::shared_ptr<python_sources::PackagePaths> paths_of(py::handle index) {
    if (!PyDict_Check(index.ptr())) return nullptr;
    std::string joined;
    for (py::handle files : index.attr("values")()) {
        for (py::handle path : files) {
            if (!PyUnicode_Check(path.ptr())) return nullptr;
            joined += utf8_bytes(path);
            joined += '\0';
        }
    }
    return std::make_shared<python_sources::PackagePaths>(std::move(joined));
}

// The paths of the scan under way over the collector's current index.
std::shared_ptr<python_sources::PackagePaths> running_scan(py::handle index) {
    std::shared_ptr<check_context::Context> context = check_context::current();
    check_context::ImportScans &scans = context->import_scans();
    std::lock_guard<std::mutex> lock(scans.mutex);
    auto found = scans.package_paths.find(index.ptr());
    return found == scans.package_paths.end() ? nullptr : found->second;
}

}  // namespace

ScanSnapshot::ScanSnapshot(py::handle self)
    : context_(check_context::current()), index_(py::getattr(self, "_path_prefix_index", py::none())) {
    std::shared_ptr<python_sources::PackagePaths> paths = paths_of(index_);
    check_context::ImportScans &scans = context_->import_scans();
    std::lock_guard<std::mutex> lock(scans.mutex);
    auto found = scans.package_paths.find(index_.ptr());
    if (found != scans.package_paths.end()) previous_ = found->second;
    if (paths)
        scans.package_paths[index_.ptr()] = std::move(paths);
    else
        scans.package_paths.erase(index_.ptr());
}

ScanSnapshot::~ScanSnapshot() {
    check_context::ImportScans &scans = context_->import_scans();
    std::lock_guard<std::mutex> lock(scans.mutex);
    if (previous_)
        scans.package_paths[index_.ptr()] = previous_;
    else
        scans.package_paths.erase(index_.ptr());
}

}  // namespace python_import

namespace {

// A plain substring test over every indexed path: a from-import of a module
// any checked package carries, under whatever folder, is not recorded.
bool is_module_in_deb(py::object self, py::object /*deb*/, py::object module_name) {
    py::object module_path = module_name.attr("replace")(".", "/");
    py::object index = self.attr("_path_prefix_index");
    auto snapshot = python_import::running_scan(index);
    if (snapshot && PyUnicode_Check(module_path.ptr())) {
        std::string needle = utf8_bytes(module_path);
        if (needle.find('\0') == std::string::npos) {
            py::gil_scoped_release unlocked;
            return snapshot->contains(needle);
        }
    }
    for (py::handle files : index.attr("values")())
        for (py::handle path : files)
            if (support::contains(path, module_path)) return true;
    return false;
}

// The parameter is typed text; None is let through and is no member.
bool is_stdlib_module_predefined(py::object self, py::object module_name) {
    if (!module_name.is_none() && !PyUnicode_Check(module_name.ptr()))
        support::raise(PyExc_TypeError, "Argument 'module_name' has incorrect type (expected str, got " +
                                            std::string(Py_TYPE(module_name.ptr())->tp_name) + ")");
    return support::contains(self.attr("KNOWN_STDLIB_MODULES"), module_name);
}

void create_tables(py::object self) {
    py::object database = self.attr("database");
    database.attr("create_table")(self.attr("table"));
    database.attr("create_table")(self.attr("table_attr"));
}

// The import scan's rows in two batches and one commit; the syntax-error
// rows inserted by the scan are made durable by the same commit.
void collect_info(py::object self) {
    py::object all_result = self.attr("process_deb_import")();
    py::list import_batch;
    for (py::handle package : all_result.attr("items")()) {
        for (py::handle item : package[py::int_(1)].attr("items")()) {
            py::object imports = item[py::int_(1)];
            py::object text = support::truthy(imports) ? py::str("\n").attr("join")(imports) : py::str("");
            import_batch.append(py::make_tuple(package[py::int_(0)], item[py::int_(0)], text, ""));
        }
    }
    py::object database = self.attr("database");
    if (import_batch.size() > 0) database.attr("insert_batch")(tables::kPythonImportInfo.insert(), import_batch);
    database.attr("commit")();
}

}  // namespace

void define_python_import_info(py::module_ &m) {
    namespace pi = python_import;
    support::ClassBuilder cls(m, "PythonImportInfo", py::make_tuple(m.attr("BaseDebInfo")));
    cls.attr("name", py::str("PythonImportInfo"))
        .attr("description", py::str("收集系统包内python文件依赖的包及模块"))
        .attr("KNOWN_STDLIB_MODULES", stdlib_modules())
        .attr("table", tables::kPythonImportInfo.create())
        .attr("table_attr", tables::kPythonAttrInfo.create())
        .init_after_base(&init_python_import_info)
        .method("_build_path_prefix_index", &build_path_prefix_index, py::arg("self"))
        .method("_is_module_in_deb", &is_module_in_deb, py::arg("self"), py::arg("deb"), py::arg("module_name"))
        .method("is_stdlib_module_predefined", &is_stdlib_module_predefined, py::arg("self"),
                py::arg("module_name").none(true))
        .method("get_python_c_dir_res", &pi::get_python_c_dir_res, py::arg("self"), py::arg("module_str"))
        .method("get_python_c_is_module_res", &pi::get_python_c_is_module_res, py::arg("self"), py::arg("module_str"))
        .method("get_python_c_importfrom_get_file_res", &pi::get_python_c_importfrom_get_file_res, py::arg("self"),
                py::arg("module_str"), py::arg("attr_str"))
        .method("get_python_c_import_get_file_res", &pi::get_python_c_import_get_file_res, py::arg("self"),
                py::arg("module_str"))
        .method("dpkg_S_file", &pi::dpkg_S_file, py::arg("self"), py::arg("path"))
        .method("create_table", &create_tables, py::arg("self"))
        .method("process_py_file_import", &pi::process_py_file_import, py::arg("self"), py::arg("deb"), py::arg("file"))
        .method("process_deb_import", &pi::process_deb_import, py::arg("self"))
        .method("process_py_attr", &pi::process_py_attr, py::arg("self"), py::arg("deb"), py::arg("pyfile"),
                py::arg("py_import"))
        .method("process_deb_attr", &pi::process_deb_attr, py::arg("self"), py::arg("all_result"))
        .method("collect_info", &collect_info, py::arg("self"))
        .method(
            "find_python_file", [](py::object, py::object file) { return global("_find_python_file_cached")(file); },
            py::arg("self"), py::arg("file"))
        // What the attribute scan records of a file, from python3 here.
        .method(
            "get_pyfile_attributes",
            [own = cls.self_class()](py::object self, py::object path) {
                return pi::get_pyfile_attributes(own, self, path);
            },
            py::arg("self"), py::arg("path"))
        .build();
}

}  // namespace harvest_payload
