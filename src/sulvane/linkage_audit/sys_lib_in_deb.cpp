// SysLibInDeb: packages that install shared libraries straight into the
// system's own library folders.
#include "comparers.hpp"

namespace linkage_audit {

void define_sys_lib_in_deb(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "SysLibInDeb", "is_change_syslib", "软件包内置系统库检测");
    // Every package a finding names with a result database, once per finding,
    // for the driver.
    cls.attr("change_syslib_debs", py::list());
    pass_through_init(cls);
    cls.build();
}

}  // namespace linkage_audit
