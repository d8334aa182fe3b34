// QtStatusEnum: what a qt.conf says of the plugin folder, as the Qt comparer
// reads it. The collector module has an enumeration of the same name with a
// fourth member; the two are different classes and their members never
// compare equal.
#include "linkage_audit.hpp"

#include "support/classes.hpp"

namespace linkage_audit {

void define_qt_status_enum(py::module_ &m) {
    support::ClassBuilder(m, "QtStatusEnum", py::make_tuple(m.attr("Enum")))
        .attr("SYS_QT_PLUGINS", py::str("plugins目录为系统目录"))
        .attr("NO_QT_PLUGINS", py::str("发现QT配置文件，但不存在plugins目录，可能会使用系统不同版本的插件导致运行失败"))
        .attr("NOTHING", py::str("暂不处理"))
        .build();
}

}  // namespace linkage_audit
