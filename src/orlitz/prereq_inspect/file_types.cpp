// What a file is: a library or a program (the ELF collection's selection)
// by its ELF header, or a Python source file by the content type GIO
// reports for it, whose imports are then read from its syntax tree.
#include "prereq_inspect.hpp"

#include <system_error>

#include "common/content_types.hpp"
#include "common/elf_reader.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

using support::global;

namespace {

// lines[-n], with the interpreter's IndexError when there are fewer lines.
py::object line_from_end(const py::list &lines, int n) { return lines.attr("__getitem__")(-n); }

}  // namespace

// Only an ELF file is a library or a program to ldd, whatever its name
// suggests; the content-type guess goes by the name first, which calls a
// program named like a data file (/usr/bin/install) no program and a linker
// script named libc.so a library. So the file's own header decides, and a
// file that is missing, unreadable or no regular file is neither.
py::object parse_file_type(py::object file) {
    std::string path;
    if (!support::fs_path(file, path)) return py::none();
    elf::Kind kind = elf::Kind::NotElf;
    try {
        py::gil_scoped_release unlocked;
        kind = elf::Image(path).kind();
    } catch (const std::system_error &) {
    }
    const std::string word = elf::kind_word(kind);
    return word.empty() ? py::object(py::none()) : py::object(py::str(word));
}

py::object find_python_file(py::object file) {
    std::optional<py::list> lines = content_types::gio_info(support::to_fs(file), "standard::content-type");
    if (!lines) return py::none();
    if (content_types::is_python(content_types::subtype(line_from_end(*lines, 1)))) return py::bool_(true);
    return py::none();
}

py::dict extract_imports(py::object file_path_list) {
    py::object ast = global("ast");
    py::object import_node = ast.attr("Import"), import_from_node = ast.attr("ImportFrom");
    py::dict imports;
    for (py::handle file : file_path_list) {
        if (!support::truthy(global("find_python_file")(file))) continue;
        py::object tree = ast.attr("parse")(support::read_text(file, "utf-8"));
        py::list file_imports;
        for (py::handle node : ast.attr("walk")(tree)) {
            if (py::isinstance(node, import_node)) {
                for (py::handle alias : node.attr("names")) file_imports.append(alias.attr("name"));
            } else if (py::isinstance(node, import_from_node)) {
                for (py::handle alias : node.attr("names"))
                    file_imports.append(support::format("{}.{}", node.attr("module"), alias.attr("name")));
            }
        }
        if (!file_imports.empty() && !imports.contains(file)) imports[file] = file_imports;
    }
    return imports;
}

}  // namespace prereq_inspect
