// SysLibInDeb: packages that install shared libraries straight into the
// system's own library folders.
//
// With a result database the recorded ELF files are selected by one LIKE
// query; without one every installed ELF file is matched by a regular
// expression. The two selections differ on purpose (case, name prefix,
// /lib, what may follow ".so"), and so do their log keys.
#include "common/tables.hpp"

#include "linkage_audit.hpp"

#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/sql.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace {

using support::global;

const char *const kRisk = "软件内包含基础系统库，可能会改变运行环境";

py::object machine() { return global("platform").attr("machine")(); }

// `listed`: the package also goes into change_syslib_debs (database mode).
void add_finding(py::handle self, py::handle deb, py::handle file, const char *line, bool listed) {
    mark(self, line, deb);
    if (listed) self.attr("change_syslib_debs").attr("append")(deb);
    append_finding(self, deb, py::str(kRisk), file);
}

// A LIKE pattern below the machine's multiarch folder, as an SQL literal.
py::str multiarch_pattern(py::handle machine_name, const char *tail) {
    std::string pattern = std::string("/usr/lib/{}-linux-gnu/").append(tail);
    return support::sql_literal(support::format(pattern.c_str(), machine_name));
}

void is_change_syslib(py::object self) {
    py::object name = machine();
    py::object sql = py::str(tables::kSelectSystemLibraryFiles)
                         .attr("format")(py::arg("multiarch") = multiarch_pattern(name, "lib%.so"),
                                         py::arg("multiarch_versioned") = multiarch_pattern(name, "lib%.so.%"),
                                         py::arg("multiarch_deeper") = multiarch_pattern(name, "%/%"));
    py::object rows = self.attr("database").attr("select_all")(sql);
    if (!support::truthy(rows)) return;
    // The table records every checked package; the check is about the
    // packages it is handed (the driver passes over the distribution's own,
    // whose libraries belong in these folders).
    py::object packages = self.attr("deb_dict");
    for (py::handle row : rows)
        if (support::contains(packages, row[py::int_(0)]))
            add_finding(self, row[py::int_(0)], row[py::int_(1)], "destory_uncompat package add:{}", true);
}

void check_file(py::handle self, py::handle deb, py::handle file) {
    if (!support::truthy(self.attr("is_elf")(file)) || support::startswith(file, "/usr/share")) return;
    py::str pattern = support::format("^(?:/usr/lib/|/usr/lib/{}-linux-gnu/)([^/]+\\.so(?:\\.\\d+)*)$", machine());
    if (global("re").attr("search")(pattern, file).is_none()) return;
    add_finding(self, deb, file, "destory uncompat package add:{}", false);
}

void no_db_syslib(py::object self) {
    py::dict packages = self.attr("get_filtered_deb_and_files")();
    for (auto item : packages)
        for (py::handle file : item.second)
            log_ordinary_errors(self, [&] { check_file(self, item.first, file); });
}

void compare_info(py::object self) {
    if (has_database(self))
        self.attr("is_change_syslib")();
    else
        self.attr("no_db_syslib")();
}

}  // namespace

void define_sys_lib_in_deb(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "SysLibInDeb", "is_change_syslib", "软件包内置系统库检测");
    // Every package a finding names with a result database, once per finding,
    // for the driver.
    cls.attr("change_syslib_debs", py::list());
    cls.init_after_base();
    cls.method("is_change_syslib", &is_change_syslib, py::arg("self"));
    cls.method("no_db_syslib", &no_db_syslib, py::arg("self"));
    cls.method("compare_info", &compare_info, py::arg("self"));
    cls.build();
}

}  // namespace linkage_audit
