// What a file is, by the content types GIO reports for it: a library or a
// program (the ELF collection's selection) or a Python source file, whose
// imports are then read from its syntax tree.
#include "prereq_inspect.hpp"

#include "support/commands.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

namespace {

using support::global;

// The lines `gio info` prints for the attributes asked, or None when it
// fails. The path is an argument of its own, so no character in it reaches
// a shell; the output names the file, so it reads as paths do, and a name
// that is not UTF-8 is checked like any other.
py::object gio_lines(py::handle file, const char *attributes) {
    support::Completed done = run_tool({"gio", "info", "-a", attributes, "--", support::to_fs(file)});
    if (done.returncode != 0) return py::none();
    return support::splitlines(support::from_fs(done.out));
}

// "standard::content-type: application/x-sharedlib" -> "x-sharedlib".
std::string subtype(py::handle lines, int index) {
    py::list pieces = support::split(support::strip(lines.attr("__getitem__")(index)), "/");
    return py::str(pieces[pieces.size() - 1]).cast<std::string>();
}

}  // namespace

py::object parse_file_type(py::object file) {
    py::object lines = gio_lines(file, "standard::content-type,standard::fast-content-type");
    if (lines.is_none()) return py::none();
    const std::string content = subtype(lines, -2), fast = subtype(lines, -1);
    // This platform's GIO names a shared library x-sharedlib for both types.
    if ((content == "x-shared-library" && fast == "x-shared-library") ||
        (content == "x-sharedlib" && fast == "x-sharedlib"))
        return py::str("lib");
    if ((content == "x-sharedlib" || content == "x-executable") && fast == "octet-stream") return py::str("exe");
    return py::none();
}

py::object find_python_file(py::object file) {
    py::object lines = gio_lines(file, "standard::content-type");
    if (lines.is_none()) return py::none();
    const std::string type = subtype(lines, -1);
    if (type == "x-python3" || type == "x-python") return py::bool_(true);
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
