// DtSysLibInDeb: packages whose maintainer scripts copy or move a library
// into a system folder or touch a bashrc, and packages that ship
// configuration for the dynamic linker. Problems of this kind cannot be
// repaired, so packages go into unfix_deb_set. The base's constructor
// serves.
#include "comparers.hpp"

namespace linkage_audit {

void define_dt_sys_lib_in_deb(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "DtSysLibInDeb", "dt_is_change_syslib", "软件包修改系统库脚本检测");
    cls.build();
}

}  // namespace linkage_audit
