// The probes PythonImportInfo asks the running system with: a child
// interpreter says where a module or an imported name is defined, whether a
// dotted name is a module and which public names a module has; dpkg says
// which package owns a file.
//
// Names and paths come from package files, so no probe goes through a
// shell: the interpreter gets its one-line program as an argument, a name
// goes into it as a text literal only, and one that is not a dotted
// identifier is never put into it (such a name cannot be imported anyway).
// The programs import through the import machinery, not an import
// statement: a part of a module's dotted name may be a keyword
// (django.conf.locale.is.formats), which no statement can hold. A probe
// that hangs is stopped after 30 seconds, logged, and reads as a probe
// that printed nothing.
//
// The probes ask the interpreter the packages' own programs run with: the
// one these modules run in, from a virtual environment the interpreter it
// was made from (Debian's /usr/bin/python3), by its path; a python3 that
// PATH finds first (a version manager's shim) may be another interpreter
// with other modules, or a program that answers anything.
//
// Every interpreter probe imports an installed module, whose code runs
// while it is imported: the programs run in forks of a long-lived
// interpreter (_probe_forks.py), which is started shut off from the check
// (_probe_sandbox.py: a user of its own, no capabilities, none of the
// check's secrets or folders, namespaces of its own) and within a time limit
// of its own. The runner itself imports nothing from the user's module path
// (-I): each program takes that path once it took the probes' rights. A
// program's answer is what the program's own process prints, not what the
// module's code writes. Where the probes cannot be shut off, the launcher
// starts nothing and says why; a scan whose runners did not answer every
// program (refused, killed, failed) judges nothing.
//
// One process per probe made the attribute scan of a whole machine take a
// quarter of an hour, most of it starting interpreters and dpkg over and
// over for the same few names. So the scan asks ahead: every program its
// names need runs in a few such runners and every file they name goes to
// dpkg in a few runs; while the scan runs, a probe answers from there, and
// starts a runner of its own only for what was not answered ahead.
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <fstream>
#include <memory>
#include <new>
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
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace harvest_payload {
namespace python_import {

namespace {

// What an attribute scan asks ahead, while it asks (used with the GIL
// only): program text -> what it printed, stripped path -> dpkg's line of
// it, Python source -> its names line (_probe_names.py).
struct Answers {
    py::dict programs, owners, names;
};

using support::global;
using Table = std::unordered_map<std::string, std::string> check_context::ProbeAnswers::*;

constexpr double kProbeSeconds = 30;

// Texts as the check context keeps them: UTF-8, lone surrogates kept.
std::string kept_text(py::handle text) { return support::encode(text, "utf-8", "surrogatepass"); }

std::unordered_map<std::string, std::string> kept_table(const py::dict &table) {
    std::unordered_map<std::string, std::string> kept;
    for (auto item : table) kept.emplace(kept_text(item.first), kept_text(item.second));
    return kept;
}

// What an attribute scan under way asked ahead for `key`; None when no scan
// has it.
py::object answered(Table table, py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return py::none();
    const std::string wanted = kept_text(key);
    for (const auto &answers : check_context::current()->attribute_scans().now()) {
        auto found = ((*answers).*table).find(wanted);
        if (found != ((*answers).*table).end()) return support::decode(found->second, "utf-8", "surrogatepass");
    }
    return py::none();
}

// A probe stopped at its time limit, logged with its command.
void log_stopped(py::handle self, const std::vector<std::string> &args) {
    self.attr("log").attr("error")(support::format("探测命令 {} 秒未结束，已终止: {}", static_cast<int>(kProbeSeconds),
                                                   support::from_fs(support::shell_join(args))));
}

// What dpkg wrote to standard output; a program that cannot be started
// prints nothing, as it would through a shell.
py::str dpkg_probe(py::handle self, std::vector<std::string> args) {
    support::Command command = support::argv(args);
    command.err = support::Stream::Discard;
    command.timeout = kProbeSeconds;
    try {
        return support::from_fs(support::run(command).out);
    } catch (py::error_already_set &error) {
        if (error.matches(global("subprocess").attr("TimeoutExpired"))) {
            log_stopped(self, args);
            return py::str("");
        }
        if (error.matches(PyExc_OSError)) return py::str("");
        throw;
    }
}

// True for names like a.b_c or a.is.b: what the import machinery can
// name.
bool is_dotted_identifier(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    for (py::handle part : support::split(name, ".")) {
        int answer = PyUnicode_IsIdentifier(part.ptr());
        if (answer < 0) throw py::error_already_set();
        if (answer == 0) return false;
    }
    return true;
}

// The text of `program` (a format text over the given names); none for names
// that no import could name, which give the empty output of a failed import
// without a child.
template <typename... Names>
std::optional<py::str> program_text(const std::string &program, const Names &...names) {
    for (py::handle name : {py::handle(names)...})
        if (!is_dotted_identifier(name)) return std::nullopt;
    return support::format(program.c_str(), names...);
}

// The interpreter the probes run: sys._base_executable names the one a
// virtual environment was made from, else this process's own.
std::string probe_interpreter() {
    py::module_ sys = py::module_::import("sys");
    py::object base = py::getattr(sys, "_base_executable", py::none());
    if (!PyUnicode_Check(base.ptr()) || !support::truthy(base)) base = sys.attr("executable");
    return PyUnicode_Check(base.ptr()) ? support::to_fs(base) : "";
}

// The folder of the modules, where the runner and its launcher lie.
std::string modules_folder() {
    return support::to_fs(py::module_::import("Sulvane").attr("__path__")[py::int_(0)]);
}

// The source of one of the probes' programs beside the modules; empty when
// it cannot be read.
std::string program_source(const char *file) {
    std::ifstream source(modules_folder() + "/" + file, std::ios::binary);
    std::ostringstream text;
    text << source.rdbuf();
    return text.str();
}

// The runner's source (_probe_forks.py); empty when it cannot be read, and
// then no probe runs.
std::string fork_runner() { return program_source("_probe_forks.py"); }

// A runner for `count` programs, started through the launcher that shuts
// it off from the check and runs it on its own interpreter, within a time
// limit of its own: each program's, and some for the runner's start.
// Should the launcher itself hang, the runner is stopped here a little
// later.
support::Command runner_command(size_t count, const std::string &runner) {
    const double limit = static_cast<double>(count) * (kProbeSeconds + 1) + 10;
    support::Command command = support::argv(
        {probe_interpreter(), "-I", "-S", modules_folder() + "/_probe_sandbox.py", std::to_string(limit), runner});
    command.err = support::Stream::Capture;
    command.timeout = limit + 10;
    return command;
}

// The runner's answers, one JSON line each, in input order: a text, or
// None for a program that ran out of time. Reading ends at a line that is
// no answer.
std::vector<py::object> runner_answers(const std::string &out) {
    std::vector<py::object> answers;
    py::object loads = global("json").attr("loads");
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        py::object answer;
        try {
            answer = loads(py::str(line));
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_ValueError)) throw;
            break;
        }
        if (!answer.is_none() && !PyUnicode_Check(answer.ptr())) break;
        answers.push_back(answer);
    }
    return answers;
}

