// SysInfo: the distribution's build and version files, the C library and
// Qt versions, and the kernel, machine and processor, one SYSINFO row each.
#include "common/tables.hpp"

#include "harvest_host.hpp"

#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"

namespace harvest_host {

namespace {

// Describes one distribution file: where it lives, the field name stored as the key of its row,
// and the message logged when it is absent.
struct DistributionFile {
    const char *path;
    const char *field;
    const char *missing;
};

const DistributionFile kDistributionFiles[] = {
    {"/etc/morvik-build", "morvik-build", "/etc/morvik-build 文件不存在"},
    {"/etc/morvik-version/morvik-system-version.conf", "morvik-version",
     "/etc/morvik-version/morvik-system-version.conf 文件不存在"},
};

// Inserts one (field, value) row through the SQL text that define_sys_info puts on the class, so
// each call adds exactly one row to the instance's database.
void store(py::handle self, const char *field, py::handle value) {
    self.attr("database").attr("insert")(self.attr("SQL"), py::make_tuple(field, value));
}

py::object get_morvik_info(py::object self) {
    // Each file is handled on its own. A missing file logs its own message and is skipped. One
    // that exists but cannot be read is logged by read_or_log and gives no row. Neither stops the
    // next file.
    for (const DistributionFile &file : kDistributionFiles) {
        py::str path(file.path);
        if (!support::exists(path)) {
            self.attr("log").attr("error")(file.missing);
            continue;
        }
        // Stored exactly as read: a final line break stays part of the value.
        if (std::optional<py::str> text = read_or_log(self, path)) store(self, file.field, *text);
    }
    return py::none();
}

py::object get_base_lib_version(py::object self) {
    // Both versions are looked up before either row goes in, and whatever get_package_version
    // returns is stored unchanged.
    py::object version_of = support::global("get_package_version");
    py::object glibc = version_of("libc6");
    py::object qt = version_of("libqt5gui5");
    store(self, "Glibc", glibc);
    store(self, "Qt", qt);
    return py::none();
}

py::object get_hardware_info(py::object self) {
    // Every value is read before the first row goes in.
    py::object platform = support::global("platform");
    py::object release = platform.attr("release")();
    py::object machine = platform.attr("machine")();
    // platform.architecture() returns a (bits, linkage) pair such as ("64bit", "ELF"); index 0
    // keeps the bit-width text.
    py::object bits = platform.attr("architecture")()[py::int_(0)];
    py::object cpu = support::global("get_cpu_model_name")();
    store(self, "Kernel_Release", release);
    store(self, "Arch", machine);
    store(self, "System_Bit", bits);
    store(self, "Cpu", cpu);
    return py::none();
}

// The steps are called through self's attributes, so an override in a subclass takes their place.
// Rows go in as distribution files, libraries, then hardware, and an exception in one step stops
// the steps after it.
py::object collect_info(py::object self) {
    self.attr("get_morvik_info")();
    self.attr("get_base_lib_version")();
    self.attr("get_hardware_info")();
    return py::none();
}

}  // namespace

void define_sys_info(py::module_ &m) {
    support::ClassBuilder cls(m, "SysInfo", py::make_tuple(m.attr("BaseCollect")));
    cls.attr("name", py::str("收集系统信息"));
    cls.attr("SQL", py::str(tables::kSysInfo.insert()));
    cls.attr("table", tables::kSysInfo.create());
    cls.init_after_base();
    cls.method("get_morvik_info", &get_morvik_info, py::arg("self"));
    cls.method("get_base_lib_version", &get_base_lib_version, py::arg("self"));
    cls.method("get_hardware_info", &get_hardware_info, py::arg("self"));
    cls.method("collect_info", &collect_info, py::arg("self"));
    cls.build();
}

}  // namespace harvest_host
