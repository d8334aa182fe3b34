// Run-time dependencies that a package's relations do not state: the units
// its systemd services require strongly, and the controlled D-Bus names its
// ELF files hold.
#include "prereq_inspect.hpp"

#include "common/dbus_names.hpp"
#include "common/service_units.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

namespace {

using support::global;

// Unit files are read only when they are regular files; another kind, one
// that is missing, cannot be read or decoded, is noted and passed over.
py::object unit_lines(const py::object &service_file) {
    try {
        return support::with_file(support::open_regular_file(service_file),
                                  [](py::object file) { return file.attr("readlines")(); });
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError) && !error.matches(PyExc_UnicodeDecodeError)) throw;
        console_line(support::format("{} 无法读取，已跳过: {}", service_file, error.value()));
        return py::none();
    }
}

}  // namespace

py::object parse_service_field(py::object service_file) {
    py::object lines = unit_lines(service_file);
    if (lines.is_none()) return py::none();
    py::list service_depend = service_units::hard_dependencies(
        lines, service_units::ValueEnd::NextEquals, [&](py::handle key) {
            console_line(support::format("{} 中缺少 '=' 的依赖行已跳过: {}", service_file, key));
        });
    if (service_depend.empty()) return py::none();
    return std::move(service_depend);
}

py::dict systemd_service_depend_check(py::object pkg_file_list) {
    require_type(pkg_file_list, &PyList_Type, "pkg_file_list");
    py::dict service_file_depend_dict;
    for (py::handle path : pkg_file_list) {
        if (!service_units::is_service_path(path)) continue;
        py::object depends = global("parse_service_field")(path);
        if (!depends.is_none() && !service_file_depend_dict.contains(path)) service_file_depend_dict[path] = depends;
    }
    return service_file_depend_dict;
}

py::object dbus_under_control(py::object elf_file) {
    // The file's printable strings, read natively: a missing or unreadable
    // file, or one that is not a regular file, holds none.
    py::set names;
    std::string path;
    if (support::fs_path(elf_file, path))
        for (const std::string &name : dbus_names::in_file(path)) names.add(py::str(name));
    py::set found = names.attr("__and__")(global("dbus_list_set"));
    if (found.empty()) return py::none();
    return std::move(found);
}

}  // namespace prereq_inspect
