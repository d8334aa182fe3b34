// What a file is, by the content types GIO reports for it: a library or a
// program (the ELF collection's selection) or a Python source file, whose
// imports are then read from its syntax tree.
#include "prereq_inspect.hpp"

#include "common/content_types.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

using support::global;

namespace {

// lines[-n], with the interpreter's IndexError when there are fewer lines.
py::object line_from_end(const py::list &lines, int n) { return lines.attr("__getitem__")(-n); }

}  // namespace

// The lines are taken by their place from the end: gio prints the
// attributes asked for last, in the order asked.
py::object parse_file_type(py::object file) {
    std::optional<py::list> lines =
        content_types::gio_info(support::to_fs(file), "standard::content-type,standard::fast-content-type");
    if (!lines) return py::none();
    const std::string content = content_types::subtype(line_from_end(*lines, 2)),
                      fast = content_types::subtype(line_from_end(*lines, 1));
    // This platform's GIO names a shared library x-sharedlib for both types.
    if ((content == "x-shared-library" && fast == "x-shared-library") ||
        (content == "x-sharedlib" && fast == "x-sharedlib"))
        return py::str("lib");
    if ((content == "x-sharedlib" || content == "x-executable") && fast == "octet-stream") return py::str("exe");
    return py::none();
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
