// DbusUnderControl: files of the packages, and the libraries they link,
// that name one of the distribution's controlled system D-Bus services.
#include "payload_audit.hpp"

#include "common/tables.hpp"

#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace payload_audit {

namespace {

// Each row gives package, file and a text of service names, one per line; the names are stripped
// into a set, so a name repeated in one file counts once.
py::object compare_dbus_under_control(py::object self) {
    for (py::handle row : select_all(self, tables::kSelectDbusNames)) {
        py::object deb = row[py::int_(0)], file = row[py::int_(1)];
        py::set names;
        for (py::handle line : support::splitlines(row[py::int_(2)])) names.add(support::strip(line));
        // Intersecting with the module-level dbus_list_set keeps only the controlled names; a file
        // that names none of them adds no finding.
        py::object controlled = names.attr("__and__")(support::global("dbus_list_set"));
        if (!support::truthy(controlled)) continue;
        // All the controlled names of one file go into a single finding, one per line, in the
        // set's iteration order.
        py::str names_text = py::str("\n").attr("join")(controlled);
        append_finding(self, deb, py::str("文件内调用受限dbus服务"), support::format("涉及文件 {}： 调用服务 {}", file, names_text));
    }
    return py::none();
}

}  // namespace

void define_dbus_under_control(py::module_ &m) {
    support::ClassBuilder cls = audit_class(m, "DbusUnderControl", "dbus-under-conrol-compare", "elf文件调用管控Dbus服务检测");
    cls.method("compare_dbus_under_control", &compare_dbus_under_control, py::arg("self"));
    guarded_compare_info(cls, "compare_dbus_under_control");
    cls.build();
}

}  // namespace payload_audit
