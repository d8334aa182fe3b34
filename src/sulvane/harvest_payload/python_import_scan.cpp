// The two scans of PythonImportInfo.
//
// The import scan parses every Python file of the checked packages with the
// interpreter's own parser (as Python 3.8 source) and keeps the imported
// names that neither the standard library nor the packages supply; the
// attribute scan resolves those names to files and owning packages on this
// system. Both spread their files over a pool of worker threads; the
// workers hold the GIL only while they call into the interpreter. The import
// scan's parsing runs ahead in child interpreters, one per core.
#include <exception>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/eval.h>

#include "common/tables.hpp"
#include "harvest_payload.hpp"
#include "python_import.hpp"
#include "support/commands.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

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

// Reads and parses one file; the same program runs in this interpreter for
// a single file and in child interpreters for a whole scan, where parsing
// under one GIL was most of the scan's time. The file must be strict UTF-8
// text ("\r\n" and a lone "\r" read as "\n"; an encoding declaration plays
// no part) and parse as a Python 3.8 module. A NUL character makes it
// unusable on every interpreter version (newer ones would call it a syntax
// error); FIFOs and devices are not read, as they could block or never end.
//
// scan(path) gives None for an unusable file, "S" for a syntax error, or the
// import statements in the order ast.walk meets them (breadth first, so
// every top-level import comes before any nested one): ["i", [names]] and
// ["f", module or None, [names]]. Statements sit only in the statement lists
// of other statements, handlers and match cases, so expressions, most of a
// tree, are not walked. As a program it reads NUL-separated paths on
// standard input and prints one JSON answer per line.
const char *const kParseProgram = R"PY(
import ast, json, os, stat, sys

STATEMENT_LISTS = ("body", "handlers", "orelse", "finalbody", "cases")

def read_regular(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except (OSError, ValueError, TypeError):
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    except OSError:
        return None
    finally:
        os.close(fd)

def scan(path):
    data = read_regular(path)
    if data is None:
        return None
    data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    if b"\0" in data:
        return None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    try:
        tree = compile(text, "<unknown>", "exec", ast.PyCF_ONLY_AST, _feature_version=8)
    except SyntaxError:
        return "S"
    except Exception:
        return None
    records, order = [], [tree]
    for node in order:
        if isinstance(node, ast.Import):
            records.append(["i", [alias.name for alias in node.names]])
        elif isinstance(node, ast.ImportFrom):
            records.append(["f", node.module, [alias.name for alias in node.names]])
        for field in STATEMENT_LISTS:
            children = getattr(node, field, None)
            if isinstance(children, list):
                order.extend(children)
    return records

if __name__ == "__main__":
    for path in sys.stdin.buffer.read().split(b"\0"):
        if path:
            print(json.dumps(scan(path)))
)PY";

// scan() of the program above, run in this interpreter, where pool threads
// build their syntax trees one at a time. The function is made once and
// kept under the GIL alone: a C++ guard on its making would deadlock with a
// pool thread that holds the GIL while the program runs.
py::object scan_here(py::handle file) {
    static PyObject *scan = nullptr;
    if (!scan) {
        py::dict names;
        names["__name__"] = "quend_python_parse";
        py::exec(kParseProgram, names);
        if (!scan) scan = py::object(names["scan"]).release().ptr();
    }
    support::HoldWithGil trees(support::syntax_tree_mutex());
    return py::reinterpret_borrow<py::object>(scan)(file);
}

// Answers of child interpreters, as JSON lines, for the files of a running
// scan; each is taken once, and those left over are dropped at its end.
std::mutex parsed_mutex;
std::unordered_map<std::string, std::string> parsed_ahead;