// Runs the command, keeping what it printed before a time limit or a
// failure ended it; memory that ran out ends the scan.
support::Completed run_runner(const support::Command &command) {
    support::Completed done;
    try {
        support::execute(command, done);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
    }
    return done;
}

// What a runner's launcher wrote to standard error (why it could not shut
// the probes off), logged once per text; whether there was any.
bool log_complaint(py::handle self, const std::string &err, py::set &logged) {
    py::str text = support::strip(support::from_fs(err));
    if (PyUnicode_GetLength(text.ptr()) == 0) return false;
    if (!logged.contains(text)) self.attr("log").attr("error")(text);
    logged.add(text);
    return true;
}

// One program's answer from a runner of its own: None where it gave none,
// and whether that is for its time running out (else its runner could not
// be read, or said why it could not start: logged).
struct Single {
    py::object answer;
    bool stopped;
};

Single run_single(py::handle self, const std::string &program) {
    const std::string runner = fork_runner();
    if (runner.empty()) return {py::none(), false};
    support::Command command = runner_command(1, runner);
    command.input = program + std::string(1, '\0');
    support::Completed done;
    {
        py::gil_scoped_release unlocked;
        done = run_runner(command);
    }
    py::set logged;
    const bool complained = log_complaint(self, done.err, logged);
    std::vector<py::object> answers = runner_answers(done.out);
    if (!answers.empty() && !answers[0].is_none()) return {answers[0], false};
    return {py::none(), !complained};
}

