// The libraries a package's programs and libraries need at run time: what
// each ELF file names and ldd resolves, which undeclared installed package
// owns it, and which package would provide a library this system lacks.
#include <system_error>

#include "common/elf_reader.hpp"
#include "common/ldd.hpp"
#include "prereq_inspect.hpp"
#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/files.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

namespace {

using support::contains;
using support::global;

// The value list of `key` in an insertion-ordered mapping, created empty.
py::list list_of(py::dict &mapping, py::handle key) {
    if (!mapping.contains(key)) mapping[key] = py::list();
    return mapping[key];
}

}  // namespace

py::list get_objdump_res(py::object elf_file) {
    // Read from the file itself: no shell, nothing for a path to change, and
    // a file that is missing or no ELF file needs nothing.
    py::list names;
    std::string path;
    if (!support::fs_path(elf_file, path)) return names;
    try {
        elf::Image image(path);
        for (const std::string &name : image.dynamic().needed) names.append(support::strip(support::from_fs(name)));
    } catch (const std::system_error &) {
    }
    return names;
}

py::object get_so_name(py::object lib_path) {
    py::object so_name = py::str("");
    support::with_file(support::open_regular_file(lib_path, "rb"), [&](py::object file) {
        py::object dynamic = global("ELFFile")(file).attr("get_section_by_name")(".dynamic");
        if (dynamic.is_none()) return py::none();
        for (py::handle tag : dynamic.attr("iter_tags")())
            if (py::str("DT_SONAME").equal(tag.attr("entry").attr("d_tag"))) so_name = tag.attr("soname");
        return py::none();
    });
    return support::truthy(so_name) ? so_name : support::basename(lib_path);
}

py::tuple get_elf_depends(py::object file, py::object deb_file_name_list) {
    py::list depend_lib, depend_notfound_lib;
    const std::string cwd = ldd::dirname(support::to_fs(file));
    support::Completed done = run_tool({"ldd", "--", support::to_fs(file)}, cwd);
    py::object needed = global("get_objdump_res")(file);
    if (done.returncode != 0) {
        console_line(support::format("查询{}链接库名失败,请检查手动核对", file));
        return py::make_tuple(depend_lib, depend_notfound_lib);
    }
    for (const ldd::Line &line : ldd::read_lines(ldd::output_text(done.out))) {
        // Not a missing library: a library of this system too old for the
        // file. Said as that, never listed as a library to install.
        if (line.missing_version) {
            const ldd::MissingVersion &missing = *line.missing_version;
            console_line(support::format("{} 需要的符号版本 {} 在本系统的 {} 中不存在",
                                         support::from_fs(missing.file), support::from_fs(missing.version),
                                         support::from_fs(missing.library)));
            continue;
        }
        if (line.not_found) {
            depend_notfound_lib.append(support::split(line.text)[0]);
            continue;
        }
        // Only "name => path (0x...)" lines name a library the file links
        // against; the path runs from the arrow to the load address.
        if (!line.arrow || !line.load_address) continue;
        py::object lib_name = support::split(line.text)[0];
        if (!contains(needed, lib_name) || contains(deb_file_name_list, lib_name)) continue;
        if (line.path) depend_lib.append(support::from_fs(ldd::located(*line.path, cwd)));
    }
    return py::make_tuple(depend_lib, depend_notfound_lib);
}

py::object dpkg_S_file(py::object so_name, py::object deb_depends_name) {
    return support::dpkg::library_owner(so_name, deb_depends_name);
}

py::object apt_file_search(py::object so_name, py::object deb_depends_name) {
    support::Completed done = run_tool({"apt-file", "search", "--", support::to_fs(so_name)});
    if (done.returncode == 0) {
        // The search matches substrings; the provider is the package of the
        // first file whose name is the library's name itself.
        for (py::handle line : support::splitlines(support::from_fs(done.out))) {
            py::list fields = support::split(line, ":", 1);
            if (fields.size() < 2 || !support::basename(support::strip(fields[1])).equal(so_name)) continue;
            if (contains(deb_depends_name, fields[0])) return py::none();
            return fields[0];
        }
    }
    console_line(support::format(" 查询{}对应包名失败,请检查apt-file状态或者手动核对", so_name));
    return so_name;
}

py::tuple get_deb_elf_depend(py::object deb_depend_list, py::object deb_file_list) {
    require_type(deb_depend_list, &PyList_Type, "deb_depend_list");
    py::list uniq_so_depends, deb_depends_only_name;
    py::dict missing_depend_dict, apt_file_depend_dict, deb_dbus, depends_dbus;
    py::dict dbus_control_dict;
    dbus_control_dict["deb"] = deb_dbus;
    dbus_control_dict["depends"] = depends_dbus;
    for (py::handle file : deb_file_list) deb_depends_only_name.append(support::basename(file));

    // A finding is stored under its path once; the first one stays.
    auto record_dbus = [](py::dict &findings, py::handle path) {
        py::object found = global("dbus_under_control")(path);
        if (!found.is_none() && !findings.contains(path)) findings[path] = found;
    };

    for (py::handle file : deb_file_list) {
        py::object file_type = global("parse_file_type")(file);
        if (!py::str("lib").equal(file_type) && !py::str("exe").equal(file_type)) continue;
        console_line(support::format("检查包内{}依赖...", file));
        record_dbus(deb_dbus, file);
        py::tuple depends = global("get_elf_depends")(file, deb_depends_only_name);
        py::object found = depends[0], not_found = depends[1];
        if (!support::truthy(found)) continue;
        for (py::handle lib : found) {
            record_dbus(depends_dbus, lib);
            if (contains(uniq_so_depends, lib)) continue;
            uniq_so_depends.append(lib);
            py::object owner = global("dpkg_S_file")(lib, deb_depend_list);
            if (!owner.is_none()) list_of(missing_depend_dict, owner).append(lib);
        }
        for (py::handle name : not_found) {
            if (contains(uniq_so_depends, name)) continue;
            uniq_so_depends.append(name);
            py::object provider = global("apt_file_search")(name, deb_depend_list);
            if (!provider.is_none()) list_of(apt_file_depend_dict, provider).append(name);
        }
    }
    return py::make_tuple(missing_depend_dict, dbus_control_dict, apt_file_depend_dict);
}

}  // namespace prereq_inspect
