// The import scan's work ahead of its tasks.
//
// Telling which package files are Python sources takes gio, a process per
// run, and parsing them takes the interpreter; done one file per task they
// were most of the import scan's time. So both run ahead on every core, in
// batches: gio is asked about 200 files a run, and the Python sources among
// them are parsed in one child process (the helper program
// _list_imports.py beside the modules, at nice 10 so that the collectors the
// check waits for get the processors first). The work lives in the check
// context: the driver starts it for the files the import scan will cover
// when it opens the context, and the scan of the very same files takes it
// over at its turn; any other scan starts its own.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/check_context.hpp"
#include "support/jobs_ahead.hpp"
#include "support/substring_index.hpp"
#include "support/under_way.hpp"

namespace python_sources {

namespace py = pybind11;

// A file whose type gio cannot tell in this time counts as no Python source.
constexpr double kGioSeconds = 30;

// What is known ahead of a file: whether gio calls it a Python source and,
// for one that is, the helper program's JSON answer (empty when no child
// process gave one).
struct FileAhead {
    bool python = false;
    std::string parsed;
};

// The programs the work runs: this process's interpreter and the helper
// program, with the module path the helper program reads a file's own
// package by (_list_imports.packages_module_path). Asked with the GIL.
struct Programs {
    std::string python, lister;
    std::vector<std::string> module_path;
};
Programs programs();

// gio's answers for many files (absolute paths, one line each) in one run:
// answers[j] for paths[j], left empty where gio gave none.
void ask_gio(const std::vector<std::string> &paths, std::vector<std::optional<bool>> &answers);

// The files of `deb_dict` (package -> files) that gio is asked about, in
// package order: absolute paths on one line each (gio prints them back as
// URIs, and a line break inside a path could fake a block of its own).
std::vector<std::string> asked_paths(py::handle deb_dict);

// The work ahead for one list of files, on background threads: `workers`
// parsing children at once (0: one per core).
class Ahead {
public:
    Ahead(std::vector<std::string> paths, Programs programs, unsigned workers);

    const std::vector<std::string> &paths() const { return paths_; }
    // Whether gio cannot call the file a Python source, told without gio.
    bool not_python(const std::string &path) const { return not_python_.count(path) > 0; }
    // The answer for the file, once its batch is done; nothing for a file
    // not handed in or not answered. Call it without the GIL.
    std::optional<FileAhead> answer(const std::string &path);

private:
    std::vector<std::string> paths_;
    std::unordered_set<std::string> not_python_;
    support::AnswersAhead<FileAhead> files_;  // last: its workers use the members above
};

// Starts the work for the files of `deb_dict` as the context's early work.
// With the GIL.
void start_early(check_context::Context &context, py::handle deb_dict);

// One scan's work ahead, listed in the check context for the scan's length:
// the early work when it covers the very same files, else work started
// now. Made and dropped with the GIL.
class Scan {
public:
    explicit Scan(std::vector<std::string> paths);
    ~Scan();

    bool not_python(const std::string &path) const { return listed_.work().not_python(path); }

private:
    Scan(std::shared_ptr<check_context::Context> context, std::vector<std::string> paths);

    support::Listed<Ahead> listed_;
};

// The answer of a scan under way for the file, waiting for the batch that
// holds it; nothing when no scan has one. Call it without the GIL.
std::optional<FileAhead> answer(const std::string &path);

// Every path of the checked packages, for the in-package test of a scan
// under way: whether a module path stands in any of them, answered once
// per module path. Pure native work, safe on any thread.
class PackagePaths {
public:
    // Each path as UTF-8 (lone surrogates kept) followed by a NUL.
    explicit PackagePaths(std::string joined) : paths_(std::move(joined)) {}

    bool contains(const std::string &module_path);

private:
    std::string paths_;
    // Built on first use, on a worker: a scan asks about thousands of
    // modules, most of which no path holds.
    std::once_flag indexed_;
    std::optional<support::SubstringIndex> index_;
    std::mutex mutex_;
    std::unordered_map<std::string, bool> answers_;
};

}  // namespace python_sources
