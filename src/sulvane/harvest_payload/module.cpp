// Sulvane.harvest_payload: the collector module of the upgrade checker.
//
// Initialising it only builds the namespace: the imported names first, then
// the classes, constants and functions in one fixed order that later
// collectors and the Qt comparer rely on. Nothing here touches a file, a
// database or a command.
#include <initializer_list>

#include "collectors.hpp"
#include "support/support.hpp"

namespace py = pybind11;

namespace {

// `import <name>` (for a dotted name, the top-level package is bound, as the
// import statement does).
void import_module(py::module_ &m, const char *bound, const char *dotted) {
    PyObject *fromlist = nullptr;
    PyObject *top = PyImport_ImportModuleLevel(dotted, nullptr, nullptr, fromlist, 0);
    if (!top) throw py::error_already_set();
    m.attr(bound) = py::reinterpret_steal<py::object>(top);
}

// `from <module> import <names>`; `level` 1 for a sibling of this package.
void import_names(py::module_ &m, const char *module, int level, std::initializer_list<const char *> names) {
    py::list fromlist;
    for (const char *name : names) fromlist.append(name);
    py::dict globals = m.attr("__dict__");
    PyObject *source = PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (!source) throw py::error_already_set();
    py::object from = py::reinterpret_steal<py::object>(source);
    for (const char *name : names) {
        if (!py::hasattr(from, name)) {
            py::str missing(name);
            PyErr_Format(PyExc_ImportError, "cannot import name %S", missing.ptr());
            throw py::error_already_set();
        }
        m.attr(name) = from.attr(name);
    }
}

}  // namespace

QUEND_MODULE(harvest_payload, "Sulvane.harvest_payload") {
    // Imported names, in the order the collectors expect them.
    import_module(m, "grp", "grp");
    import_module(m, "os", "os");
    import_module(m, "imghdr", "imghdr");
    import_module(m, "json", "json");
    import_module(m, "pathlib", "pathlib");
    import_module(m, "platform", "platform");
    import_module(m, "pwd", "pwd");
    import_module(m, "stat", "stat");
    import_module(m, "subprocess", "subprocess");
    import_module(m, "ast", "ast");
    import_module(m, "re", "re");
    import_names(m, "functools", 0, {"lru_cache"});
    import_module(m, "concurrent", "concurrent.futures");
    import_names(m, "enum", 0, {"Enum"});
    import_names(m, "pathlib", 0, {"Path"});
    import_names(m, "harvest_packages", 1, {"BaseDebInfo"});
    import_names(m, "toolbelt", 1, {"ignore_lib", "get_package_version", "is_virtual_app", "VIRTUAL_APP_TYPES"});

    // Namespace order: the service, shell, desktop, permission and
    // configuration collectors come first, then the ELF collector, the Qt
    // vocabulary and the Qt collector, then the D-Bus, systemd, Python and
    // Java collectors.
    harvest_payload::define_elf_info(m);
    harvest_payload::define_qt_helpers(m);
    harvest_payload::define_qt_info(m);
}