// One program's answer from a runner of its own. A program that did not
// end in time, or a runner that did not, is logged and prints nothing, as
// does one whose runner could not start.
py::str run_one(py::handle self, const std::string &program) {
    Single said = run_single(self, program);
    if (!said.answer.is_none()) return said.answer;
    if (said.stopped) log_stopped(self, {probe_interpreter(), "-c", program});
    return py::str("");
}

template <typename... Names>
py::str python_c(py::handle self, const std::string &program, const Names &...names) {
    std::optional<py::str> text = program_text(program, names...);
    if (!text) return py::str("");
    py::object ahead = answered(&check_context::ProbeAnswers::programs, *text);
    if (!ahead.is_none()) return ahead;
    return run_one(self, text->cast<std::string>());
}

// What `import {0}` binds, followed along the dotted name {0}: the object
// the name then stands for. __import__ is what the statement calls.
const std::string kImported = "functools.reduce(getattr, {0!r}.split('.')[1:], __import__({0!r}))";

const std::string kFileProgram = "import functools, inspect;print(inspect.getfile(" + kImported + "))";
// What `from {0} import {1}` takes: the module's attribute, else the
// submodule of that name the import put in sys.modules (py's lazy package
// answers no attribute py._error).
const std::string kFromFileProgram =
    "import inspect, sys\n_module = __import__({0!r}, fromlist=[{1!r}])\ntry:\n    _taken = getattr(_module, {1!r})\n"
    "except AttributeError:\n    _taken = sys.modules[_module.__name__ + '.' + {1!r}]\nprint(inspect.getfile(_taken))\n";
const std::string kIsModuleProgram = "import functools, inspect;print(inspect.ismodule(" + kImported + "))";

// Why a runner handed `count` programs did not answer each: the last thing
// it or its launcher said, else how it ended; empty when it did.
std::string runner_failure(const support::Completed &done, size_t answered, size_t count) {
    if (answered == count && done.returncode == 0) return "";
    py::list said = support::splitlines(support::strip(support::from_fs(done.err)));
    if (said.size() > 0) return support::to_fs(said[said.size() - 1]);
    return "a probe runner answered " + std::to_string(answered) + " of " + std::to_string(count) +
           " programs and ended with status " + std::to_string(done.returncode);
}

// What each program printed, run in runners, one per core: its text, or
// None where it ran out of time; one a runner did not answer is left out.
// Returns why a runner did not answer all of its programs (empty when every
// runner did).
std::string run_ahead(py::handle self, const std::vector<std::string> &programs, py::dict &answers) {
    if (programs.empty()) return "";
    const std::string source = fork_runner();
    if (source.empty()) return "the probe runner cannot be read";
    const size_t runners = std::min<size_t>(support::worker_count(), programs.size());
    std::vector<support::Command> commands;
    for (size_t runner = 0; runner < runners; ++runner) {
        std::string input;
        size_t count = 0;
        for (size_t i = runner; i < programs.size(); i += runners, ++count) input.append(programs[i]).push_back('\0');
        commands.push_back(runner_command(count, source));
        commands.back().input = std::move(input);
    }
    std::vector<support::Completed> done(runners);
    support::run_jobs(runners, [&](size_t runner) { done[runner] = run_runner(commands[runner]); });
    py::set logged;
    std::string failure;
    for (size_t runner = 0; runner < runners; ++runner) {
        log_complaint(self, done[runner].err, logged);
        std::vector<py::object> said = runner_answers(done[runner].out);
        const size_t count = (programs.size() - runner + runners - 1) / runners;
        if (failure.empty()) failure = runner_failure(done[runner], said.size(), count);
        for (size_t k = 0, i = runner; k < said.size() && i < programs.size(); ++k, i += runners)
            answers[py::str(programs[i])] = said[k];
    }
    return failure;
}

