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
//
// One process per probe made the attribute scan of a whole machine take a
// quarter of an hour, most of it starting interpreters and dpkg over and
// over for the same few names. So the scan asks ahead: every program its
// names need runs in a fork of a few long-lived interpreters
// (_probe_forks.py) and every file they name goes to dpkg in a few runs;
// while the scan runs, a probe answers from there, and runs its own child
// only for what was not answered ahead.
#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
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
#include "support/workers.hpp"

namespace harvest_payload {
namespace python_import {

// What an attribute scan asked ahead (used with the GIL only): program text
// -> what it printed, stripped path -> dpkg's line of it.
struct Answers {
    py::dict programs, owners;
};

namespace {

using support::global;

constexpr double kProbeSeconds = 30;

// The answers of the attribute scans running now.
std::vector<std::shared_ptr<Answers>> &running_answers() {
    static auto *answers = new std::vector<std::shared_ptr<Answers>>();
    return *answers;
}

py::object answered(py::dict Answers::*table, py::handle key) {
    for (const auto &answers : running_answers())
        if (((*answers).*table).contains(key)) return ((*answers).*table)[key];
    return py::none();
}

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
std::optional<py::str> program_text(const char *program, const Names &...names) {
    for (py::handle name : {py::handle(names)...})
        if (!is_dotted_identifier(name)) return std::nullopt;
    return support::format(program, names...);
}

template <typename... Names>
py::str python_c(py::handle self, const char *program, const Names &...names) {
    std::optional<py::str> text = program_text(program, names...);
    if (!text) return py::str("");
    py::object ahead = answered(&Answers::programs, *text);
    if (!ahead.is_none()) return ahead;
    return probe(self, {"python3", "-c", text->cast<std::string>()});
}

const char *const kFileProgram = "import inspect, {0};print(inspect.getfile({0}))";
const char *const kFromFileProgram = "import inspect;from {0} import {1};print(inspect.getfile({1}))";
const char *const kIsModuleProgram = "import inspect, {0};print(inspect.ismodule({0}))";

// The fork runner's source, read once with the module.
std::string fork_runner;

// What each program printed, run in forks of interpreters, one per core;
// a program left out timed out or its runner failed.
void run_ahead(const std::vector<std::string> &programs, py::dict &answers) {
    if (programs.empty() || fork_runner.empty()) return;
    const size_t runners = std::min<size_t>(support::worker_count(), programs.size());
    std::vector<std::string> outputs(runners);
    support::run_jobs(runners, [&](size_t runner) {
        support::Command command = support::argv({"python3", "-c", fork_runner});
        std::string input;
        for (size_t i = runner; i < programs.size(); i += runners) input.append(programs[i]).push_back('\0');
        command.input = std::move(input);
        command.err = support::Stream::Discard;
        try {
            outputs[runner] = support::run_native(command).out;
        } catch (const std::exception &) {
        }
    });
    py::object loads = global("json").attr("loads");
    for (size_t runner = 0; runner < runners; ++runner) {
        std::istringstream lines(outputs[runner]);
        std::string line;
        for (size_t i = runner; i < programs.size() && std::getline(lines, line); i += runners) {
            py::object output = loads(py::str(line));
            if (!output.is_none()) answers[py::str(programs[i])] = output;
        }
    }
}

// dpkg's first line for each path it knows, from runs of 200 paths each.
void owners_ahead(const std::vector<py::str> &paths, py::dict &owners) {
    constexpr size_t kBatch = 200;
    std::vector<support::Command> queries;
    for (size_t start = 0; start < paths.size(); start += kBatch) {
        std::vector<std::string> args = {"dpkg", "-S", "--"};
        for (size_t i = start; i < std::min(paths.size(), start + kBatch); ++i)
            args.push_back(support::dpkg::literal_pattern(support::to_fs(paths[i])));
        queries.push_back(support::argv(args));
    }
    for (const support::TextCompleted &done : support::run_text_all(queries, support::Decoding::Paths)) {
        // 1: some paths are owned by no package, which dpkg says on its
        // standard error; anything else tells nothing.
        if (done.returncode != 0 && done.returncode != 1) continue;
        for (py::handle line : support::splitlines(done.out)) {
            py::list parts = support::split(line, ": ", 1);
            if (parts.size() == 2 && !owners.contains(parts[1])) owners[parts[1]] = py::str(line) + py::str("\n");
        }
    }
    // A path dpkg knows no owner of answers as a probe that printed nothing.
    for (const py::str &path : paths)
        if (!owners.contains(path)) owners[path] = py::str("");
}

}  // namespace

void load_fork_runner(const std::string &folder) {
    std::ifstream source(folder + "/_probe_forks.py", std::ios::binary);
    std::ostringstream text;
    text << source.rdbuf();
    fork_runner = text.str();
}

ProbesAhead::ProbesAhead(py::handle all_result) : answers_(std::make_shared<Answers>()) {
    // The names in the order met, each once, as the scan will probe them.
    std::vector<py::str> names;
    py::set seen;
    for (py::handle package : all_result.attr("items")())
        for (py::handle item : package[py::int_(1)].attr("items")())
            for (py::handle name : item[py::int_(1)]) {
                if (!PyUnicode_Check(name.ptr()) || seen.contains(name) || support::startswith(name, "gi.")) continue;
                seen.add(name);
                if (is_dotted_identifier(name)) names.push_back(py::reinterpret_borrow<py::str>(name));
            }
    auto dotted = [](const py::str &name) { return support::contains(name, "."); };
    // A dotted name is a module or a name in one: the module test first,
    // then the file probe its answer calls for.
    std::vector<std::string> tests, files;
    for (const py::str &name : names) {
        if (dotted(name))
            tests.push_back(py::str(*program_text(kIsModuleProgram, name)));
        else
            files.push_back(py::str(*program_text(kFileProgram, name)));
    }
    // The module tests and the undotted names' file probes in one go.
    const std::ptrdiff_t undotted = static_cast<std::ptrdiff_t>(files.size());
    std::vector<std::string> first = tests;
    first.insert(first.end(), files.begin(), files.end());
    run_ahead(first, answers_->programs);
    for (const py::str &name : names) {
        if (!dotted(name)) continue;
        py::str test = *program_text(kIsModuleProgram, name);
        if (!answers_->programs.contains(test)) continue;
        if (support::strip(answers_->programs[test]).equal(py::str("True"))) {
            files.push_back(py::str(*program_text(kFileProgram, name)));
        } else {
            py::list parts = name.attr("rsplit")(".", 1);
            files.push_back(py::str(*program_text(kFromFileProgram, parts[0], parts[1])));
        }
    }
    run_ahead(std::vector<std::string>(files.begin() + undotted, files.end()), answers_->programs);

    // Names defined in frozen modules are answered by the modules' files.
    std::vector<std::string> frozen;
    for (const std::string &program : std::vector<std::string>(files)) {
        py::str key(program);
        if (!answers_->programs.contains(key)) continue;
        py::str path = support::strip(answers_->programs[key]);
        if (!support::startswith(path, "<frozen ") || !support::truthy(path.attr("endswith")(">"))) continue;
        if (std::optional<py::str> text = program_text(kFileProgram, path[py::slice(8, -1, 1)])) {
            frozen.push_back(*text);
        }
    }
    run_ahead(frozen, answers_->programs);
    files.insert(files.end(), frozen.begin(), frozen.end());

    std::vector<py::str> paths;
    py::set known;
    for (const std::string &program : files) {
        py::str key(program);
        if (!answers_->programs.contains(key)) continue;
        py::str path = support::strip(answers_->programs[key]);
        if (PyUnicode_GetLength(path.ptr()) == 0 || known.contains(path)) continue;
        known.add(path);
        paths.push_back(path);
    }
    owners_ahead(paths, answers_->owners);
    running_answers().push_back(answers_);
}

ProbesAhead::~ProbesAhead() {
    auto &running = running_answers();
    running.erase(std::find(running.begin(), running.end(), answers_));
}

py::str get_python_c_importfrom_get_file_res(py::object self, py::object module_str, py::object attr_str) {
    return python_c(self, kFromFileProgram, module_str, attr_str);
}

py::str get_python_c_import_get_file_res(py::object self, py::object module_str) {
    return python_c(self, kFileProgram, module_str);
}

bool get_python_c_is_module_res(py::object self, py::object module_str) {
    py::str answer = python_c(self, kIsModuleProgram, module_str);
    return support::strip(answer).equal(py::str("True"));
}

// The text before the first colon of dpkg's answer: the owner of a
// "package: path" line, or the empty text when nothing owns the path. The
// probe hands over what the interpreter printed, line end included, which a
// shell would have dropped too.
py::str dpkg_S_file(py::object self, py::object path) {
    py::str operand = support::strip(path);
    if (PyUnicode_GetLength(operand.ptr()) == 0) return py::str("");
    py::object ahead = answered(&Answers::owners, operand);
    if (!ahead.is_none()) return support::dpkg::owner_without_arch(ahead);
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
