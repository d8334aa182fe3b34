// SelfIncludeCompare: packages that ship their own copy of a base runtime
// library which no longer matches the system's, or whose copy or system
// library is gone.
//
// With a result database the copies come from what the ELF collector
// recorded; without one the installed files are resolved live, two levels of
// ldd deep, and only differing checksums are reported.
#include <array>

#include "common/tables.hpp"
#include "linkage_audit.hpp"
#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace {

using support::basename;
using support::contains;
using support::exists;
using support::startswith;
using support::truthy;

const char *const kNotConforming = "系统库自包含不规范";

void get_deb_sys_lib(py::object self) {
    py::object by_package = self.attr("sys_lib_in_deb");
    for (py::handle row : self.attr("database").attr("select_all")(tables::kSelectSelfIncludes)) {
        py::object text = row[py::int_(1)];
        if (!truthy(text)) continue;
        by_package.attr("setdefault")(row[py::int_(0)], py::set()).attr("add")(text);
    }
}

// The system library, the package's copy and the copy's checksum of one
// recorded line. The collector joins them with single blanks and both paths
// end in the same base-library file name, so a package folder with a blank
// in its name is cut at the blank that follows the first path's file name.
std::array<py::object, 3> self_include_fields(py::handle text) {
    py::list fields = support::split(text);
    if (fields.size() == 3) return {fields[0], fields[1], fields[2]};
    py::tuple paths_and_md5 = support::strip(text, "\n").attr("rpartition")(" ");
    py::object paths = paths_and_md5[0];
    py::str boundary = support::format("/{} ", basename(paths));
    Py_ssize_t at = paths.attr("find")(boundary).cast<Py_ssize_t>();
    // No reading of the line fits: the interpreter's own unpacking error
    // (the fields are not three).
    if (at < 0) support::unpack(fields, 3);
    Py_ssize_t split = at + py::len(boundary) - 1;
    return {paths[py::slice(0, split, 1)], paths[py::slice(split + 1, py::len(paths), 1)], paths_and_md5[2]};
}

void report_missing(py::handle self, py::handle deb, const char *risk, const char *key, py::handle path) {
    append_finding(self, deb, py::str(risk), path);
    mark(self, key, deb);
    self.attr("log").attr("error")(support::format(std::string(risk).append(": {}").c_str(), path));
}

void compare_self_include(py::object self) {
    for (py::handle item : self.attr("sys_lib_in_deb").attr("items")()) {
        py::object deb = item[py::int_(0)];
        for (py::handle text : item[py::int_(1)]) {
            auto [sys_lib, deb_lib, deb_lib_md5] = self_include_fields(text);
            if (!exists(sys_lib)) {
                report_missing(self, deb, "系统库丢失", "sys_lost uncompat package add:{}", sys_lib);
            } else if (!exists(deb_lib)) {
                report_missing(self, deb, "包内系统库丢失", "self_lost uncompat package add:{}", deb_lib);
            } else if (self.attr("init_md5sum")(sys_lib).not_equal(deb_lib_md5)) {
                mark(self, "self_include uncompat package add:{}", deb);
                append_finding(self, deb, py::str(kNotConforming), deb_lib);
            }
        }
    }
}

// By its name a library, not a program.
bool named_like_library(py::handle file_name) {
    return startswith(file_name, "lib") || support::endswith(file_name, ".so") || contains(file_name, ".so.");
}

// The second-level libraries of one executable: each library it links
// outside the system folders is resolved again, and every base runtime
// library met there is compared with the first packaged file of that name.
void check_executable(py::handle self, py::handle deb, py::handle file, py::dict &basename_index) {
    if (!truthy(self.attr("is_elf")(file)) || startswith(file, "/usr/share") || named_like_library(basename(file)))
        return;
    py::object ldd = self.attr("parse_ldd_res")(file, deb);
    if (!truthy(ldd)) return;
    for (py::handle elf : ldd) {
        if (contains(elf, "not found") || startswith(elf, "/usr/lib") || startswith(elf, "/lib")) continue;
        py::object second_level = self.attr("parse_ldd_res")(elf);
        if (!truthy(second_level)) continue;
        for (py::handle entry : second_level) {
            py::object l2_lib = py::reinterpret_borrow<py::object>(entry);
            if (!startswith(l2_lib, "/") && basename_index.contains(basename(l2_lib)))
                l2_lib = basename_index[basename(l2_lib)][py::int_(0)];
            py::object name = basename(l2_lib);
            if (!contains(support::global("ignore_lib"), name) || !basename_index.contains(name)) continue;
            py::object self_lib = basename_index[name][py::int_(0)];
            if (!exists(l2_lib) || !exists(self_lib)) continue;
            py::object system_md5 = self.attr("init_md5sum")(l2_lib);
            if (system_md5.not_equal(self.attr("init_md5sum")(self_lib)))
                append_finding(self, deb, py::str(kNotConforming), self_lib);
        }
    }
}

void no_db_self_include(py::object self) {
    py::dict packages = self.attr("get_filtered_deb_and_files")();
    py::dict basename_index;
    for (auto item : packages)
        for (py::handle file : item.second)
            basename_index.attr("setdefault")(basename(file), py::list()).attr("append")(file);
    for (auto item : packages)
        for (py::handle file : item.second)
            log_ordinary_errors(self, [&] { check_executable(self, item.first, file, basename_index); });
}

void compare_info(py::object self) {
    if (has_database(self)) {
        self.attr("get_deb_sys_lib")();
        self.attr("compare_self_include")();
    } else {
        self.attr("no_db_self_include")();
    }
}

}  // namespace

void define_self_include_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "SelfIncludeCompare", "self-include", "自包含不规范检测");
    cls.init_after_base([](py::object self) { self.attr("sys_lib_in_deb") = py::dict(); });
    cls.method("get_deb_sys_lib", &get_deb_sys_lib, py::arg("self"));
    cls.method("compare_self_include", &compare_self_include, py::arg("self"));
    cls.method("no_db_self_include", &no_db_self_include, py::arg("self"));
    cls.method("compare_info", &compare_info, py::arg("self"));
    cls.build();
}

}  // namespace linkage_audit
