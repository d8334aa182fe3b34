// The two scans of PythonImportInfo.
//
// The import scan parses every Python file of the checked packages with the
// interpreter's own parser (as Python 3.8 source) and keeps the imported
// names that neither the standard library nor the packages supply; the
// attribute scan resolves those names to files and owning packages on this
// system. Both spread their files over a pool of worker threads; the
// workers hold the GIL only while they call into the interpreter.
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "collectors.hpp"
#include "python_import.hpp"
#include "support/pyops.hpp"
#include "support/support.hpp"

namespace harvest_payload {
namespace python_import {

namespace {

using support::global;
using support::truthy;


// Four threads per processor, at most 32: the work is mostly waiting for
// gio and for child interpreters.
long max_workers() {
    py::object count = global("os").attr("cpu_count")();
    long processors = truthy(count) ? count.cast<long>() : 1;
    return std::min(processors * 4, 32L);
}

// What one task gave: its value, or the error it raised.
struct Outcome {
    py::object value;
    std::exception_ptr error;

    // The value, or the task's error raised again.
    py::object get() const {
        if (error) std::rethrow_exception(error);
        return value;
    }
};

// Runs call(*args) for every argument tuple on `workers` threads of the
// shared pool; a call holds the GIL only while it runs Python, so the
// commands and reads of the others go on meanwhile. Returns when every task
// has ended, with their outcomes in input order.
std::vector<Outcome> run_tasks(long workers, py::object call, const std::vector<py::tuple> &args) {
    std::vector<Outcome> outcomes(args.size());
    support::run_jobs(
        args.size(),
        [&](size_t i) {
            py::gil_scoped_acquire gil;
            try {
                outcomes[i].value = call(*args[i]);
            } catch (...) {
                outcomes[i].error = std::current_exception();
            }
        },
        static_cast<unsigned>(workers));
    return outcomes;
}

// Called while `error` is being handled: one line on standard output for a
// file whose task failed, and the scan goes on; an interruption or an exit
// request travels on.
void report_failure(py::handle file, const py::error_already_set &error) {
    if (!support::is_ordinary(error)) throw;
    py::print(support::format("处理文件 {} 时出错: {}", file, error.value()));
}

// The bytes of a regular file, read without the GIL; false for anything
// that cannot be opened or read, and for FIFOs and devices, which could
// block or never end.
bool read_regular_file(const std::string &path, std::string &data) {
    py::gil_scoped_release unlocked;
    int fd;
    try {
        fd = support::open_regular(path);
    } catch (const support::SystemCallError &) {
        return false;
    }
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return got == 0;
}

// Text mode's universal newlines: "\r\n" and a lone "\r" become "\n". Both
// are single bytes that UTF-8 never uses inside a longer sequence.
void translate_newlines(std::string &data) {
    size_t out = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r') {
            data[out++] = '\n';
            if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
        } else {
            data[out++] = data[i];
        }
    }
    data.resize(out);
}

enum class Parsed { Tree, SyntaxError, Unusable };

// Reads the file as strict UTF-8 text and parses it as a Python 3.8 module.
// An encoding declaration in the file plays no part: the text is UTF-8 or
// it is unusable. A NUL character makes it unusable on every interpreter
// version (newer ones would call it a syntax error).
Parsed parse_file(py::handle file, py::object &tree) {
    std::string path, data;
    try {
        if (!support::fs_path(file, path)) return Parsed::Unusable;
    } catch (py::error_already_set &) {
        return Parsed::Unusable;
    }
    if (!read_regular_file(path, data)) return Parsed::Unusable;
    translate_newlines(data);
    if (data.find('\0') != std::string::npos) return Parsed::Unusable;
    PyObject *text = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
    if (!text) {
        PyErr_Clear();
        return Parsed::Unusable;
    }
    Py_DECREF(text);
    PyCompilerFlags flags{};
    flags.cf_flags = PyCF_ONLY_AST | PyCF_SOURCE_IS_UTF8 | PyCF_IGNORE_COOKIE;
    flags.cf_feature_version = 8;
    py::str filename("<unknown>");
    PyObject *parsed = Py_CompileStringObject(data.c_str(), filename.ptr(), Py_file_input, &flags, -1);
    if (parsed) {
        tree = py::reinterpret_steal<py::object>(parsed);
        return Parsed::Tree;
    }
    bool syntax_error = PyErr_ExceptionMatches(PyExc_SyntaxError);
    PyErr_Clear();
    return syntax_error ? Parsed::SyntaxError : Parsed::Unusable;
}

// The statements of a parsed module in the order ast.walk yields them
// (breadth first, fields in declaration order). Statements sit only in the
// statement lists of other statements, handlers and match cases, never
// inside an expression, so the walk leaves out every expression: most of a
// tree's nodes, and most of the scan's time under the GIL.
std::vector<py::object> statements_breadth_first(py::handle tree) {
    static const char *const kStatementLists[] = {"body", "handlers", "orelse", "finalbody", "cases"};
    std::vector<py::object> order{py::reinterpret_borrow<py::object>(tree)};
    for (size_t next = 0; next < order.size(); ++next) {
        py::object node = order[next];
        for (const char *field : kStatementLists) {
            py::object children = py::getattr(node, field, py::none());
            if (!PyList_Check(children.ptr())) continue;
            for (py::handle child : children) order.push_back(py::reinterpret_borrow<py::object>(child));
        }
    }
    return order;
}

// The recorded names of one parsed file, in breadth-first order, so every
// top-level import comes before any nested one.
py::list import_names(py::handle self, py::handle deb, py::handle tree) {
    py::object ast = global("ast");
    py::object import_node = ast.attr("Import"), from_node = ast.attr("ImportFrom");
    py::list imports;
    for (const py::object &node : statements_breadth_first(tree)) {
        if (py::isinstance(node, import_node)) {
            for (py::handle alias : node.attr("names")) {
                py::object name = alias.attr("name");
                if (!truthy(self.attr("is_stdlib_module_predefined")(name))) imports.append(name);
            }
        } else if (py::isinstance(node, from_node)) {
            // The relative level is not consulted: from .mod import x is
            // taken as from mod import x.
            py::object module = node.attr("module");
            if (!truthy(module) || truthy(self.attr("is_stdlib_module_predefined")(module)) ||
                truthy(self.attr("_is_module_in_deb")(deb, module)))
                continue;
            for (py::handle alias : node.attr("names")) {
                py::object name = alias.attr("name");
                if (name.equal(py::str("*"))) {
                    imports.append(module);
                    continue;
                }
                py::object full = support::format("{}.{}", module, name);
                if (!support::contains(imports, full)) imports.append(full);
            }
        }
    }
    return imports;
}

bool is_syntax_error_answer(py::handle answer) {
    return PyTuple_Check(answer.ptr()) && PyTuple_GET_SIZE(answer.ptr()) == 3 &&
           py::handle(PyTuple_GET_ITEM(answer.ptr(), 0)).equal(py::str("SYNTAX_ERROR"));
}

}  // namespace

