// PythonImportCompare: the Python files of the packages against the target
// release: files that did not parse, imported files the target no longer
// ships and imported files that lost attributes the packages used.
#include "payload_audit.hpp"

#include "common/python_release.hpp"
#include "common/tables.hpp"

#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace payload_audit {

namespace {

// One "imported file|owning package" line of an importing file.
void compare_import(py::handle self, py::handle deb, py::handle file, py::handle line, const py::dict &attributes) {
    auto [imported, owner] = support::unpack_pair(support::split(line, "|", 1));
    py::object targets = self.attr("python_json_dict");
    if (!support::contains(targets, owner)) return;
    py::object unfixable = self.attr("unfix_deb_set");
    if (!support::contains(targets.attr("get")(owner, py::list()), imported)) {
        unfixable.attr("add")(self.attr("safe_deb_name")(deb));
        append_finding(self, deb, py::str("python文件丢失"), imported);
        self.attr("log").attr("info")(support::format("python文件丢失({})", imported));
        return;
    }
    py::object target_names = self.attr("pyfile_json_dict").attr("get")(imported, py::list());
    // None: the release's file may answer any name (the check cannot read
    // which), so nothing is gone from it.
    if (target_names.is_none()) return;
    py::set recorded(attributes.attr("get")(imported, py::list()));
    py::set present(support::truthy(target_names) ? target_names : py::list());
    py::set missing(recorded.attr("difference")(present));
    // Names an enum helper's filter admits may be there (the release's
    // reader could not tell which): none of them is called lost.
    py::object may_offer = py::getattr(target_names, "may_offer", py::none());
    if (!may_offer.is_none()) {
        py::set told;
        for (py::handle name : missing)
            if (!support::truthy(may_offer(name))) told.add(name);
        missing = told;
    }
    if (!support::truthy(missing)) return;
    unfixable.attr("add")(self.attr("safe_deb_name")(deb));
    py::str risk = support::format("文件内属性缺失({})", missing);
    self.attr("log").attr("info")(risk);
    append_finding(self, deb, risk, file);
}

py::object python_import_compare(py::object self) {
    py::object rows = select_all(self, tables::kSelectPythonImports);
    py::dict attributes = python_release::attribute_names(self.attr("database"));
    py::str parse_failed("-1");
    for (py::handle row : rows) {
        py::object deb = row[py::int_(0)], file = row[py::int_(1)], imports = row[py::int_(2)];
        if (parse_failed.equal(row[py::int_(3)])) {
            self.attr("log").attr("info")(support::format("python语法兼容风险({})", deb));
            append_finding(self, deb, py::str("python语法兼容风险"), file);
            continue;
        }
        if (!support::truthy(self.attr("python_json_dict"))) continue;
        for (py::handle line : support::splitlines(imports))
            if (support::contains(line, "|")) compare_import(self, deb, file, line, attributes);
    }
    return py::none();
}

}  // namespace

void define_python_import_compare(py::module_ &m) {
    support::ClassBuilder cls = audit_class(m, "PythonImportCompare", "python_import_compare", "python模块检测");
    cls.method("python_import_compare", &python_import_compare, py::arg("self"));
    cls.method(
        "compare_info",
        [](py::object self) {
            self.attr("python_import_compare")();
            return py::none();
        },
        py::arg("self"));
    cls.build();
}

}  // namespace payload_audit
