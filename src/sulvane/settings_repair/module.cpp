// Sulvane.settings_repair: the repairs run after the upgrade.
//
// Wiring order is the module's namespace order: the imported names first
// (shutil, MorvikUpGradeDataBase and result_path are not used, yet the
// module must not load without them), then the package configuration
// repair, the Java runtime re-selection and the system configuration repair.
#include "settings_repair.hpp"

#include "support/module.hpp"

namespace py = pybind11;

QUEND_MODULE(settings_repair, "Sulvane.settings_repair") {
    support::import_module(m, "os", "os");
    support::import_module(m, "shutil", "shutil");
    support::import_module(m, "subprocess", "subprocess");
    support::import_names(m, "groundwork", 1, {"Base"});
    support::import_names(m, "sqlstore", 1, {"MorvikUpGradeDataBase"});
    support::import_names(m, "toolbelt", 1, {"result_path"});
    support::import_names(m, "pathlib", 0, {"Path"});

    settings_repair::define_third_conf(m);
    settings_repair::define_fix_jar(m);
    settings_repair::define_fix_sys_conf(m);
}
