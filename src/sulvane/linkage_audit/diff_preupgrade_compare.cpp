// DiffPreupgradeCompare: executables already at risk before the upgrade,
// with a library ldd could not find or required symbols that neither their
// system libraries nor the checked packages' libraries provide.
#include "comparers.hpp"

namespace linkage_audit {

void define_diff_preupgrade_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "DiffPreupgradeCompare", "diff-preupgrade-ldd", "升级前链接不兼容检测");
    // Totals over every executable seen; the first update on an object stores
    // its own value, so the class keeps 0.
    cls.attr("requirenum", py::int_(0)).attr("lddnum", py::int_(0));
    pass_through_init(cls, [](py::object self) { self.attr("diff_ldd_res") = py::dict(); });
    cls.build();
}

}  // namespace linkage_audit
