// Sulvane.groundwork: stand-in for the platform's base classes.
//
// The platform supplies the bases every collector, comparer and repair class
// derives from. This module gives the same surface so the system builds,
// runs and is tested here; it is not part of the system itself.
//
// Wiring order: the ldd cache the collectors reach by name, then the repair
// base, the collector base and the comparer base, then the check context a
// driver opens and closes, then what the driver builds the comparers'
// target-release Python tables with.
#include <sys/stat.h>

#include "common/elf_cache.hpp"
#include "common/check_context.hpp"
#include "common/ldd.hpp"
#include "common/python_sources.hpp"
#include "common/python_release.hpp"
#include "standins/helpers.hpp"
#include "standins/helper_writes.hpp"
#include "standins/name_filter.hpp"
#include "support/classes.hpp"
#include "support/file_system.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace {

namespace py = pybind11;

// Package data handed in as None becomes a dictionary of its own, so the
// subclasses can look packages up without guarding every access.
py::object dict_or_empty(const py::object &value) { return value.is_none() ? py::dict() : value; }

py::str safe_deb_name(py::object self, py::object deb) {
    py::object name = self.attr("deb_name").attr("get")(deb);
    return py::str(support::truthy(name) ? name : deb);
}

// value -> the keys whose lists hold it, each key once, in key order.
py::dict build_inverted_index(py::object, py::object mapping) {
    py::dict index;
    for (py::handle item : mapping.attr("items")()) {
        py::object key = item[py::int_(0)];
        for (py::handle value : item[py::int_(1)]) {
            py::list keys = index.attr("setdefault")(value, py::list());
            if (keys.size() == 0 || keys[keys.size() - 1].ptr() != key.ptr()) keys.append(key);
        }
    }
    return index;
}

// The packages to check with the files they still have installed.
py::dict get_filtered_deb_and_files(py::object self) {
    py::dict result;
    for (py::handle item : self.attr("deb_dict").attr("items")()) {
        py::object package = item[py::int_(0)], package_files = item[py::int_(1)];
        py::list files;
        if (support::truthy(package_files))
            for (py::handle file : package_files)
                if (support::is_regular_file(support::to_fs(file))) files.append(file);
        result[package] = files;
    }
    return result;
}

// A comparison must see the system as it is now: the check context's
// answer holds only while the file, the loader's cache and every library it
// names stay the same, and is run ahead of the walk where the comparer
// asked for that.
py::object parse_ldd_res(py::object self, py::object elf_file, py::object pkg_name) {
    return ldd::resolve(self, elf_file, pkg_name);
}

void define_base(py::module_ &m) {
    support::ClassBuilder cls(m, "Base", py::tuple(), "Base of the repair classes.");
    cls.method(
        "__init__",
        [](py::object self, py::object database, py::object log) {
            self.attr("database") = database;
            self.attr("log") = log;
        },
        py::arg("self"), py::arg("database"), py::arg("log"));
    standins::add_file_helpers(cls);
    cls.build();
}

void define_base_collect(py::module_ &m) {
    support::ClassBuilder cls(m, "BaseCollect", py::tuple(), "Base of the collectors.");
    cls.method(
        "__init__",
        [](py::object self, py::object database, py::object log, py::object deb_dict, py::object deb_name) {
            self.attr("database") = database;
            self.attr("log") = log;
            self.attr("deb_dict") = dict_or_empty(deb_dict);
            self.attr("deb_name") = dict_or_empty(deb_name);
        },
        py::arg("self"), py::arg("database"), py::arg("log"), py::arg("deb_dict") = py::none(),
        py::arg("deb_name") = py::none());
    cls.method(
        "create_table", [](py::object self) { self.attr("database").attr("create_table")(self.attr("table")); },
        py::arg("self"));
    // Rows are committed once, after the whole collection.
    cls.method(
        "run",
        [](py::object self) {
            self.attr("create_table")();
            self.attr("collect_info")();
            self.attr("database").attr("commit")();
        },
        py::arg("self"));
    standins::add_file_helpers(cls);
    standins::add_elf_helpers(cls);
    cls.build();
}