// Parses the files (those gio answered ahead: absolute, one line each, no
// NUL) in child interpreters, one per core, before the scan's tasks ask for
// them. A child that fails leaves the files it did not answer to be parsed
// here.
void parse_ahead(const std::vector<std::string> &paths) {
    py::object executable = py::module_::import("sys").attr("executable");
    if (!truthy(executable) || paths.empty()) return;
    const std::string python = support::to_fs(executable);
    const size_t children = std::min<size_t>(support::worker_count(), (paths.size() + 49) / 50);
    std::vector<std::vector<std::string>> shares(children);
    for (size_t i = 0; i < paths.size(); ++i) shares[i % children].push_back(paths[i]);
    support::run_jobs(children, [&](size_t i) {
        support::Command command = support::argv({python, "-I", "-S", "-c", kParseProgram});
        std::string input;
        for (const std::string &path : shares[i]) input.append(path).push_back('\0');
        command.input = std::move(input);
        command.err = support::Stream::Discard;
        std::string out;
        try {
            out = support::run_native(command).out;
        } catch (const std::exception &) {
            return;
        }
        std::lock_guard<std::mutex> lock(parsed_mutex);
        size_t start = 0;
        for (const std::string &path : shares[i]) {
            const size_t end = out.find('\n', start);
            if (end == std::string::npos) break;
            parsed_ahead[path] = out.substr(start, end - start);
            start = end + 1;
        }
    });
}

void drop_parsed_ahead(const std::vector<std::string> &paths) {
    std::lock_guard<std::mutex> lock(parsed_mutex);
    for (const std::string &path : paths) parsed_ahead.erase(path);
}

// The scan() answer for the file: a child's, when one parsed it ahead.
py::object parsed(py::handle file) {
    if (PyUnicode_Check(file.ptr())) {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(parsed_mutex);
            auto found = parsed_ahead.find(support::to_fs(file));
            if (found != parsed_ahead.end()) {
                line = std::move(found->second);
                parsed_ahead.erase(found);
            }
        }
        if (!line.empty()) return global("json").attr("loads")(py::str(line));
    }
    return scan_here(file);
}

// The recorded names of one file's import statements, in their order.
py::list import_names(py::handle self, py::handle deb, py::handle records) {
    py::list imports;
    for (py::handle record : records) {
        if (py::str(record[py::int_(0)]).equal(py::str("i"))) {
            for (py::handle name : record[py::int_(1)])
                if (!truthy(self.attr("is_stdlib_module_predefined")(name))) imports.append(name);
            continue;
        }
        // The relative level is not consulted: from .mod import x is taken
        // as from mod import x.
        py::object module = record[py::int_(1)];
        if (!truthy(module) || truthy(self.attr("is_stdlib_module_predefined")(module)) ||
            truthy(self.attr("_is_module_in_deb")(deb, module)))
            continue;
        for (py::handle name : record[py::int_(2)]) {
            if (name.equal(py::str("*"))) {
                imports.append(module);
                continue;
            }
            py::object full = support::format("{}.{}", module, name);
            if (!support::contains(imports, full)) imports.append(full);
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
    py::object answer = parsed(file);
    if (answer.is_none()) return py::none();
    if (PyUnicode_Check(answer.ptr())) return py::make_tuple("SYNTAX_ERROR", deb, file);
    return import_names(self, deb, answer);
}

py::object process_deb_import(py::object self) {
    std::vector<py::tuple> tasks;
    for (py::handle item : self.attr("deb_dict").attr("items")())
        for (py::handle file : item[py::int_(1)]) tasks.push_back(py::make_tuple(item[py::int_(0)], file));

    std::vector<std::string> paths;
    for (const py::tuple &task : tasks)
        if (PyUnicode_Check(task[1].ptr())) paths.push_back(support::to_fs(task[1]));
    std::vector<std::string> python_paths = ask_gio_ahead(paths);
    parse_ahead(python_paths);

    py::dict all_results;
    py::list syntax_error_batch;
    std::vector<Outcome> outcomes;
    {
        ScanSnapshot snapshot(self);
        outcomes = run_tasks(max_workers(), self.attr("process_py_file_import"), tasks);
    }
    drop_parsed_ahead(python_paths);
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
        self.attr("database").attr("insert_batch")(tables::kPythonImportInfo.insert(), syntax_error_batch);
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
        database.attr("insert")(tables::kPythonAttrInfo.insert(), py::make_tuple(path, attr_text));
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
            self.attr("database").attr("insert")(tables::kPythonImportInfo.insert(),
                                                 py::make_tuple(tasks[i][0], file, text, ""));
        } catch (py::error_already_set &error) {
            report_failure(file, error);
        }
    }
}

}  // namespace python_import
}  // namespace harvest_payload
