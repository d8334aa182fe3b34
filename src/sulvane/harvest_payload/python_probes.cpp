// The probes PythonImportInfo asks the running system with: a child
// interpreter says where a module or an imported name is defined, whether a
// dotted name is a module and which public names a module has; dpkg says
// which package owns a file.
//
// Names and paths come from package files, so no probe goes through a
// shell: the interpreter gets its one-line program as an argument and a name
// that is not a dotted identifier is never put into it (such a name cannot
// be imported anyway). A probe that hangs is stopped after 30 seconds,
// logged, and reads as a probe that printed nothing.
#include <string>
#include <utility>
#include <vector>

#include "python_import.hpp"
#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/process.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace harvest_payload {
namespace python_import {

namespace {

using support::global;

constexpr double kProbeSeconds = 30;

// What the probe wrote to standard output; a program that cannot be started
// prints nothing, as it would through a shell.
py::str probe(py::handle self, std::vector<std::string> args) {
    support::Command command = support::argv(args);
    command.err = support::Stream::Discard;
    command.timeout = kProbeSeconds;
    try {
        return support::from_fs(support::run(command).out);
    } catch (py::error_already_set &error) {
        if (error.matches(global("subprocess").attr("TimeoutExpired"))) {
            self.attr("log").attr("error")(
                support::format("探测命令 {} 秒未结束，已终止: {}", static_cast<int>(kProbeSeconds),
                                support::from_fs(support::shell_join(args))));
            return py::str("");
        }
        if (error.matches(PyExc_OSError)) return py::str("");
        throw;
    }
}

// True for names like a.b_c: what an import statement can name.
bool is_dotted_identifier(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    for (py::handle part : support::split(name, ".")) {
        int answer = PyUnicode_IsIdentifier(part.ptr());
        if (answer < 0) throw py::error_already_set();
        if (answer == 0) return false;
    }
    return true;
}

// Runs `program` (a format text over the given names) in a child "python3
// -c"; names that no import statement could hold give the empty output of a
// failed import without a child.
template <typename... Names>
py::str python_c(py::handle self, const char *program, const Names &...names) {
    for (py::handle name : {py::handle(names)...})
        if (!is_dotted_identifier(name)) return py::str("");
    py::str text = support::format(program, names...);
    return probe(self, {"python3", "-c", text.cast<std::string>()});
}

}  // namespace

py::str get_python_c_importfrom_get_file_res(py::object self, py::object module_str, py::object attr_str) {
    return python_c(self, "import inspect;from {0} import {1};print(inspect.getfile({1}))", module_str, attr_str);
}

py::str get_python_c_import_get_file_res(py::object self, py::object module_str) {
    return python_c(self, "import inspect, {0};print(inspect.getfile({0}))", module_str);
}

bool get_python_c_is_module_res(py::object self, py::object module_str) {
    py::str answer = python_c(self, "import inspect, {0};print(inspect.ismodule({0}))", module_str);
    return support::strip(answer).equal(py::str("True"));
}

// The text before the first colon of dpkg's answer: the owner of a
// "package: path" line, or the empty text when nothing owns the path. The
// probe hands over what the interpreter printed, line end included, which a
// shell would have dropped too.
py::str dpkg_S_file(py::object self, py::object path) {
    py::str operand = support::strip(path);
    if (PyUnicode_GetLength(operand.ptr()) == 0) return py::str("");
    py::str answer = probe(self, {"dpkg", "-S", "--", support::dpkg::literal_pattern(support::to_fs(operand))});
    return support::dpkg::owner_without_arch(answer);
}

// The module's public names; the child hands them over as a JSON array.
py::list get_python_c_dir_res(py::object self, py::object module_str) {
    py::str output = python_c(self, "import json, {0};print(json.dumps(dir({0})))", module_str);
    py::object names;
    try {
        names = global("json").attr("loads")(output);
        if (!PyList_Check(names.ptr())) support::raise(PyExc_ValueError, "not a JSON array of names");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        self.attr("log").attr("error")(
            support::format("get_python_c_dir_res 解析失败 module={}: {}", module_str, py::str(error.value())));
        return py::list();
    }
    py::list public_names;
    for (py::handle name : names)
        if (!support::startswith(name, "_")) public_names.append(name);
    return public_names;
}

}  // namespace python_import
}  // namespace harvest_payload
