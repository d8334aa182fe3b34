// QtInDebCompare: packages whose Qt plugins or libraries need another Qt than
// the system's, with and without a qt.conf, with or without a result
// database.
#include "comparers.hpp"

namespace linkage_audit {

void define_qt_in_deb_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "QtInDebCompare", "qt-in-deb", "包内qt库自包含规范检测");
    pass_through_init(cls);
    cls.build();
}

}  // namespace linkage_audit
