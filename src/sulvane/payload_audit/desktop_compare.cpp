// DesktopCompare: the recorded desktop entries, the programs they start and
// their icons against the installed files.
#include "payload_audit.hpp"

#include "common/tables.hpp"

#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace payload_audit {

namespace {

// What a check of one recorded file reports when the file changed or went.
struct Kind {
    const char *changed_line, *changed_risk;
    const char *lost_line, *lost_risk, *lost_error;
};
const Kind kDesktop = {"desktop_change uncompat package add:{}", "桌面文件改变", "desktop_lost uncompat package add:{}",
                       "桌面文件丢失", "desktop文件丢失: {}/{}"};
const Kind kExec = {"exec_changes uncompat package add:{}", "程序快捷方式改变", "exec_lost uncompat package add:{}",
                    "程序快捷方式丢失", "exec文件丢失: {}/{}"};
const Kind kIcon = {"icon_change uncompat package add:{}", "图标文件改变", "icon_lost uncompat package add:{}",
                    "图标文件丢失", "icon文件丢失: {}/{}"};

void check_file(py::handle self, py::handle deb, py::handle path, py::handle recorded, const Kind &kind) {
    if (exists(path)) {
        if (py::reinterpret_borrow<py::object>(recorded).not_equal(self.attr("init_md5sum")(path))) {
            mark(self, kind.changed_line, deb);
            append_finding(self, deb, py::str(kind.changed_risk), path);
        }
        return;
    }
    mark(self, kind.lost_line, deb);
    append_finding(self, deb, py::str(kind.lost_risk), path);
    self.attr("log").attr("error")(support::format(kind.lost_error, deb, path));
}

// Each icon line is "path checksum", split at the last blank run so a path
// with blanks stays whole; a line without both parts is a damaged record
// and raises.
void check_icons(py::handle self, py::handle deb, py::handle icons) {
    if (py::reinterpret_borrow<py::object>(icons).equal(py::str(""))) return;
    for (py::handle line : support::splitlines(icons)) {
        auto [icon, md5] = support::unpack_pair(support::strip(line).attr("rsplit")(py::none(), 1));
        check_file(self, deb, icon, md5, kIcon);
    }
}

py::object get_desktop_info(py::object self) {
    for (py::handle row : select_all(self, tables::kSelectDesktopEntries)) {
        py::tuple cells(py::reinterpret_borrow<py::object>(row));
        py::object deb = cells[0];
        check_file(self, deb, support::strip(cells[1]), support::strip(cells[2]), kDesktop);
        check_file(self, deb, support::strip(cells[3]), support::strip(cells[4]), kExec);
        check_icons(self, deb, cells[5]);
    }
    return py::none();
}

}  // namespace

void define_desktop_compare(py::module_ &m) {
    support::ClassBuilder cls =
        audit_class(m, "DesktopCompare", "desktop-compare", "桌面文件，程序快捷方式，图标文件检测");
    cls.method("get_desktop_info", &get_desktop_info, py::arg("self"));
    guarded_compare_info(cls, "get_desktop_info");
    cls.build();
}

}  // namespace payload_audit
