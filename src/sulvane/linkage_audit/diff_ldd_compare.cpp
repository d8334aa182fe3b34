// DiffLddCompare: executables whose libraries are gone or changed since they
// were recorded, and executables linking a library that the symbol database
// marks as removed in the target release.
#include <string>
#include <vector>

#include "common/ldd.hpp"
#include "common/tables.hpp"
#include "linkage_audit.hpp"
#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "support/sql.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace {

using support::truthy;

const char *const kLost = "库文件丢失";

// The executable cannot run any more: it is gone or ldd fails on it.
void report_lost(py::handle self, py::handle deb, py::handle file) {
    mark(self, "ldd_losts uncompat package add:{}", deb);
    append_finding(self, deb, py::str(kLost), file);
    self.attr("log").attr("error")(support::format("库文件丢失: {}/{}", deb, file));
}

// The recorded programs that are still there; ldd runs for them on every
// core while the comparison goes on.
std::vector<std::string> present_programs(const py::list &rows) {
    std::vector<std::string> files;
    for (py::handle row : rows)
        if (PyUnicode_Check(row[py::int_(1)].ptr()) && support::exists(row[py::int_(1)]))
            files.push_back(support::to_fs(row[py::int_(1)]));
    return files;
}

void compare_ldd_res(py::object self) {
    py::list rows(self.attr("database").attr("select_all")(tables::kSelectExecutableLinks));
    ldd::WalkAhead ahead(present_programs(rows));
    for (py::handle row : rows) {
        py::object deb = row[py::int_(0)], file = row[py::int_(1)], stored = row[py::int_(2)];
        if (!support::exists(file)) {
            report_lost(self, deb, file);
            continue;
        }
        // Fresh from ldd: the comparison must see the system as it is now.
        py::object fresh = self.attr("parse_ldd_res")(file, deb);
        if (fresh.is_none()) {
            report_lost(self, deb, file);
            continue;
        }
        py::set stored_lines(support::splitlines(stored));
        if (stored_lines.attr("issubset")(fresh).cast<bool>()) continue;
        self.attr("log").attr("info")(support::format("ldd_change uncompat package add:{}", deb));
        append_finding(self, deb, py::str("依赖文件变化，存在潜在运行风险"), file);
    }
}

void compare_info(py::object self) {
    if (!has_database(self)) return;
    if (truthy(self.attr("compare_flag")) || truthy(self.attr("deb_json_dict"))) return;
    self.attr("compare_ldd_res")();
}

// The file names the symbol database marks as removed at the versions the
// driver names for their source packages.
py::set removed_libraries(py::handle self) {
    py::set removed;
    for (py::handle item : self.attr("name_version").attr("items")()) {
        py::str sql = support::format(tables::kSelectRemovedLibraries, support::sql_literal(item[py::int_(0)]),
                                      support::sql_literal(item[py::int_(1)]));
        for (py::handle row : self.attr("symbol_db").attr("select_all")(sql)) removed.add(row[py::int_(0)]);
    }
    return removed;
}

void compare_elf_ldd_with_sym_db(py::object self) {
    py::object links = self.attr("database").attr("select_all")(tables::kSelectLinkedLibraries);
    py::set removed = removed_libraries(self);
    for (py::handle row : links) {
        py::object deb = row[py::int_(0)], library = row[py::int_(2)];
        if (!removed.contains(support::basename(library))) continue;
        mark(self, "ldd_losted uncompat package add:{}", deb);
        append_finding(self, deb, py::str("链接库缺失"), library);
    }
}

}  // namespace

void define_diff_ldd_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "DiffLddCompare", "diff-ldd", "链接不兼容检测");
    cls.init_after_base([](py::object self) { self.attr("diff_ldd_res") = py::dict(); });
    cls.method("compare_ldd_res", &compare_ldd_res, py::arg("self"));
    cls.method("compare_elf_ldd_with_sym_db", &compare_elf_ldd_with_sym_db, py::arg("self"));
    cls.method("compare_info", &compare_info, py::arg("self"));
    cls.build();
}

}  // namespace linkage_audit
