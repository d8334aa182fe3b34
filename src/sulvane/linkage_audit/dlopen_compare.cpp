// DlopenCompare: counts the recorded dlopen users; it reports no finding.
#include "comparers.hpp"

namespace linkage_audit {

void define_dlopen_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "DlopenCompare", "dlopen_compare", "dlopen动态链接库检测");
    pass_through_init(cls);
    cls.build();
}

}  // namespace linkage_audit
