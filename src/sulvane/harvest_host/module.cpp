// Sulvane.harvest_host: facts about the machine as a whole.
//
// Wiring order is the module's namespace order: the imported names, then
// the host facts collector and the D-Bus policy-file collector.
#include <sys/stat.h>

#include "host.hpp"

namespace harvest_host {

void pass_through_init(support::ClassBuilder &cls) {
    const support::ClassRef &self_class = cls.self_class();
    cls.method(
        "__init__",
        [self_class](py::object self, py::args args, py::kwargs kwargs) {
            support::super(self_class, self).attr("__init__")(*args, **kwargs);
        },
        py::arg("self"));
}

std::optional<py::str> read_or_log(py::handle self, py::handle path, const char *encoding) {
    try {
        struct stat info {};
        std::string fs = support::to_fs(path);
        if (::stat(fs.c_str(), &info) != 0) support::raise_os_error(errno, fs);
        if (!S_ISREG(info.st_mode)) support::raise(PyExc_OSError, "not a regular file");
        return support::read_text(path, encoding);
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

    harvest_host::define_SysInfo(m);
    harvest_host::define_DbusInfo(m);
}
