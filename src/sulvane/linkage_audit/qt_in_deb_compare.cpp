// QtInDebCompare: packages whose own Qt plugins, Qt core library or qt.conf
// may make them load a system Qt of another version than the one they were
// built against. It judges from the result database when the driver hands
// one in, and from the installed package files when it does not; both ways
// run the same three checks and differ only in their texts, in which
// findings mark a package incompatible and in whether the Qt collector's
// findings hold a check back.
#include "common/qt_parsers.hpp"

#include "common/tables.hpp"
#include "linkage_audit.hpp"
#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace {

using support::global;
using support::truthy;

const char *const kRisk = "qt自包含不规范";

// What distinguishes the two ways of working.
struct Way {
    const char *plugin_line;     // plugin version finding
    const char *plugin_detail;
    const char *folder_line;     // plugin folder finding
    bool folder_marks;           // whether it marks the package incompatible
    const char *redirect_line;   // qt.conf redirect finding
    const char *skip_token;      // a plugin whose core tag is unknown
    const char *skip_major;      // a plugin folder of a package without a known Qt major
    bool held_back_by_collector; // a QTINFO row of the same type holds the finding back
};

const Way kFromDatabase = {
    "qt_self uncompat package add:{}",
    "存在QT插件文件，未发现对应配置文件，可能会存在使用系统不同版本QT插件影响运行",
    "qt_conf uncompat package add:{}",
    false,
    "qt_include uncompat package add:{}",
    "compare: 跳过未识别的QT版本: deb={} file={} token={!r}",
    "compare: 包 {} 无可识别的 Qt core 库, type=2 跳过",
    true,
};

const Way kFromFileLists = {
    "qt_plugin uncompat package add:{}",
    "存在QT插件文件，未发现对应位置文件，可能会存在使用系统不同版本QT插件影响运行",
    "qt_require uncompat package add:{}",
    true,
    "qt_plugin_require uncompat package add:{}",
    "no_db_compare: 跳过未识别的QT版本: deb={} file={} token={!r}",
    "no_db_compare: 包 {} 无可识别的 Qt core 库, type=2 跳过",
    false,
};

// A finding of the check whose QTINFO type is `type`, unless the database
// way finds the collector already recorded that kind for the package.
void record(py::handle self, const Way &way, const char *type, const char *line, bool marks, py::handle pkg,
            py::handle detail) {
    if (way.held_back_by_collector && self.attr("qt_info").attr("get")(pkg).equal(py::str(type))) return;
    if (marks) {
        mark(self, line, pkg);
    } else {
        self.attr("log").attr("info")(support::format(line, pkg));
    }
    append_finding(self, pkg, py::str(kRisk), detail);
}

// Plugin folder check: each plugin library below the folder a qt.conf names
// that needs a Qt library the package lacks, while its core tag is not the
// system's of the package's major.
void check_plugin_folder(py::handle self, const Way &way, py::handle pkg, py::handle folder,
                         const qt::PackageIndex &index) {
    py::object major = index.major_of(pkg, self.attr("deb_info").attr("get")(pkg, py::list()));
    if (!truthy(major)) {
        self.attr("log").attr("info")(support::format(way.skip_major, pkg));
        return;
    }
    py::object system_tag = self.attr("sys_qt_core_versions").attr("get")(major, "");
    if (!truthy(system_tag)) return;
    qt::plugins_lacking_qt(self, folder, self.attr("deb_base_file")[pkg], system_tag,
                           [&](py::handle requirement, py::handle missing) {
                               record(self, way, "2", way.folder_line, way.folder_marks, pkg,
                                      support::format("{} 缺失 {}", requirement[py::str("lib")], missing));
                           });
}

// The three checks over the packages now in deb_info.
void run_checks(py::handle self, const Way &way) {
    py::object deb_info = self.attr("deb_info");
    qt::PackageIndex index = qt::index_packages(deb_info, global("get_qt_major_for_core"));

    for (py::handle pkg : index.without_qtconf)
        if (qt::plugin_needs_other_qt(self, pkg, deb_info[pkg], way.skip_token))
            record(self, way, "1", way.plugin_line, true, pkg, py::str(way.plugin_detail));

    qt::read_qt_confs(
        self, index,
        [&](py::handle pkg, py::handle status) {
            // qt.conf redirect check: a package with its own Qt core library
            // sent to the system's plugins or to none.
            if (status.equal(global("QtStatusEnum").attr("NOTHING")) || !index.qtcore.contains(pkg)) return;
            record(self, way, "3", way.redirect_line, true, pkg, status.attr("value"));
        },
        [&](py::handle pkg, py::handle folder) { check_plugin_folder(self, way, pkg, folder, index); });
}

void compare_qt_conf(py::object self) {
    py::object database = self.attr("database");
    py::list packages = database.attr("select_all")(tables::kSelectPackageFiles);
    py::list findings = database.attr("select_all")(tables::kSelectQtFindings);
    // A package recorded more than once keeps its first row.
    py::dict file_lists;
    for (py::handle row : packages) {
        auto [pkg, file_list] = support::unpack_pair(row);
        if (!file_lists.contains(pkg)) file_lists[pkg] = support::splitlines(file_list);
    }
    qt::add_package_files(self.attr("deb_info"), self.attr("deb_base_file"), file_lists);
    py::object qt_info = self.attr("qt_info");
    for (py::handle row : findings) {
        auto [pkg, type] = support::unpack_pair(row);
        qt_info.attr("setdefault")(pkg, type);
    }
    run_checks(self, kFromDatabase);
}

void no_db_compare_qt_conf(py::object self) {
    qt::add_package_files(self.attr("deb_info"), self.attr("deb_base_file"),
                          self.attr("get_filtered_deb_and_files")());
    run_checks(self, kFromFileLists);
}

// The system's Qt is read once per object: at most one objdump run per
// major whose core library exists.
void set_up(py::object self) {
    self.attr("deb_info") = py::dict();
    self.attr("qt_info") = py::dict();
    self.attr("deb_base_file") = py::dict();
    self.attr("sys_qt5core_path") = qt::qt5_core_path();
    self.attr("sys_qt5core_version") = "";
    qt::set_system_qt_cores(self);
}

}  // namespace

void define_qt_in_deb_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "QtInDebCompare", "qt-in-deb", "包内qt库自包含规范检测");
    cls.init_after_base(&set_up);
    qt::add_parser_methods(cls);
    cls.method("compare_qt_conf", &compare_qt_conf, py::arg("self"))
        .method("no_db_compare_qt_conf", &no_db_compare_qt_conf, py::arg("self"))
        .method(
            "compare_info",
            [](py::object self) {
                if (has_database(self)) {
                    self.attr("compare_qt_conf")();
                } else {
                    self.attr("no_db_compare_qt_conf")();
                }
            },
            py::arg("self"));
    cls.build();
}

}  // namespace linkage_audit
