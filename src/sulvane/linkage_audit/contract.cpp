// The comparer contract shared by every class of the module.
#include "comparers.hpp"

#include <system_error>

#include "common/elf_reader.hpp"

namespace linkage_audit {

support::ClassBuilder comparer_class(py::module_ &m, const char *class_name, const char *name,
                                     const char *description) {
    support::ClassBuilder cls(m, class_name, py::make_tuple(m.attr("BaseCompare")));
    cls.attr("name", py::str(name)).attr("description", py::str(description)).attr("status", py::list());
    return cls;
}

py::object label(py::handle self, py::handle deb) {
    py::object display = self.attr("safe_deb_name")(deb);
    py::str suffix = support::format(" ( {} )", deb);
    PyObject *joined = PyNumber_Add(display.ptr(), suffix.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

void append_finding(py::handle self, py::handle deb, py::handle risk, py::handle detail) {
    self.attr("status").attr("append")(py::make_tuple(label(self, deb), risk, detail));
}

void mark(py::handle self, const char *line, py::handle deb, const char *set_name, py::handle value) {
    self.attr("log").attr("info")(support::format(line, deb));
    self.attr(set_name).attr("add")(value);
}

void log_ordinary_errors(py::handle self, const std::function<void()> &work) {
    try {
        work();
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        self.attr("log").attr("error")(support::format("{}", error.value()));
    }
}

py::set weak_references(py::handle file) {
    py::set weak;
    std::string path = support::to_fs(file);
    std::vector<std::string> names;
    {
        py::gil_scoped_release unlocked;
        try {
            names = elf::Image(path).symbols().weak;
        } catch (const std::system_error &) {
        }
    }
    for (const std::string &name : names) {
        PyObject *text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "backslashreplace");
        if (!text) throw py::error_already_set();
        weak.add(py::reinterpret_steal<py::object>(text));
    }
    return weak;
}

}  // namespace linkage_audit
