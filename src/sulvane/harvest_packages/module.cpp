// Sulvane.harvest_packages: the base of every package-file collector and the
// package-level collectors.
//
// Wiring order is the module's namespace order: the plain imports, pyelftools'
// ELFFile (imported only so the module cannot load without pyelftools), the
// collector base and ldd cache of groundwork, result_path of toolbelt, then
// the classes BaseDebInfo, DebInfo, NewOsDebDepend and LibInDirInfo.
#include "harvest_packages.hpp"

#include "support/module.hpp"

namespace py = pybind11;

QUEND_MODULE(harvest_packages, "Sulvane.harvest_packages") {
    for (const char *name : {"getpass", "os", "subprocess", "time", "apt_pkg", "shutil"})
        m.attr(name) = py::module_::import(name);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("ELFFile") = py::module_::import("elftools.elf.elffile").attr("ELFFile");
    support::import_names(m, "groundwork", 1, {"BaseCollect", "_ldd_res_cache"});
    support::import_names(m, "Sulvane.toolbelt", 0, {"result_path"});

    py::object base_deb_info = harvest_packages::define_base_deb_info(m);
    harvest_packages::define_deb_info(m, base_deb_info);
    harvest_packages::define_new_os_deb_depend(m, base_deb_info);
    harvest_packages::define_lib_in_dir_info(m);
}
