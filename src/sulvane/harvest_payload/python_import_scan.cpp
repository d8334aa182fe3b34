// The two scans of PythonImportInfo.
//
// The import scan parses every Python file of the checked packages with the
// interpreter's own parser and grammar and keeps the imported
// names that neither the standard library nor the packages supply (nor the
// package the importing file lies in); the
// attribute scan resolves those names to files and owning packages on this
// system. Both spread their files over a pool of worker threads; the
// workers hold the GIL only while they call into the interpreter. Ahead of
// the import scan's tasks, gio is asked about many files per run and the
// Python files among them are parsed in child processes, on every core
// (common/python_sources).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/python_sources.hpp"
#include "common/syntax_trees.hpp"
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
// gio and for child processes.
long max_workers() {
    py::object count = global("os").attr("cpu_count")();
    long processors = truthy(count) ? count.cast<long>() : 1;
    return std::min(processors * 4, 32L);
}

// Called while `error` is being handled: one line on standard output for a
// file whose task failed, and the scan goes on; an interruption, an exit
// request or memory that ran out travels on.
void report_failure(py::handle file, const py::error_already_set &error) {
    if (!support::is_ordinary(error)) throw;
    py::print(support::format("处理文件 {} 时出错: {}", file, error.value()));
}

// (package, file) for every file of every package, in package order.
std::vector<py::tuple> scan_tasks(py::handle self) {
    std::vector<py::tuple> tasks;
    for (py::handle item : self.attr("deb_dict").attr("items")())
        for (py::handle file : item[py::int_(1)]) tasks.push_back(py::make_tuple(item[py::int_(0)], file));
    return tasks;
}

// The helper program's scan() answer for the file: a child process's, when
// one parsed it ahead, else one worked out here, where pool threads build
// their syntax trees one at a time. None for a file nested deeper than the
// parser goes, which the log names (a child leaves such a file to this
// process, which tells it from memory that ran out).
py::object parsed(py::handle self, py::handle file) {
    if (PyUnicode_Check(file.ptr())) {
        const std::string path = support::to_fs(file);
        std::optional<python_sources::FileAhead> ahead;
        {
            py::gil_scoped_release unlocked;
            ahead = python_sources::answer(path);
        }
        if (ahead && !ahead->parsed.empty()) return global("json").attr("loads")(py::str(ahead->parsed));
    }
    py::object scan = py::module_::import("Sulvane._list_imports").attr("scan");
    return check_context::tree_within_bounds(self, file, "imports", [&] { return scan(file); });
}

// Whether a dotted name lies in the package `own` (None for a file in no
// package): the package itself or a name below it, ns.sub.x in ns.sub but
// neither sub nor ns.other.
bool in_own_package(py::handle name, const py::object &own) {
    return !own.is_none() && (own.equal(name) || truthy(name.attr("startswith")(own + py::str("."))));
}

