// The libraries a package's programs and libraries need at run time: what
// each ELF file names and ldd resolves, which undeclared installed package
// owns it, and which package would provide a library this system lacks.
#include <system_error>

#include "common/elf_reader.hpp"
#include "common/ldd.hpp"
#include "package_check.hpp"
#include "prereq_inspect.hpp"
#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

namespace {

using support::contains;
using support::global;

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

FileDepends file_depends(py::object file, py::object deb_file_name_list) {
    FileDepends depends;
    const std::string path = support::to_fs(file), cwd = ldd::dirname(path);
    const ldd::Answer done = ldd::answer_for(path, cwd);
    py::object needed = global("get_objdump_res")(file);
    if (done.status != 0) {
        console_line(support::format("查询{}链接库名失败,请检查手动核对", file));
        return depends;
    }
    for (const ldd::Line &line : ldd::read_lines(ldd::output_text(done.out))) {
        // Not a missing library: a library of this system too old for the
        // file. Said as that, never listed as a library to install.
        if (line.missing_version) {
            depends.missing_versions.push_back(*line.missing_version);
            continue;
        }
        if (line.not_found) {
            depends.not_found.append(support::split(line.text)[0]);
            continue;
        }
        // Only "name => path (0x...)" lines name a library the file links
        // against; the path runs from the arrow to the load address.
        if (!line.arrow || !line.load_address) continue;
        py::object lib_name = support::split(line.text)[0];
        if (!contains(needed, lib_name) || contains(deb_file_name_list, lib_name)) continue;
        if (line.path) depends.found.append(support::from_fs(ldd::located(*line.path, cwd)));
    }
    return depends;
}

void say_missing_version(const ldd::MissingVersion &missing) {
    console_line(support::format("{} 需要的符号版本 {} 在本系统的 {} 中不存在", support::from_fs(missing.file),
                                 support::from_fs(missing.version), support::from_fs(missing.library)));
}

py::tuple get_elf_depends(py::object file, py::object deb_file_name_list) {
    FileDepends depends = file_depends(file, deb_file_name_list);
    for (const ldd::MissingVersion &missing : depends.missing_versions) say_missing_version(missing);
    return py::make_tuple(depends.found, depends.not_found);
}

py::object dpkg_S_file(py::object so_name, py::object deb_depends_name) {
    return support::dpkg::library_owner(so_name, deb_depends_name);
}

py::tuple get_deb_elf_depend(py::object deb_depend_list, py::object deb_file_list) {
    require_type(deb_depend_list, &PyList_Type, "deb_depend_list");
    // The files are taken as installed: their paths are where they will be.
    std::vector<std::string> files;
    for (py::handle file : deb_file_list) files.push_back(support::to_fs(file));
    PackageCheck check(PackageReach("", files, files),
                       declared_names(deb_depend_list.is_none() ? py::list() : deb_depend_list));
    py::tuple results = check.collect(deb_depend_list, deb_file_list);
    if (check.providers_unknown()) console_line(*check.providers_unknown());
    return results;
}

}  // namespace prereq_inspect
