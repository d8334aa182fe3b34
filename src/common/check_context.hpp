// The check context: the one home of the process's native state. What one
// check asks and keeps lives in a Context, which the driver opens and
// closes; the state of the process itself, which outlives any context, lives
// beside it in the same shared library: which context is open (below), and
// the support layer's own, which the support code that uses it declares
// (support/process_state.hpp): the threads started and the bound on what
// they reserve, and the count of the interpreter's failed allocations.
//
// A whole check asks the same questions of the same files from many
// modules: the collectors of harvest_packages and harvest_payload, the
// comparers of linkage_audit, the groundwork stand-in's helpers, and the
// dependency checker. Their answers are kept here, in a shared library that
// every module links, so that a process holds one copy whichever modules
// it loads: the ELF cache, the loader's answers, the lock under which syntax
// trees are built, the work the import scan starts ahead and libmagic's
// handles.
//
// The driver opens a context once it knows what the check covers (after the
// target release's index is built) and closes it at the end; a module used
// without a driver (a test, the platform's own bases) gets a context of its
// own on first use. A child forked while a context is open starts without
// one: the work the context runs ahead lives on the parent's threads.
//
// What runs at the same time in a whole check
// -------------------------------------------
// The driver runs the steps one after another on the interpreter's main
// thread; within a step:
//
// - Opening the context starts the import scan's work ahead (gio asked
//   about 200 files a run, the Python sources among them parsed in child
//   processes at nice 10) on one background thread per core. It goes on
//   beside every collector until the import scan takes it over, or the
//   context closes.
// - ElfInfo walks the packages on the main thread (holding the GIL) while
//   its files' loader answers are worked out (or, where the files leave a
//   doubt, the loader runs) on one background thread per core (a walk's
//   loader runs ahead, listed in the loader answers) and every file's ELF
//   answers are read into the ELF cache on as many others.
// - DbusListInfo, DiffLddCompare and the dependency checker list loader runs
//   ahead of their walks the same way; DbusListInfo and the file collectors
//   scan file contents on the worker pool (support/workers) without the GIL.
// - ShellInfo's shell test and the import scan's tasks run on pool threads
//   that take the GIL for each call into the interpreter; syntax trees are
//   built under the context's lock (CPython 3.11 shares the state of its
//   tree conversion between threads).
// - The attribute scan's probes run ahead in sandboxed runner processes,
//   their answers read on pool threads.
//
// What they share: the ELF cache (64 shards with a lock each), the loader
// answers (one lock; a walk's runs ahead are waited for, never run twice;
// what the traces worked out learned of the loader and its libraries has
// locks of its own),
// the syntax-tree lock, the import scan's work ahead (its own lock) and
// libmagic's handles (lent one thread at a time). Nothing else crosses
// threads: each walk's rows and memos live on the walk's own thread.
//
// Under an address-space limit (ulimit -v) the threads of all of these
// together are bounded (support::thread_places), and so are the C library's
// malloc arenas, once for the process when its first module loads this
// library: what the threads reserve leaves the check room for its data, and
// memory that runs out runs out on an allocation the check reports
// (support/process_state.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/elf_cache.hpp"
#include "common/ldd_query.hpp"
#include "support/pool.hpp"
#include "support/process_state.hpp"
#include "support/under_way.hpp"

#define QUEND_CONTEXT_API __attribute__((visibility("default")))

namespace python_sources {
class Ahead;
class PackagePaths;
}

namespace shell_scripts {
class Ahead;
class Magic;
}

namespace check_context {

// The import scan's work ahead (common/python_sources): the early work the
// driver started when it opened the context, the work of the scans under
// way, and their checked packages' paths, by the folder index each scan's
// collector keeps (an address: the scan holds the index meanwhile). The
// mutex guards the early work and the paths.
struct ImportScans {
    std::mutex mutex;
    std::shared_ptr<python_sources::Ahead> early;
    support::UnderWay<python_sources::Ahead> running;
    std::unordered_map<const void *, std::shared_ptr<python_sources::PackagePaths>> package_paths;
};

// What an attribute scan under way asked ahead, for the probes of the
// running system to answer from: program text -> what it printed, path ->
// dpkg's line of it, Python source -> what python3 binds in it (the names
// line of harvest_payload/_probe_names.py); texts as UTF-8, lone surrogates
// kept.
struct ProbeAnswers {
    std::unordered_map<std::string, std::string> programs, owners, names;
};
using AttributeScans = support::UnderWay<const ProbeAnswers>;

// The names this system's Python source offers its importers
// (standins/offered_names), by the file in its state (path, device, inode,
// size, modification time): an attribute scan asks about the same few files
// for many imports. And what a star import of the file brings, none where
// its text does not show it: star imports reach one module along many
// paths. Names as UTF-8.
struct OfferedNames {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::string>> by_file;
    std::unordered_map<std::string, std::optional<std::vector<std::string>>> star_by_file;
};

// What this system's Python source offers its importers as python3 here
// binds it (harvest_payload's PythonImportInfo, from its probes), by the
// file in its state: the names, or none where the probe could not tell and
// the text reader answers. One import per file for the whole check. Names
// as UTF-8.
struct ImportedNames {
    std::mutex mutex;
    std::unordered_map<std::string, std::optional<std::vector<std::string>>> by_file;
};

// The shell tests that walks under way run ahead (common/shell_scripts).
using ShellTests = support::UnderWay<shell_scripts::Ahead>;

// libmagic's loaded handles (common/shell_scripts) for the callers that have
// none of their own, lent to one thread at a time: a handle must not serve
// two at once.
using MagicHandles = support::Pool<shell_scripts::Magic>;

class Context {
public:
    // A context for one check holds its answers for the whole check: the
    // system does not change meanwhile (see ldd::Answers).
    explicit Context(bool one_check);
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // Whether this is the context of one check, which holds its answers
    // for the whole check, rather than one a module opened on first use.
    bool one_check() const { return one_check_; }
    elf::Cache &elf_cache() { return elf_cache_; }
    ldd::Answers &loader_answers() { return loader_answers_; }
    // Taken with support::HoldWithGil by every thread that builds a syntax
    // tree.
    std::recursive_mutex &syntax_trees() { return syntax_trees_; }
    ImportScans &import_scans() { return import_scans_; }
    AttributeScans &attribute_scans() { return attribute_scans_; }
    ShellTests &shell_tests() { return shell_tests_; }
    MagicHandles &magic_handles() { return magic_handles_; }
    OfferedNames &offered_names() { return offered_names_; }
    ImportedNames &imported_names() { return imported_names_; }

private:
    const bool one_check_;
    elf::Cache elf_cache_;
    ldd::Answers loader_answers_;
    std::recursive_mutex syntax_trees_;
    ImportScans import_scans_;
    AttributeScans attribute_scans_;
    ShellTests shell_tests_;
    MagicHandles magic_handles_;
    OfferedNames offered_names_;
    ImportedNames imported_names_;
};

// The open context, opened now when none is. Holders keep it alive past a
// close: work under way finishes with the context it started with.
QUEND_CONTEXT_API std::shared_ptr<Context> current();

// A new, empty context for one check in place of the open one.
QUEND_CONTEXT_API std::shared_ptr<Context> open();

// Ends the open context; the next use opens a new one.
QUEND_CONTEXT_API void close();

}  // namespace check_context
