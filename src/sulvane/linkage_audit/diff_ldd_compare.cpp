// DiffLddCompare: executables whose libraries are gone or changed since they
// were recorded, and executables linking a library that the symbol database
// marks as removed in the target release.
#include "comparers.hpp"

namespace linkage_audit {

void define_diff_ldd_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "DiffLddCompare", "diff-ldd", "链接不兼容检测");
    pass_through_init(cls, [](py::object self) { self.attr("diff_ldd_res") = py::dict(); });
    cls.build();
}

}  // namespace linkage_audit
