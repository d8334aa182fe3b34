// The ELF helpers of the stand-in bases, on the shared native reader.
//
// Collectors ask the same questions of the same libraries over and over
// (every program of every package names libc), so answers stay in one
// process-wide cache, the check context's, until the file changes.
#include "standins/helpers.hpp"

#include "common/check_context.hpp"
#include "common/elf_names.hpp"
#include "common/elf_reader.hpp"
#include "common/ldd.hpp"
#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/text.hpp"

namespace standins {

namespace {

namespace py = pybind11;

using elf::name_text;

py::list name_list(const std::vector<std::string> &names) {
    py::list result(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) PyList_SET_ITEM(result.ptr(), i, name_text(names[i]).release().ptr());
    return result;
}

// A question to the check context's ELF cache, asked without the GIL.
template <typename Ask>
auto ask(py::handle path, Ask question) {
    std::string fs_path = support::to_fs(path);
    std::shared_ptr<check_context::Context> context = check_context::current();
    py::gil_scoped_release unlocked;
    return question(context->elf_cache(), fs_path);
}

// One symbol per line, without a line break after the last, so callers can
// append their own separator.
py::str provided(py::object, py::object path) {
    return name_text(ask(path, [](elf::Cache &cache, const std::string &p) { return cache.symbol_texts(p); })->defined);
}

py::str required(py::object, py::object path) {
    return name_text(ask(path, [](elf::Cache &cache, const std::string &p) { return cache.symbol_texts(p); })->undefined);
}

py::list needed(py::object, py::object path) {
    return name_list(ask(path, [](elf::Cache &cache, const std::string &p) { return cache.dynamic(p); })->needed);
}

py::str so_name(py::object, py::object path) {
    auto dynamic = ask(path, [](elf::Cache &cache, const std::string &p) { return cache.dynamic(p); });
    if (dynamic->soname && !dynamic->soname->empty()) return name_text(*dynamic->soname);
    return support::from_fs(ldd::base_name(support::to_fs(path)));
}

py::str file_type(py::object, py::object path) {
    return py::str(elf::kind_word(ask(path, [](elf::Cache &cache, const std::string &p) { return cache.kind(p); })));
}

bool is_elf(py::object, py::object path) {
    try {
        return ask(path, [](elf::Cache &cache, const std::string &p) { return cache.is_elf(p); });
    } catch (const std::system_error &error) {
        support::raise_os_error(error.code().value(), support::to_fs(path));
    }
}

// The file's printable strings, read on first use.
py::object strings(py::object, py::object path) { return support::global("PrintableStrings")(path); }

py::list all_strings(py::object self) {
    py::object known = self.attr("_strings");
    if (known.is_none()) {
        known = name_list(*ask(self.attr("_path"), [](elf::Cache &cache, const std::string &p) { return cache.strings(p); }));
        self.attr("_strings") = known;
    }
    return known;
}

py::object equal_strings(py::object self, py::object other) {
    py::object sequence = py::module_::import("collections.abc").attr("Sequence");
    if (PyUnicode_Check(other.ptr()) || !py::isinstance(other, sequence)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(all_strings(self).equal(py::list(other)));
}

// The libraries the file links against directly, as the dynamic linker
// finds them from the file's folder, leaving out those the package ships
// itself and those it cannot find. A walk that had ldd run ahead for its
// files finds the answer ready.
py::list elf_depends(py::object self, py::object path, py::object package_names) {
    py::list result;
    py::object resolved = ldd::resolve(self, path, py::none());
    if (resolved.is_none()) return result;
    py::set shipped(package_names);
    for (py::handle entry : resolved) {
        std::string text = support::to_fs(entry);
        if (text.find("not found") != std::string::npos) continue;
        if (!shipped.contains(support::from_fs(ldd::base_name(text)))) result.append(entry);
    }
    return result;
}

}  // namespace

void define_printable_strings(py::module_ &m) {
    support::ClassBuilder cls(m, "PrintableStrings", py::make_tuple(py::module_::import("collections.abc").attr("Sequence")),
                              "The printable strings of a file (runs of at least four characters), a sequence\n"
                              "read on first use; library_strings() gives those that can name a library\n"
                              "without making the others, millions in a large program.");
    cls.method(
        "__init__",
        [](py::object self, py::object path) {
            self.attr("_path") = path;
            self.attr("_strings") = py::none();
        },
        py::arg("self"), py::arg("path"));
    cls.method("__len__", [](py::object self) { return py::len(all_strings(self)); }, py::arg("self"));
    cls.method(
        "__getitem__", [](py::object self, py::object index) { return all_strings(self)[index]; }, py::arg("self"),
        py::arg("index"));
    cls.method("__iter__", [](py::object self) { return py::iter(all_strings(self)); }, py::arg("self"));
    cls.method("__eq__", &equal_strings, py::arg("self"), py::arg("other"));
    cls.attr("__hash__", py::none());
    cls.method("__repr__", [](py::object self) { return py::repr(all_strings(self)); }, py::arg("self"));
    cls.method(
        "library_strings",
        [](py::object self) {
            return name_list(
                *ask(self.attr("_path"), [](elf::Cache &cache, const std::string &p) { return cache.library_strings(p); }));
        },
        py::arg("self"), py::doc("The strings that hold \".so\", in file order."));
    cls.build();
}

void add_elf_helpers(support::ClassBuilder &cls) {
    cls.method("get_nm_provide_res", &provided, py::arg("self"), py::arg("path"),
               py::doc("Defined dynamic symbols, one per line, as name or name@VERSION."));
    cls.method("get_nm_require_res", &required, py::arg("self"), py::arg("path"),
               py::doc("Undefined dynamic symbols, one per line, as name or name@VERSION."));
    cls.method("get_objdump_res", &needed, py::arg("self"), py::arg("elf_file"),
               py::doc("The NEEDED library names, in file order."));
    cls.method("get_so_name", &so_name, py::arg("self"), py::arg("lib_path"),
               py::doc("The SONAME, else the base name of the path."));
    cls.method("parse_elf_file_type_new", &file_type, py::arg("self"), py::arg("file"),
               py::doc("\"lib\", \"exe\" or \"\"."));
    cls.method("parse_file_type", &file_type, py::arg("self"), py::arg("file"), py::doc("\"lib\", \"exe\" or \"\"."));
    cls.method("is_elf", &is_elf, py::arg("self"), py::arg("path"));
    cls.method("get_elf_depends", &elf_depends, py::arg("self"), py::arg("file"), py::arg("deb_file_name_list"),
               py::doc("First-level libraries of the file that the package does not ship."));
    cls.method("get_strings_res", &strings, py::arg("self"), py::arg("file"),
               py::doc("Printable strings of at least four characters."));
}

}  // namespace standins
