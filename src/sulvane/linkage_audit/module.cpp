// Sulvane.linkage_audit: the link, packaged-library, symbol and Qt
// comparers of the upgrade checker.
//
// Initialising it only builds the namespace: the imported names first, then
// the classes in source order. Nothing here touches a file, a database or a
// command; the folder texts of DiffSymCompare are computed from result_path
// as it stands now.
#include "linkage_audit.hpp"

#include "support/module.hpp"

QUEND_MODULE(linkage_audit, "Sulvane.linkage_audit") {
    // Imported names, in order. pprint is bound twice: first the function,
    // then the module, which is what the name finally stands for.
    for (const char *name : {"os", "re", "glob", "shutil", "subprocess", "platform", "apt_pkg"})
        support::import_module(m, name, name);
    support::import_names(m, "pathlib", 0, {"Path"});
    support::import_names(m, "enum", 0, {"Enum"});
    support::import_names(m, "pprint", 0, {"pprint"});
    support::import_names(m, "groundwork", 1, {"BaseCompare"});
    support::import_names(m, "sqlstore", 1, {"MorvikUpGradeDataBase"});
    support::import_names(m, "toolbelt", 1, {"get_package_version", "ignore_lib", "result_path"});
    support::import_names(m, "harvest_payload", 1,
                          {"QT_CORE_LIB_BASENAMES", "QT_CORE_LIB_TO_MAJOR", "get_qt_major_for_core",
                           "get_qt_major_for_file_list", "get_system_qt_core_path"});
    support::import_module(m, "pprint", "pprint");

    // Classes, in source order: the symbol text, the packaged base-library
    // comparer, the two link comparers, the symbol comparer, the system
    // library comparer, the Qt vocabulary and Qt comparer, the maintainer
    // script comparer and the dlopen counter.
    linkage_audit::define_symbol_str(m);
    linkage_audit::define_self_include_compare(m);
    linkage_audit::define_diff_preupgrade_compare(m);
    linkage_audit::define_diff_ldd_compare(m);
    linkage_audit::define_diff_sym_compare(m);
    linkage_audit::define_sys_lib_in_deb(m);
    linkage_audit::define_qt_status_enum(m);
    linkage_audit::define_qt_in_deb_compare(m);
    linkage_audit::define_dt_sys_lib_in_deb(m);
    linkage_audit::define_dlopen_compare(m);
}
