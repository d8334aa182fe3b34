// Sulvane.harvest_payload: the collector module of the upgrade checker.
//
// Initialising it only builds the namespace: the imported names first, then
// the classes, constants and functions in one fixed order that later
// collectors and the Qt comparer rely on. Nothing here touches a file, a
// database or a command.
#include "harvest_payload.hpp"

#include "support/module.hpp"

namespace py = pybind11;

namespace {

// imghdr is bound for DesktopInfo, whose image test reads a file's leading
// bytes natively (icon_search) and calls nothing of it. Python 3.11 and 3.12
// warn when it is imported that it is deprecated, and 3.13 removed it: it
// is imported without that warning, and bound as None where the
// interpreter has none.
void import_imghdr(py::module_ &m) {
    py::object caught = py::module_::import("warnings").attr("catch_warnings")();
    caught.attr("__enter__")();
    try {
        py::module_::import("warnings").attr("simplefilter")("ignore", py::handle(PyExc_DeprecationWarning));
        support::import_module(m, "imghdr", "imghdr");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ModuleNotFoundError) ||
            !py::str("imghdr").equal(error.value().attr("name"))) {
            caught.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        m.attr("imghdr") = py::none();
    }
    caught.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace

QUEND_MODULE(harvest_payload, "Sulvane.harvest_payload") {
    // Imported names, in the order the collectors expect them.
    support::import_module(m, "grp", "grp");
    support::import_module(m, "os", "os");
    import_imghdr(m);
    support::import_module(m, "json", "json");
    support::import_module(m, "pathlib", "pathlib");
    support::import_module(m, "platform", "platform");
    support::import_module(m, "pwd", "pwd");
    support::import_module(m, "stat", "stat");
    support::import_module(m, "subprocess", "subprocess");
    support::import_module(m, "ast", "ast");
    support::import_module(m, "re", "re");
    support::import_names(m, "functools", 0, {"lru_cache"});
    support::import_module(m, "concurrent", "concurrent.futures");
    support::import_names(m, "enum", 0, {"Enum"});
    support::import_names(m, "pathlib", 0, {"Path"});
    support::import_names(m, "harvest_packages", 1, {"BaseDebInfo"});
    support::import_names(m, "toolbelt", 1, {"ignore_lib", "get_package_version", "is_virtual_app", "VIRTUAL_APP_TYPES"});

    // Namespace order: the service, shell, desktop, permission and
    // configuration collectors come first, then the ELF collector, the Qt
    // vocabulary and the Qt collector, then the D-Bus, systemd, Python and
    // Java collectors.
    harvest_payload::define_service_info(m);
    harvest_payload::define_shell_info(m);
    harvest_payload::define_desktop_info(m);
    harvest_payload::define_high_permission_info(m);
    harvest_payload::define_permission_info(m);
    harvest_payload::define_conf_info(m);
    harvest_payload::define_elf_info(m);
    harvest_payload::define_qt_helpers(m);
    harvest_payload::define_qt_info(m);
    harvest_payload::define_dbus_list_info(m);
    harvest_payload::define_systemd_strong_depend_info(m);
    harvest_payload::define_python_import_info(m);
    harvest_payload::define_find_python_file_cached(m);
    harvest_payload::define_java_jar_info(m);
}
