// DbusInfo: every ".conf" file below the D-Bus configuration folder, with
// its text, one DBUSINFO row each.
#include "common/tables.hpp"

#include "harvest_host.hpp"

#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"

namespace harvest_host {

namespace {

// The walk is os.walk's: top-down, listing order, links to folders listed
// but not entered, folders that cannot be listed passed over.
py::object collect_info(py::object self, py::object root_dir) {
    py::object os = support::global("os");
    py::object join = os.attr("path").attr("join");
    py::list found;
    for (py::handle step : os.attr("walk")(root_dir)) {
        py::tuple folder = support::unpack(step, 3);
        for (py::handle name : folder[2]) {
            if (!support::endswith(name, ".conf")) continue;
            py::object path = join(folder[0], name);
            if (std::optional<py::str> text = read_or_log(self, path, "utf-8"))
                found.append(py::make_tuple(name, path, *text));
        }
    }
    // Rows go in only once the walk is done.
    py::object database = self.attr("database");
    for (py::handle row : found) database.attr("insert")(tables::kDbusInfo.insert(), row);
    return py::none();
}

}  // namespace

void define_dbus_info(py::module_ &m) {
    support::ClassBuilder cls = support::collector_class(m, "DbusInfo", m.attr("BaseCollect"), "dbusinfo",
                                                         "获取dbus列表", tables::kDbusInfo.create());
    cls.init_after_base();
    cls.method("collect_info", &collect_info, py::arg("self"), py::arg("root_dir") = "/etc/dbus-1");
    cls.build();
}

}  // namespace harvest_host
