// The two scans of PythonImportInfo.
//
// The import scan parses every Python file of the checked packages with the
// interpreter's own parser and grammar and keeps the imported
// names that neither the standard library nor the packages supply; the
// attribute scan resolves those names to files and owning packages on this
// system. Both spread their files over a pool of worker threads; the
// workers hold the GIL only while they call into the interpreter. Ahead of
// the import scan's tasks, gio is asked about many files per run and the
// Python files among them are parsed in child processes, on every core.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "common/content_types.hpp"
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
// file whose task failed, and the scan goes on; an interruption or an exit
// request travels on.
void report_failure(py::handle file, const py::error_already_set &error) {
    if (!support::is_ordinary(error)) throw;
    py::print(support::format("处理文件 {} 时出错: {}", file, error.value()));
}

// The helper program (_list_imports.py beside the modules): its scan() for
// a file parsed in this interpreter, its path for the child processes. Set
// once when the module is imported and kept for the life of the process.
PyObject *list_imports = nullptr;
std::string lister_path;

// How many paths one gio run is given.
constexpr size_t kGioBatch = 200;

// The helper program's answers for `paths`, one JSON line each, from one
// child process; fewer (none) when the child failed part way.
std::vector<std::string> parse_in_child(const std::string &python, const std::vector<std::string> &paths) {
    support::Command command = support::argv({python, "-I", "-S", lister_path});
    std::string input;
    for (const std::string &path : paths) input.append(path).push_back('\0');
    command.input = std::move(input);
    command.err = support::Stream::Discard;
    std::string out;
    try {
        out = support::run_native(command).out;
    } catch (const std::exception &) {
        return {};
    }
    std::vector<std::string> lines;
    for (size_t start = 0; lines.size() < paths.size();) {
        const size_t end = out.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// What one scan works out ahead of its tasks, in batches on every core:
// for each batch, gio's answers and then the Python files among them parsed
// in one child process, so that parsing starts with the first batch. Files
// that gio cannot call a Python source are not asked.
struct ScanAnswers {
    std::unordered_set<std::string> not_python;
    std::unique_ptr<support::AnswersAhead<FileAhead>> files;

    ScanAnswers(std::vector<std::string> paths, const std::string &python) {
        std::vector<std::string> asked;
        for (std::string &path : paths) {
            if (content_types::never_python(path))
                not_python.insert(std::move(path));
            else
                asked.push_back(std::move(path));
        }
        files = std::make_unique<support::AnswersAhead<FileAhead>>(
            std::move(asked), kGioBatch,
            [python](const std::vector<std::string> &batch, std::vector<std::optional<FileAhead>> &answers) {
                answer_batch(python, batch, answers);
            });
    }

    static void answer_batch(const std::string &python, const std::vector<std::string> &batch,
                             std::vector<std::optional<FileAhead>> &answers) {
        std::vector<std::optional<bool>> types(batch.size());
        ask_gio(batch, types);
        std::vector<size_t> sources;
        for (size_t j = 0; j < batch.size(); ++j) {
            if (!types[j]) continue;
            answers[j] = FileAhead{*types[j], ""};
            if (*types[j]) sources.push_back(j);
        }
        if (python.empty() || sources.empty()) return;
        std::vector<std::string> source_paths;
        for (size_t j : sources) source_paths.push_back(batch[j]);
        std::vector<std::string> lines = parse_in_child(python, source_paths);
        for (size_t k = 0; k < lines.size(); ++k) answers[sources[k]]->parsed = std::move(lines[k]);
    }

    std::optional<FileAhead> answer(const std::string &path) {
        if (not_python.count(path)) return FileAhead{};
        const FileAhead *ahead = files->wait(path);
        if (!ahead) return std::nullopt;
        return *ahead;
    }
};

// The answers of the import scans running now. The file test is a
// module-level function that knows no scan, so each scan lists its answers
// here for as long as it runs; a waiter holds on to them on its own.
std::mutex running_mutex;
std::vector<std::shared_ptr<ScanAnswers>> &running_scans() {
    static auto *scans = new std::vector<std::shared_ptr<ScanAnswers>>();
    return *scans;
}

// The paths of a scan's tasks that gio is asked about: absolute paths on
// one line each (gio prints them back as URIs, and a line break inside a
// path could fake a block of its own).
std::vector<std::string> asked_paths(const std::vector<py::tuple> &tasks) {
    std::vector<std::string> paths;
    for (const py::tuple &task : tasks) {
        if (!PyUnicode_Check(task[1].ptr())) continue;
        std::string path = support::to_fs(task[1]);
        if (path.empty() || path[0] != '/' || path.find_first_of(std::string("\n\0", 2)) != std::string::npos)
            continue;
        paths.push_back(std::move(path));
    }
    return paths;
}


// (package, file) for every file of every package, in package order.
std::vector<py::tuple> scan_tasks(py::handle self) {
    std::vector<py::tuple> tasks;
    for (py::handle item : self.attr("deb_dict").attr("items")())
        for (py::handle file : item[py::int_(1)]) tasks.push_back(py::make_tuple(item[py::int_(0)], file));
    return tasks;
}

// The work of a scan started before its collector's turn: the scan of the
// very same files takes it over, any other scan drops it.
struct EarlyScan {
    std::vector<std::string> paths;
    std::shared_ptr<ScanAnswers> answers;
};
std::mutex early_mutex;
EarlyScan early_scan;

// Called without the GIL.
std::shared_ptr<ScanAnswers> answers_for(std::vector<std::string> paths, const std::string &python) {
    EarlyScan early;
    {
        std::lock_guard<std::mutex> lock(early_mutex);
        std::swap(early, early_scan);
    }
    if (early.answers && early.paths == paths) return early.answers;
    return std::make_shared<ScanAnswers>(std::move(paths), python);
}

// The answers of one scan, listed from its start to its end on every way
// out.
class ScanAhead {
public:
    explicit ScanAhead(const std::vector<py::tuple> &tasks) {
        std::vector<std::string> paths = asked_paths(tasks);
        const std::string python = interpreter();
        {
            py::gil_scoped_release unlocked;
            answers_ = answers_for(std::move(paths), python);
        }
        std::lock_guard<std::mutex> lock(running_mutex);
        running_scans().push_back(answers_);
    }
    ~ScanAhead() {
        {
            std::lock_guard<std::mutex> lock(running_mutex);
            auto &scans = running_scans();
            scans.erase(std::find(scans.begin(), scans.end(), answers_));
        }
        // Ending the answers waits for a child process still under way,
        // which needs no GIL.
        py::gil_scoped_release unlocked;
        answers_.reset();
    }
    ScanAhead(const ScanAhead &) = delete;
    ScanAhead &operator=(const ScanAhead &) = delete;

    // Whether the file was found to be no Python source for gio.
    bool not_python(py::handle file) const {
        return PyUnicode_Check(file.ptr()) && answers_->not_python.count(support::to_fs(file)) > 0;
    }

private:
    std::shared_ptr<ScanAnswers> answers_;
};

// The helper program's scan() answer for the file: a child process's, when
// one parsed it ahead, else one worked out here, where pool threads build
// their syntax trees one at a time.
py::object parsed(py::handle file) {
    if (PyUnicode_Check(file.ptr())) {
        const std::string path = support::to_fs(file);
        std::optional<FileAhead> ahead;
        {
            py::gil_scoped_release unlocked;
            ahead = answer_ahead(path);
        }
        if (ahead && !ahead->parsed.empty()) return global("json").attr("loads")(py::str(ahead->parsed));
    }
    check_context::SyntaxTreeLock trees;
    return py::reinterpret_borrow<py::object>(list_imports)(file);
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

bool is_syntax_error_answer(py::handle answer) {
    return PyTuple_Check(answer.ptr()) && PyTuple_GET_SIZE(answer.ptr()) == 3 &&
           py::handle(PyTuple_GET_ITEM(answer.ptr(), 0)).equal(py::str("SYNTAX_ERROR"));
}

}  // namespace

std::string interpreter() {
    py::object executable = py::module_::import("sys").attr("executable");
    return truthy(executable) ? support::to_fs(executable) : "";
}

std::optional<FileAhead> answer_ahead(const std::string &path) {
    std::vector<std::shared_ptr<ScanAnswers>> scans;
    {
        std::lock_guard<std::mutex> lock(running_mutex);
        scans = running_scans();
    }
    for (const auto &scan : scans)
        if (std::optional<FileAhead> answer = scan->answer(path)) return answer;
    return std::nullopt;
}

void load_import_lister() {
    py::module_ lister = py::module_::import("Sulvane._list_imports");
    lister_path = support::to_fs(lister.attr("__file__"));
    load_fork_runner(lister_path.substr(0, lister_path.rfind('/')));
    list_imports = py::object(lister.attr("scan")).release().ptr();
}

py::object process_py_file_import(py::object self, py::object deb, py::object file) {
    if (!truthy(self.attr("find_python_file")(file))) return py::none();
    py::object answer = parsed(file);
    if (answer.is_none()) return py::none();
    if (PyUnicode_Check(answer.ptr())) return py::make_tuple("SYNTAX_ERROR", deb, file);
    return import_names(self, deb, answer);
}

// Whether `name` on the object is the class's own method, replaced neither
// in a subclass nor on the object.
bool own_method(py::handle self, const char *name) {
    py::object bound = py::getattr(self, name, py::none());
    py::object own = global("PythonImportInfo").attr("__dict__").attr("get")(name);
    if (!PyMethod_Check(bound.ptr()) || !PyInstanceMethod_Check(own.ptr())) return false;
    return PyMethod_GET_FUNCTION(bound.ptr()) == PyInstanceMethod_GET_FUNCTION(own.ptr());
}

// With the scan's own task and file test, gio's answers and the parsing
// come ahead on every core and a task only turns an answer into names,
// holding the GIL: two threads do that faster than many that contend for
// it. Other tasks may wait on commands of their own and get the full pool.
long task_threads(py::handle self) {
    const bool own = own_method(self, "process_py_file_import") && own_method(self, "find_python_file") && own_file_test();
    return own ? std::min(max_workers(), 2L) : max_workers();
}

// A task for a file that gio cannot call a Python source gives nothing,
// as long as the task and the file test are this module's own: such files,
// most of a package's, get none.
std::vector<py::tuple> tasks_to_run(py::handle self, const ScanAhead &ahead, std::vector<py::tuple> tasks) {
    if (!own_method(self, "process_py_file_import") || !own_method(self, "find_python_file") || !own_file_test())
        return tasks;
    std::vector<py::tuple> kept;
    for (py::tuple &task : tasks)
        if (!ahead.not_python(task[1])) kept.push_back(std::move(task));
    return kept;
}

void start_import_scan(py::object self) {
    std::vector<std::string> paths = asked_paths(scan_tasks(self));
    const std::string python = interpreter();
    py::gil_scoped_release unlocked;
    EarlyScan started{paths, std::make_shared<ScanAnswers>(std::move(paths), python)};
    std::lock_guard<std::mutex> lock(early_mutex);
    std::swap(started, early_scan);
}

py::object process_deb_import(py::object self) {
    std::vector<py::tuple> tasks = scan_tasks(self);

    py::dict all_results;
    py::list syntax_error_batch;
    std::vector<support::CallOutcome> outcomes;
    {
        ScanAhead ahead(tasks);
        tasks = tasks_to_run(self, ahead, std::move(tasks));
        ScanSnapshot snapshot(self);
        outcomes = support::call_each(self.attr("process_py_file_import"), tasks, task_threads(self));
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

    std::vector<support::CallOutcome> outcomes;
    {
        ProbesAhead ahead(self, all_result);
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