py::object process_py_file_import(py::object self, py::object deb, py::object file) {
    if (!truthy(self.attr("find_python_file")(file))) return py::none();
    py::object tree;
    switch (parse_file(file, tree)) {
        case Parsed::Unusable:
            return py::none();
        case Parsed::SyntaxError:
            return py::make_tuple("SYNTAX_ERROR", deb, file);
        case Parsed::Tree:
            break;
    }
    return import_names(self, deb, tree);
}

py::object process_deb_import(py::object self) {
    std::vector<py::tuple> tasks;
    for (py::handle item : self.attr("deb_dict").attr("items")())
        for (py::handle file : item[py::int_(1)]) tasks.push_back(py::make_tuple(item[py::int_(0)], file));

    std::vector<std::string> paths;
    for (const py::tuple &task : tasks)
        if (PyUnicode_Check(task[1].ptr())) paths.push_back(support::to_fs(task[1]));
    ask_gio_ahead(paths);

    py::dict all_results;
    py::list syntax_error_batch;
    std::vector<Outcome> outcomes;
    {
        ScanSnapshot snapshot(self);
        outcomes = run_tasks(max_workers(), self.attr("process_py_file_import"), tasks);
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
        py::object deb = tasks[i][0], file = tasks[i][1];
        try {
            py::object answer = outcomes[i].get();
            if (answer.is_none()) continue;
            if (is_syntax_error_answer(answer)) {
                syntax_error_batch.append(py::make_tuple(answer[py::int_(1)], answer[py::int_(2)], "", "-1"));
                continue;
            }
            all_results.attr("setdefault")(deb, py::dict())[file] = answer;
        } catch (py::error_already_set &error) {
            report_failure(file, error);
        }
    }
    if (syntax_error_batch.size() > 0)
        self.attr("database").attr("insert_batch")(kPythonImportInfo.insert(), syntax_error_batch);
    return all_results;
}

py::str process_py_attr(py::object self, py::object deb, py::object /*pyfile*/, py::object py_import) {
    py::object database = self.attr("database");
    py::list lines;
    for (py::handle name : py_import) {
        py::object path;
        if (support::contains(name, ".")) {
            // GObject bindings resolve through typelibs, not Python files.
            if (support::startswith(name, "gi.")) continue;
            if (truthy(self.attr("get_python_c_is_module_res")(name))) {
                path = self.attr("get_python_c_import_get_file_res")(name);
            } else {
                py::list parts = name.attr("rsplit")(".", 1);
                path = self.attr("get_python_c_importfrom_get_file_res")(parts[0], parts[1]);
            }
        } else {
            path = self.attr("get_python_c_import_get_file_res")(name);
        }
        if (!truthy(path)) continue;
        py::object owner = self.attr("dpkg_S_file")(path);
        if (owner.equal(deb)) continue;
        py::str stripped = support::strip(path);
        lines.append(support::format("{}|{}\n", stripped, owner));
        py::object attributes = self.attr("get_pyfile_attributes")(stripped);
        py::object attr_text = truthy(attributes) ? py::str("\n").attr("join")(attributes) : py::str("");
        database.attr("insert")(kPythonAttrInfo.insert(), py::make_tuple(path, attr_text));
    }
    return py::str("").attr("join")(lines);
}

void process_deb_attr(py::object self, py::object all_result) {
    std::vector<py::tuple> tasks;
    for (py::handle package : all_result.attr("items")())
        for (py::handle item : package[py::int_(1)].attr("items")())
            tasks.push_back(py::make_tuple(package[py::int_(0)], item[py::int_(0)], item[py::int_(1)]));

    std::vector<Outcome> outcomes = run_tasks(max_workers(), self.attr("process_py_attr"), tasks);
    for (size_t i = 0; i < tasks.size(); ++i) {
        py::object file = tasks[i][1];
        try {
            py::object text = outcomes[i].get();
            self.attr("database").attr("insert")(kPythonImportInfo.insert(), py::make_tuple(tasks[i][0], file, text, ""));
        } catch (py::error_already_set &error) {
            report_failure(file, error);
        }
    }
}

}  // namespace python_import
}  // namespace harvest_payload
