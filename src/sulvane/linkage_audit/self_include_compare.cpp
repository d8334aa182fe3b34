// SelfIncludeCompare: packages that ship their own copy of a base runtime
// library which no longer matches the system's, or whose copy or system
// library is gone.
#include "comparers.hpp"

namespace linkage_audit {

void define_self_include_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "SelfIncludeCompare", "self-include", "自包含不规范检测");
    pass_through_init(cls, [](py::object self) { self.attr("sys_lib_in_deb") = py::dict(); });
    cls.build();
}

}  // namespace linkage_audit