// The recorded names of one file's import statements, in their order. An
// import inside the package the file lies in is its own package's module,
// not another copy's: it is not recorded.
py::list import_names(py::handle self, py::handle deb, py::handle records) {
    py::list imports;
    py::object own = py::none();
    for (py::handle record : records) {
        py::str kind(record[py::int_(0)]);
        if (kind.equal(py::str("p"))) {
            own = record[py::int_(1)];
            continue;
        }
        if (kind.equal(py::str("i"))) {
            for (py::handle name : record[py::int_(1)])
                if (!truthy(self.attr("is_stdlib_module_predefined")(name)) && !in_own_package(name, own))
                    imports.append(name);
            continue;
        }
        // The relative level is not consulted: from .mod import x is taken
        // as from mod import x.
        py::object module = record[py::int_(1)];
        if (!truthy(module) || truthy(self.attr("is_stdlib_module_predefined")(module)) ||
            in_own_package(module, own) || truthy(self.attr("_is_module_in_deb")(deb, module)))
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

// A name defined in a frozen module (os.path.join) is reported by its
// code's pseudo file, "<frozen posixpath>": the module's own file stands
// for it, as a probe of the module gives it. Any other answer is kept.
py::object frozen_module_file(py::handle self, py::object path) {
    if (!PyUnicode_Check(path.ptr())) return path;
    py::str stripped = support::strip(path);
    if (!support::startswith(stripped, "<frozen ") || !truthy(stripped.attr("endswith")(">"))) return path;
    py::object module = stripped[py::slice(8, -1, 1)];
    return self.attr("get_python_c_import_get_file_res")(module);
}

// Whether python3's answer `path` (stripped) for the imported `name` names
// a file: an absolute path, which the probes may see where the check does
// not (a user's home, a member of a zip archive). inspect answers
// "<string>" for what exec or compile made, and a module's code may print
// anything: such a name's file cannot be told, as where python3 gave none,
// and the name is passed over, logged once per name, so that the
// importer's other names are judged.
bool names_a_file(py::handle self, py::handle name, py::str path) {
    if (support::startswith(path, "/")) return true;
    if (!py::hasattr(self, "names_of_no_file")) self.attr("names_of_no_file") = py::set();
    py::set logged = self.attr("names_of_no_file");
    if (logged.contains(name)) return false;
    logged.add(name);
    self.attr("log").attr("info")(support::format(
        "{}: python3 gives {!r} as the file that holds it, which is no file: which file serves it cannot be told, "
        "and it is not judged",
        name, path));
    return false;
}

bool is_syntax_error_answer(py::handle answer) {
    return PyTuple_Check(answer.ptr()) && PyTuple_GET_SIZE(answer.ptr()) == 3 &&
           py::handle(PyTuple_GET_ITEM(answer.ptr(), 0)).equal(py::str("SYNTAX_ERROR"));
}

// No import of the packages is resolved: the probes could not answer.
void not_judged(py::handle self, py::handle all_result, const std::string &why) {
    py::str reason = support::from_fs(why);
    self.attr("log").attr("error")(support::format("attribute scan not run: {}", reason));
    if (!py::hasattr(self, "not_judged")) self.attr("not_judged") = py::dict();
    for (py::handle package : all_result) self.attr("not_judged")[package] = reason;
}

}  // namespace

py::object process_py_file_import(py::object self, py::object deb, py::object file) {
    if (!truthy(self.attr("find_python_file")(file))) return py::none();
    py::object answer = parsed(self, file);
    if (answer.is_none()) return py::none();
    if (PyUnicode_Check(answer.ptr())) return py::make_tuple("SYNTAX_ERROR", deb, file);
    return import_names(self, deb, answer);
}

// Gio's answers and the parsing come ahead on every core (the check
// context's work ahead), and a task turns an answer into names, holding the
// GIL: two threads do that faster than many that contend for it, whatever
// the task.
constexpr unsigned kTaskThreads = 2;

py::object process_deb_import(py::object self) {
    std::vector<py::tuple> tasks = scan_tasks(self);

    py::dict all_results;
    py::list syntax_error_batch;
    std::vector<support::CallOutcome> outcomes;
    {
        python_sources::Scan ahead(python_sources::asked_paths(self.attr("deb_dict")));
        ScanSnapshot snapshot(self);
        outcomes = support::call_each(self.attr("process_py_file_import"), tasks, kTaskThreads);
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
        path = frozen_module_file(self, path);
        if (!truthy(path)) continue;
        py::str stripped = support::strip(path);
        if (!names_a_file(self, name, stripped)) continue;
        py::object owner = self.attr("dpkg_S_file")(path);
        if (owner.equal(deb)) continue;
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

    std::vector<support::CallOutcome> outcomes;
    {
        ProbesAhead ahead(self, all_result);
        if (!ahead.failure().empty()) return not_judged(self, all_result, ahead.failure());
        outcomes = support::call_each(self.attr("process_py_attr"), tasks, max_workers());
    }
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
