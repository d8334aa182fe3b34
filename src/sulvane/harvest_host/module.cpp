// Sulvane.harvest_host: facts about the machine as a whole.
//
// Wiring order is the module's namespace order: the imported names, then
// the host facts collector and the D-Bus policy-file collector.
#include "harvest_host.hpp"

#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace harvest_host {

std::optional<py::str> read_or_log(py::handle self, py::handle path, const char *encoding) {
    try {
        py::object encoding_name = encoding ? py::object(py::str(encoding)) : py::object(py::none());
        return py::str(support::with_file(support::open_regular_file(path, "r", encoding_name),
                                          [](py::handle file) { return file.attr("read")(); }));
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        self.attr("log").attr("error")(support::format("{} 文件读取失败: {}", path, py::str(error.value())));
        return std::nullopt;
    }
}

}  // namespace harvest_host

QUEND_MODULE(harvest_host, "Sulvane.harvest_host") {
    support::import_module(m, "platform", "platform");
    support::import_module(m, "os", "os");
    support::import_names(m, "toolbelt", 1, {"get_package_version", "get_cpu_model_name"});
    support::import_names(m, "groundwork", 1, {"BaseCollect"});

    harvest_host::define_sys_info(m);
    harvest_host::define_dbus_info(m);
}