// The answers of plain probe programs, `said` by run_ahead, as their probes
// read them: one that ran out of time printed nothing, and is logged once,
// never run again.
void keep_printed(py::handle self, const py::dict &said, py::dict &programs) {
    for (auto item : said) {
        if (item.second.is_none()) log_stopped(self, {probe_interpreter(), "-c", py::str(item.first)});
        programs[item.first] = item.second.is_none() ? py::str("") : py::reinterpret_borrow<py::str>(item.second);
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

// ---- what python3 binds in a module, from the import the probes make ----
//
// What a Python source of this system offers its importers is read off
// python3 importing it (_probe_names.py says what the module binds). Each
// import runs the module's code, the probes' dearest work, so where a name
// is a module, its module test and its file probe are one program that
// goes on to say what the module binds: it imports as they do, so it
// prints what each would, then a names line. Telling what the module binds
// has a time limit of its own within the probe's (_probe_names.py), so the
// file probe's answer comes back however long that takes. Each program
// still runs in a fork of its own: one module's import never reaches
// another file's answer.

// A program that runs `head` and then says what python3 binds in the
// module whose file `file` (a Python expression) names.
std::string names_program(const std::string &head, const std::string &file) {
    return head + program_source("_probe_names.py") + "\nanswer(" + file + ")\n";
}

// The program asking what python3 binds in the source `path`.
std::string names_program(const py::str &path) { return names_program("", py::repr(path).cast<std::string>()); }

// The program standing for the module test (of a dotted name) and the file
// probe of the module `name`, with what python3 binds in the file it finds.
std::string module_program(const py::str &name) {
    const std::string test = support::contains(name, ".") ? "print(inspect.ismodule(_probed))\n" : "";
    const std::string head = "import functools, inspect\n_probed = " + kImported + "\n" + test +
                             "print(_probed_file := inspect.getfile(_probed))\n";
    return names_program(support::format(head.c_str(), name).cast<std::string>(), "_probed_file");
}

// Whether `line` is a names line: a JSON object, which no path is.
bool is_names_line(const py::str &line) {
    if (!support::startswith(line, "{")) return false;
    try {
        return PyDict_Check(global("json").attr("loads")(line).ptr());
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// Whether the names line `line` tells what python3 binds in the module
// `name` itself, imported under that name. One a name stands for (six's
// moves: six.moves.cPickle is pickle) was imported with another package,
// and one that names no module may not have been imported at all: each is
// asked alone. One whose names took too long names its module, so that it
// is not asked again.
bool tells_of(py::handle line, const py::str &name) {
    py::dict said = global("json").attr("loads")(line);
    return said.contains("name") && name.equal(said["name"]);
}

// Whether `path` is a source the module `name` can be imported from: the
// dotted name's parts as the last folders and file (a package's
// __init__). The module's own code runs in its program and may print any
// file and names line, so its answer is kept for no other module's file;
// _probe_names.py takes the name of the file it tells from its path alike.
bool is_file_of(const py::str &path, const py::str &name) {
    py::object stem = global("os").attr("path").attr("splitext")(path)[py::int_(0)];
    py::str named = py::str("/") + name.attr("replace")(".", "/");
    return support::truthy(stem.attr("endswith")(py::make_tuple(named, named + py::str("/__init__"))));
}

// What a module program printed, as the programs it stands for print it:
// the module test's line (dotted names), the file probe's lines, and the
// names line last where the file was told.
struct ModuleSaid {
    py::object test, file, names;
};

ModuleSaid split_module_said(const py::str &said, bool dotted) {
    ModuleSaid split{py::str(""), said, py::none()};
    if (dotted) {
        py::tuple parts = said.attr("partition")("\n");
        split.test = py::object(parts[0]) + py::object(parts[1]);
        split.file = parts[2];
    }
    if (!support::endswith(split.file, "\n")) return split;
    py::tuple parts = split.file[py::slice(0, -1, 1)].attr("rpartition")("\n");
    if (is_names_line(parts[2])) {
        split.names = py::object(parts[2]) + py::str("\n");
        split.file = py::object(parts[0]) + py::object(parts[1]);
    }
    return split;
}

// Why python3 did not tell what a module binds where its import took all
// of a probe's time.
const std::string kOutOfTime = "its import did not end within " + std::to_string(static_cast<int>(kProbeSeconds)) + " s";

// A names line that says why python3 did not tell what the file binds.
py::str unread_line(const std::string &why) {
    py::dict said;
    said["unread"] = py::str(why);
    return py::str(global("json").attr("dumps")(said)) + py::str("\n");
}

// Runs the module programs of `names` into `answers`: what the module test
// and the file probe of each print, and the names line of each file told.
// Why a runner did not answer all of them (empty when they did).
std::string modules_ahead(py::handle self, const std::vector<py::str> &names, Answers &answers) {
    std::vector<std::string> programs;
    for (const py::str &name : names) programs.push_back(module_program(name));
    py::dict said;
    std::string failure = run_ahead(self, programs, said);
    for (size_t i = 0; i < names.size(); ++i) {
        py::str program(programs[i]);
        if (!said.contains(program)) continue;
        // One that ran out of time printed nothing, as its probes would.
        if (said[program].is_none())
            log_stopped(self, {probe_interpreter(), "-c", *program_text(kFileProgram, names[i])});
        const bool dotted = support::contains(names[i], ".");
        ModuleSaid split = split_module_said(said[program].is_none() ? py::str("") : py::str(said[program]), dotted);
        if (dotted) answers.programs[py::str(*program_text(kIsModuleProgram, names[i]))] = split.test;
        answers.programs[py::str(*program_text(kFileProgram, names[i]))] = split.file;
        py::str path = support::strip(split.file);
        if (!split.names.is_none() && tells_of(split.names, names[i]) && is_file_of(path, names[i]) &&
            !answers.names.contains(path))
            answers.names[path] = split.names;
    }
    return failure;
}

// The names lines of the sources among `paths` that no module program told,
// each from a program of its own; one whose program gave none says why.
void names_ahead(py::handle self, const std::vector<py::str> &paths, Answers &answers) {
    std::vector<py::str> asked;
    std::vector<std::string> programs;
    for (const py::str &path : paths) {
        if (answers.names.contains(path) || !is_source(path)) continue;
        asked.push_back(path);
        programs.push_back(names_program(path));
    }
    py::dict said;
    const std::string failure = run_ahead(self, programs, said);
    for (size_t i = 0; i < asked.size(); ++i) {
        py::str program(programs[i]);
        if (!said.contains(program))
            answers.names[asked[i]] = unread_line(failure);
        else if (said[program].is_none())
            answers.names[asked[i]] = unread_line(kOutOfTime);
        else
            answers.names[asked[i]] = said[program];
    }
}

// The names `all_result` holds in the order met, each once, as the scan
// will probe them: those the import machinery can name, but gi's.
std::vector<py::str> probed_names(py::handle all_result) {
    std::vector<py::str> names;
    py::set seen;
    for (py::handle package : all_result.attr("items")())
        for (py::handle item : package[py::int_(1)].attr("items")())
            for (py::handle name : item[py::int_(1)]) {
                if (!PyUnicode_Check(name.ptr()) || seen.contains(name) || support::startswith(name, "gi.")) continue;
                seen.add(name);
                if (is_dotted_identifier(name)) names.push_back(py::reinterpret_borrow<py::str>(name));
            }
    return names;
}

// The modules that hold the names answered by "<frozen module>", the file
// probes' answer for names defined in frozen modules: their own files stand
// for them.
std::vector<py::str> frozen_modules(const std::vector<std::string> &files, const Answers &answers) {
    std::vector<py::str> frozen;
    for (const std::string &program : files) {
        py::str key(program);
        if (!answers.programs.contains(key)) continue;
        py::str path = support::strip(answers.programs[key]);
        if (support::startswith(path, "<frozen ") && support::truthy(path.attr("endswith")(">")) &&
            is_dotted_identifier(path[py::slice(8, -1, 1)]))
            frozen.push_back(py::str(path[py::slice(8, -1, 1)]));
    }
    return frozen;
}

// The answers for every name `all_result` holds, asked ahead into
// `answers`; why the probes did not answer them all (empty when they did).
std::string ask_ahead(py::handle self, py::handle all_result, Answers &answers) {
    const std::vector<py::str> names = probed_names(all_result);
    // Every name as a module first: a dotted name that is none is then a
    // name in a module, whose file the probe of that name tells.
    std::string failure = modules_ahead(self, names, answers);
    if (!failure.empty()) return failure;
    std::vector<std::string> files, from_files;
    for (const py::str &name : names) {
        py::str test(*program_text(kIsModuleProgram, name));
        if (!support::contains(name, ".") ||
            (answers.programs.contains(test) && support::strip(answers.programs[test]).equal(py::str("True")))) {
            files.push_back(*program_text(kFileProgram, name));
        } else if (answers.programs.contains(test)) {
            py::list parts = name.attr("rsplit")(".", 1);
            from_files.push_back(*program_text(kFromFileProgram, parts[0], parts[1]));
        }
    }
    py::dict said;
    failure = run_ahead(self, from_files, said);
    if (!failure.empty()) return failure;
    keep_printed(self, said, answers.programs);
    files.insert(files.end(), from_files.begin(), from_files.end());

    const std::vector<py::str> frozen = frozen_modules(files, answers);
    failure = modules_ahead(self, frozen, answers);
    if (!failure.empty()) return failure;
    for (const py::str &module : frozen) files.push_back(*program_text(kFileProgram, module));

    std::vector<py::str> paths;
    py::set known;
    for (const std::string &program : files) {
        py::str key(program);
        if (!answers.programs.contains(key)) continue;
        py::str path = support::strip(answers.programs[key]);
        if (PyUnicode_GetLength(path.ptr()) == 0 || known.contains(path)) continue;
        known.add(path);
        paths.push_back(path);
    }
    names_ahead(self, paths, answers);
    owners_ahead(paths, answers.owners);
    return "";
}

// The probes' answers for every name of `all_result` and dpkg's for the
// files they name; `failure` says why the probes did not answer them all
// (empty when they did).
std::shared_ptr<const check_context::ProbeAnswers> asked_ahead(py::handle self, py::handle all_result,
                                                                std::string &failure) {
    Answers answers;
    failure = ask_ahead(self, all_result, answers);
    return std::make_shared<const check_context::ProbeAnswers>(check_context::ProbeAnswers{
        kept_table(answers.programs), kept_table(answers.owners), kept_table(answers.names)});
}

}  // namespace

ProbesAhead::ProbesAhead(py::handle self, py::handle all_result)
    : ProbesAhead(check_context::current(), self, all_result) {}

ProbesAhead::ProbesAhead(std::shared_ptr<check_context::Context> context, py::handle self, py::handle all_result)
    : listed_(context, context->attribute_scans(), asked_ahead(self, all_result, failure_)) {}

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

bool is_source(py::handle path) {
    py::object suffixes = py::module_::import("importlib.machinery").attr("SOURCE_SUFFIXES");
    return support::truthy(path.attr("endswith")(py::tuple(suffixes)));
}

py::str names_said(py::object self, py::object path) {
    py::object ahead = answered(&check_context::ProbeAnswers::names, path);
    if (!ahead.is_none()) return ahead;
    Single said = run_single(self, names_program(py::str(path)));
    if (!said.answer.is_none()) return said.answer;
    return unread_line(said.stopped ? kOutOfTime : "the probes could not run");
}

// The text before the first colon of dpkg's answer: the owner of a
// "package: path" line, or the empty text when nothing owns the path. The
// probe hands over what the interpreter printed, line end included, which a
// shell would have dropped too.
py::str dpkg_S_file(py::object self, py::object path) {
    py::str operand = support::strip(path);
    if (PyUnicode_GetLength(operand.ptr()) == 0) return py::str("");
    py::object ahead = answered(&check_context::ProbeAnswers::owners, operand);
    if (!ahead.is_none()) return support::dpkg::owner_without_arch(ahead);
    py::str answer = dpkg_probe(self, {"dpkg", "-S", "--", support::dpkg::literal_pattern(support::to_fs(operand))});
    return support::dpkg::owner_without_arch(answer);
}

// The module's public names; the child hands them over as a JSON array.
py::list get_python_c_dir_res(py::object self, py::object module_str) {
    py::str output = python_c(self, "import functools, json;print(json.dumps(dir(" + kImported + ")))", module_str);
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
