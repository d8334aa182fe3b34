// The Qt vocabulary of the collector module and QtInfo, which records the
// packages whose own Qt plugins or qt.conf may make them load a system Qt of
// another version than the one they were built against.
//
// The tables and functions are looked up through the module at call time:
// the Qt comparer imports them, and tests and drivers may replace them.
#include "harvest_payload.hpp"

#include "common/qt_parsers.hpp"
#include "common/tables.hpp"
#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace harvest_payload {

namespace {

using support::truthy;
using support::global;

const char *const kPluginsWithoutConf =
    "存在QT插件文件，未发现对应配置文件，可能会存在使用系统不同版本QT插件影响运行";

py::object get_qt_major_for_core(py::object basename) { return global("QT_CORE_LIB_TO_MAJOR").attr("get")(basename); }

py::object get_qt_major_for_file_list(py::object file_list) {
    py::object major_for_core = global("get_qt_major_for_core");
    for (py::handle file : file_list) {
        py::object major = major_for_core(support::basename(file));
        if (truthy(major)) return major;
    }
    return py::none();
}

py::object get_system_qt_core_path(py::object qt_major) {
    py::object basename = global("QT_CORE_LIB_BASENAMES").attr("get")(qt_major);
    if (!truthy(basename)) return py::none();
    py::object candidate = support::format("/usr/lib/{}-linux-gnu/{}", global("platform").attr("machine")(), basename);
    if (support::exists(candidate)) return candidate;
    py::object candidate_flat = support::format("/usr/lib/{}", basename);
    if (support::exists(candidate_flat)) return candidate_flat;
    return py::none();
}

void init_qt_info(py::object self) {
    self.attr("deb_info") = py::dict();
    self.attr("deb_base_file") = py::dict();
    self.attr("sys_qt5core_path") = qt::qt5_core_path();
    qt::set_system_qt_cores(self);
}

// One QTINFO row; a package without a display name shows its own name.
void write_row(py::handle self, py::handle pkg, py::handle file, py::handle lack_file, py::handle info,
               const char *type) {
    py::object display = self.attr("deb_name").attr("get")(pkg, pkg);
    if (!truthy(display)) display = py::reinterpret_borrow<py::object>(pkg);
    self.attr("database").attr("insert")(tables::kQtInfo.insert(),
                                         py::make_tuple(pkg, display, file, lack_file, info, type));
}

// Type "1": a package without a qt.conf whose first readable plugin needs a Qt
// version the installed Qt package of its major is not.
void check_plugins_without_conf(py::handle self, py::handle pkg, py::handle files) {
    if (qt::plugin_needs_other_qt(self, pkg, files, "跳过未识别的QT版本: deb={} file={} token={!r}"))
        write_row(self, pkg, py::str(""), py::str(""), py::str(kPluginsWithoutConf), "1");
}

// Type "2": in the plugin folder a qt.conf names, plugins that need a Qt
// library the package does not ship while their core version is not the
// system's for the package's major.
void check_plugin_folder(py::handle self, py::handle pkg, py::handle folder, const qt::PackageIndex &index) {
    py::object major = index.major_of(pkg, self.attr("deb_info")[pkg]);
    py::object system_tag = py::str("");
    if (truthy(major)) {
        system_tag = self.attr("sys_qt_core_versions").attr("get")(major, "");
    } else {
        self.attr("log").attr("info")(support::format("QTINFO: 包 {} 无可识别的 Qt core 库, type=2 跳过", pkg));
    }
    // Without a major or a system tag of it the plugins are still read, but
    // none is judged.
    qt::plugins_lacking_qt(self, folder, self.attr("deb_base_file")[pkg], system_tag,
                           [&](py::handle requirement, py::handle missing) {
                               py::object lib = requirement[py::str("lib")];
                               write_row(self, pkg, lib, missing, support::format("{} 缺失 {}", lib, missing), "2");
                           });
}

// Type "3": a qt.conf that sends the program to the system's plugins, or to
// none, while the package carries a Qt core library of another version than
// the system's of that major.
void check_redirect(py::handle self, py::handle pkg, py::handle status, const qt::PackageIndex &index) {
    if (status.equal(global("QtStatusEnum").attr("NOTHING")) || !index.qtcore.contains(pkg)) return;
    py::object own_tag = self.attr("parse_qt_version")(index.qtcore[pkg]);
    py::object system_tag = self.attr("sys_qt_core_versions").attr("get")(index.qtcore_major[pkg], "");
    if (!truthy(own_tag) || own_tag.equal(system_tag)) return;
    write_row(self, pkg, py::str(""), py::str(""), status.attr("value"), "3");
}

void collect_qt_conf(py::object self) {
    py::object deb_info = self.attr("deb_info");
    qt::add_package_files(deb_info, self.attr("deb_base_file"), self.attr("deb_dict"));
    qt::PackageIndex index = qt::index_packages(deb_info, global("get_qt_major_for_core"));

    for (py::handle pkg : index.without_qtconf) check_plugins_without_conf(self, pkg, deb_info[pkg]);

    qt::read_qt_confs(
        self, index, [&](py::handle pkg, py::handle status) { check_redirect(self, pkg, status, index); },
        [&](py::handle pkg, py::handle folder) { check_plugin_folder(self, pkg, folder, index); });
}

}  // namespace

void define_qt_helpers(py::module_ &m) {
    support::ClassBuilder status(m, "QtStatusEnum", py::make_tuple(m.attr("Enum")));
    status.attr("SYS_QT_PLUGINS", py::str("plugins目录为系统目录"))
        .attr("NO_QT_PLUGINS",
              py::str("发现QT配置文件，但不存在plugins目录，可能会使用系统不同版本的插件导致运行失败"))
        .attr("NOTHING", py::str("暂不处理"))
        .attr("UNKNOWN_QT_VERSION", py::str("检测到Qt依赖但版本无法识别，跳过分析以避免崩溃"))
        .build();

    py::dict basenames;
    basenames["qt4"] = "libQtCore.so.4";
    basenames["qt5"] = "libQt5Core.so.5";
    basenames["qt6"] = "libQt6Core.so.6";
    m.attr("QT_CORE_LIB_BASENAMES") = basenames;
    py::dict to_major;
    for (auto entry : basenames) to_major[entry.second] = entry.first;
    m.attr("QT_CORE_LIB_TO_MAJOR") = to_major;

    m.def("get_qt_major_for_core", &get_qt_major_for_core,
          py::doc("根据 core 库 basename 识别 Qt 大版本；无法识别时返回 None。"));
    m.def("get_qt_major_for_file_list", &get_qt_major_for_file_list,
          py::doc("扫描一个包的文件清单，识别它依赖的 Qt 大版本（取第一个匹配的）。"));
    m.def("get_system_qt_core_path", &get_system_qt_core_path,
          py::doc("返回系统对应 Qt 大版本 core 库的常规路径；不存在时返回 None。"));
}

void define_qt_info(py::module_ &m) {
    support::ClassBuilder builder = support::collector_class(m, "QtInfo", m.attr("BaseDebInfo"), "qtinfo",
                                                             "收集QT自包含不规范问题", tables::kQtInfo.create());
    builder.init_after_base(&init_qt_info);
    qt::add_parser_methods(builder);
    builder.method("collect_qt_conf", &collect_qt_conf, py::arg("self"))
        .method(
            "collect_info", [](py::object self) { self.attr("collect_qt_conf")(); }, py::arg("self"))
        .build();
}

}  // namespace harvest_payload
