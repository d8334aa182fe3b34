// Run-time dependencies that a package's relations do not state: the units
// its systemd services require strongly, and the controlled D-Bus names its
// ELF files hold.
#include <system_error>

#include "common/elf_reader.hpp"
#include "prereq_inspect.hpp"
#include "support/files.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

namespace {

using support::global;

bool letters(const std::string &text, size_t begin, size_t end) {
    if (begin >= end) return false;
    for (size_t i = begin; i < end; ++i)
        if (!((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) return false;
    return true;
}

// A whole string of the file that reads like a system bus name: "org." or
// "com." and at least two more dot-separated runs of ASCII letters.
bool bus_name_like(const std::string &text) {
    if (text.rfind("org.", 0) != 0 && text.rfind("com.", 0) != 0) return false;
    size_t begin = 4, runs = 0;
    for (;;) {
        size_t dot = text.find('.', begin);
        size_t end = dot == std::string::npos ? text.size() : dot;
        if (!letters(text, begin, end)) return false;
        ++runs;
        if (dot == std::string::npos) return runs >= 2;
        begin = dot + 1;
    }
}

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
    py::set service_depend;
    for (py::handle line : lines) {
        py::str key = support::strip(line);
        if (!support::startswith(key, "Requires") && !support::startswith(key, "Requisite") &&
            !support::startswith(key, "BindsTo"))
            continue;
        py::list pieces = support::split(line, "=");
        if (pieces.size() < 2) {
            console_line(support::format("{} 中缺少 '=' 的依赖行已跳过: {}", service_file, key));
            continue;
        }
        for (py::handle word : support::split(pieces[1])) service_depend.add(word);
    }
    if (service_depend.empty()) return py::none();
    return py::list(service_depend);
}

py::dict systemd_service_depend_check(py::object pkg_file_list) {
    require_type(pkg_file_list, &PyList_Type, "pkg_file_list");
    py::dict service_file_depend_dict;
    for (py::handle path : pkg_file_list) {
        if (!support::startswith(path, "/lib/systemd/system") || !support::endswith(path, ".service")) continue;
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
    if (support::fs_path(elf_file, path)) {
        try {
            for (const std::string &text : elf::Image(path).strings())
                if (bus_name_like(text)) names.add(py::str(text));
        } catch (const std::system_error &) {
        }
    }
    py::set found = names.attr("__and__")(global("dbus_list_set"));
    if (found.empty()) return py::none();
    return std::move(found);
}

}  // namespace prereq_inspect
