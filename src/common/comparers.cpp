// The comparer contract shared by the comparer modules.
#include "common/comparers.hpp"

#include "support/classes.hpp"
#include "support/text.hpp"

namespace comparers {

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

}  // namespace comparers
