// Coloured console output and the helpers every piece of the module shares.
#include "prereq_inspect.hpp"

#include "support/commands.hpp"
#include "support/module.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

namespace {

void styled_line(py::handle text, const char *colour) {
    py::object click = support::global("click");
    click.attr("echo")(click.attr("style")(text, py::arg("fg") = colour, py::arg("bold") = true));
}

}  // namespace

void red_print(py::object output_text) { styled_line(output_text, "red"); }
void blue_print(py::object output_text) { styled_line(output_text, "blue"); }
void green_print(py::object output_text) { styled_line(output_text, "green"); }

// The lines name package files, whose names may hold anything: a newline
// or a terminal's escape sequence is shown escaped, never acted on.
void console_line(py::handle text) { py::print(support::printable(text)); }

void require_type(py::handle value, PyTypeObject *type, const char *parameter) {
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return;
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", parameter,
                 type->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

bool own_function(const char *name) {
    py::object function = support::global(name);
    py::object own_module = support::current_module().attr("__name__");
    return PyCFunction_Check(function.ptr()) && own_module.equal(py::getattr(function, "__module__", py::none()));
}

support::Completed run_tool(std::initializer_list<std::string> args, const std::string &cwd) {
    support::Command command = support::argv(std::vector<std::string>(args));
    command.cwd = cwd;
    return support::run(command);
}

}  // namespace prereq_inspect
