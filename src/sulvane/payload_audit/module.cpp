// Sulvane.payload_audit: the comparers of recorded package files against
// the installed system or the target release.
//
// Wiring order is the module's namespace order: the standard modules the
// checks use, the comparer base, the controlled D-Bus names, then the seven
// comparers: configuration files, service files, permissions, desktop
// entries, the missing-library collection, D-Bus names and Python imports.
#include "payload_audit.hpp"

#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace payload_audit {

support::ClassBuilder audit_class(py::module_ &m, const char *class_name, const char *name, const char *description) {
    support::ClassBuilder cls = comparers::comparer_class(m, class_name, name, description);
    cls.init_after_base();
    return cls;
}

void guarded_compare_info(support::ClassBuilder &cls, const char *worker) {
    std::string method = worker;
    cls.method(
        "compare_info",
        [method](py::object self) {
            if (comparers::has_database(self) && !support::truthy(self.attr("deb_json_dict")))
                self.attr(method.c_str())();
            return py::none();
        },
        py::arg("self"));
}

void report_changed(py::handle self, const RecordedFiles &files, py::handle deb, py::handle file) {
    mark(self, (std::string(files.kind) + "_change uncompat package add:{}").c_str(), deb);
    append_finding(self, deb, py::str(std::string(files.label) + "改变"), file);
}

void report_lost(py::handle self, const RecordedFiles &files, py::handle deb, py::handle file) {
    mark(self, (std::string(files.kind) + "_lost uncompat package add:{}").c_str(), deb);
    self.attr("log").attr("error")(support::format((std::string(files.label) + "缺失: {}/{}").c_str(), deb, file));
    append_finding(self, deb, py::str(std::string(files.label) + "缺失"), file);
}

py::object select_all(py::handle self, const char *sql) { return self.attr("database").attr("select_all")(sql); }

}  // namespace payload_audit

QUEND_MODULE(payload_audit, "Sulvane.payload_audit") {
    for (const char *name : {"difflib", "grp", "os", "pwd", "stat", "shutil"}) support::import_module(m, name, name);
    support::import_names(m, "groundwork", 1, {"BaseCompare"});
    support::import_names(m, "Orlitz.prereq_tables", 0, {"dbus_list_set"});

    payload_audit::define_conf_file_compare(m);
    payload_audit::define_service_file_compare(m);
    payload_audit::define_permission_compare(m);
    payload_audit::define_desktop_compare(m);
    payload_audit::define_missing_elf_tar_compare(m);
    payload_audit::define_dbus_under_control(m);
    payload_audit::define_python_import_compare(m);
}
