// FixSysConf: puts back the system configuration files the driver hands
// over in sys_conf_dict. Unlike the package repair, the first failure ends
// the run and reaches the driver.
#include "settings_repair.hpp"

#include "support/classes.hpp"
#include "support/pyops.hpp"

namespace settings_repair {

namespace {

// Each value is looked up in the record when the rule uses it.
std::function<py::object()> key_of(py::object record, const char *key) {
    return [record, key] { return py::object(record[py::str(key)]); };
}

py::object fix_system_conf(py::object self) {
    for (py::handle item : self.attr("sys_conf_dict").attr("items")()) {
        py::object record = support::unpack_pair(item).second;
        restore(self, Record{key_of(record, "file"), key_of(record, "content"), key_of(record, "md5"), key_of(record, "mod")},
                Origin::Driver);
    }
    return py::none();
}

}  // namespace

void define_fix_sys_conf(py::module_ &m) {
    support::ClassBuilder cls(m, "FixSysConf", py::make_tuple(m.attr("Base")));
    cls.attr("name", py::str("fix-system-config-file"));
    // Filled by the driver before run(); one dictionary for the whole process.
    cls.attr("sys_conf_dict", py::dict());
    cls.init_after_base();
    cls.method("fix_system_conf", &fix_system_conf, py::arg("self"));
    cls.method(
        "run",
        [](py::object self) {
            if (support::truthy(self.attr("sys_conf_dict"))) self.attr("fix_system_conf")();
        },
        py::arg("self"));
    cls.build();
}

}  // namespace settings_repair