void define_base_compare(py::module_ &m) {
    support::ClassBuilder cls(m, "BaseCompare", py::tuple(), "Base of the comparers.");
    // Set by the driver before construction: true compares against the
    // target release.
    cls.attr("compare_flag", py::bool_(false));
    cls.method(
        "__init__",
        [](py::object self, py::object database, py::object log, py::object deb_dict, py::object deb_name,
           py::object symbol_db, py::object name_version, py::object deb_json_dict, py::object python_json_dict,
           py::object pyfile_json_dict) {
            self.attr("database") = database;
            self.attr("log") = log;
            self.attr("deb_dict") = dict_or_empty(deb_dict);
            self.attr("deb_name") = dict_or_empty(deb_name);
            self.attr("symbol_db") = symbol_db;
            self.attr("name_version") = dict_or_empty(name_version);
            self.attr("deb_json_dict") = dict_or_empty(deb_json_dict);
            self.attr("python_json_dict") = dict_or_empty(python_json_dict);
            self.attr("pyfile_json_dict") = dict_or_empty(pyfile_json_dict);
            self.attr("return_deb_set") = py::set();
            self.attr("unfix_deb_set") = py::set();
        },
        py::arg("self"), py::arg("database"), py::arg("log"), py::arg("deb_dict") = py::none(),
        py::arg("deb_name") = py::none(), py::arg("symbol_db") = py::none(), py::arg("name_version") = py::none(),
        py::arg("deb_json_dict") = py::none(), py::arg("python_json_dict") = py::none(),
        py::arg("pyfile_json_dict") = py::none());
    standins::add_file_helpers(cls);
    standins::add_elf_helpers(cls);
    cls.method("parse_ldd_res", &parse_ldd_res, py::arg("self"), py::arg("elf_file"), py::arg("pkg_name") = py::none());
    cls.method("safe_deb_name", &safe_deb_name, py::arg("self"), py::arg("deb"));
    cls.method("build_inverted_index", &build_inverted_index, py::arg("self"), py::arg("mapping"));
    cls.method("get_filtered_deb_and_files", &get_filtered_deb_and_files, py::arg("self"));
    cls.build();
}

// The ldd readings of the collectors belong to the context whose answers
// they were read from: emptied in place, for the collectors hold the
// dictionary itself.
void forget_ldd_readings() { py::module_::import("Sulvane.groundwork").attr("_ldd_res_cache").attr("clear")(); }

// A new check context for one check; with the packages the import scan
// will be handed, its work starts now, beside the collectors before it.
void open_check_context(py::object import_scan_packages) {
    std::shared_ptr<check_context::Context> context;
    {
        py::gil_scoped_release unlocked;
        context = check_context::open();
    }
    forget_ldd_readings();
    if (!import_scan_packages.is_none()) python_sources::start_early(*context, import_scan_packages);
}

void close_check_context() {
    forget_ldd_readings();
    // Ending the work ahead waits for child processes under way.
    py::gil_scoped_release unlocked;
    check_context::close();
}

}  // namespace

QUEND_MODULE(groundwork, "Sulvane.groundwork") {
    // (ELF file, package or None) -> ldd result; shared by every collector
    // of a check, for as long as the check's context is open.
    m.attr("_ldd_res_cache") = py::dict();
    standins::define_printable_strings(m);
    standins::define_filtered_names(m);
    standins::define_release_markers(m);
    define_base(m);
    define_base_collect(m);
    define_base_compare(m);

    // The check context a driver opens once it knows what the check covers,
    // and closes at its end (common/check_context).
    m.def("open_check_context", &open_check_context, py::arg("import_scan_packages") = py::none());
    m.def("close_check_context", &close_check_context);

    // What the platform's driver builds the comparers' target-release
    // Python tables with (common/python_release).
    m.def("recorded_python_imports", &python_release::recorded_imports, py::arg("database"));
    m.def("imported_python_files", &python_release::imported_files, py::arg("database"));
    m.def("python_attribute_names", &python_release::attribute_names, py::arg("database"));
    m.def("removed_by_upgrade", &python_release::removed_by_upgrade, py::arg("release"), py::arg("debs"));
    m.def("fetch_release_packages", &python_release::fetch_packages, py::arg("release"), py::arg("names"),
          py::arg("earlier") = py::none());
    m.def("packages_built_beside", &python_release::built_beside, py::arg("release"), py::arg("names"));
    m.def("packages_shipping_here", &python_release::owners_here, py::arg("paths"));
    m.def("installed_release_file", &python_release::installed_file, py::arg("tree"), py::arg("path"));
}
