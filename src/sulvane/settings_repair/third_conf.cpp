// ThirdConf: puts the checked packages' configuration files back from what
// the configuration collector recorded. One bad row never stops the others.
#include "common/tables.hpp"

#include "settings_repair.hpp"

#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace settings_repair {

namespace {

// The path a failed row is reported under.
py::object row_path(py::handle row) {
    if (PySequence_Check(row.ptr()) && PySequence_Size(row.ptr()) >= 2) return py::reinterpret_borrow<py::object>(row)[py::int_(1)];
    PyErr_Clear();
    return py::str("unknown");
}

std::function<py::object()> fixed(py::object value) {
    return [value] { return value; };
}

py::object conf_fix(py::object self) {
    self.attr("log").attr("info")("获取配置文件信息");
    py::object rows = self.attr("database").attr("select_all")(tables::kSelectConfRecords);
    for (py::handle row : rows) {
        try {
            py::tuple fields = support::unpack(row, 5);  // package, path, checksum, mode, content
            Record record{fixed(fields[1]), fixed(fields[4]), fixed(fields[2]), fixed(fields[3])};
            restore(self, record, Origin::Collected);
        } catch (py::error_already_set &error) {
            if (!support::is_ordinary(error)) throw;
            self.attr("log").attr("error")(
                support::format("conf_fix 处理 {} 时异常: {}", row_path(row), py::str(error.value())));
        }
    }
    return py::none();
}

}  // namespace

void define_third_conf(py::module_ &m) {
    support::ClassBuilder cls(m, "ThirdConf", py::make_tuple(m.attr("Base")));
    cls.init_after_base();
    cls.method("conf_fix", &conf_fix, py::arg("self"));
    cls.method(
        "run", [](py::object self) { self.attr("conf_fix")(); }, py::arg("self"));
    cls.build();
}

}  // namespace settings_repair
