// The check context: the one home of the process's native state.
//
// A whole check asks the same questions of the same files from many
// modules: the collectors of harvest_packages and harvest_payload, the
// comparers of linkage_audit, the groundwork stand-in's helpers, and the
// dependency checker. Their answers are kept here, in a shared library that
// every module links, so that a process holds one copy whichever modules
// it loads: the ELF cache, the loader's answers, the lock under which syntax
// trees are built, and the work the import scan starts ahead.
//
// The driver opens a context once it knows what the check covers (after the
// target release's index is built) and closes it at the end; a module used
// without a driver (a test, the platform's own bases) gets a context of its
// own on first use.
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
//   the loader runs for its files on one background thread per core (a
//   walk's loader runs ahead, listed in the loader answers) and every file's
//   ELF answers are read into the ELF cache on as many others.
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
// answers (one lock; a walk's runs ahead are waited for, never run twice),
// the syntax-tree lock, and the import scan's work ahead (its own lock).
// Nothing else crosses threads: each walk's rows and memos live on the
// walk's own thread.
#pragma once

#include <memory>
#include <mutex>

#include "common/elf_cache.hpp"
#include "common/ldd_query.hpp"

#define QUEND_CONTEXT_API __attribute__((visibility("default")))

namespace check_context {

class Context {
public:
    Context();
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    elf::Cache &elf_cache() { return elf_cache_; }
    ldd::Answers &loader_answers() { return loader_answers_; }
    // Taken with support::HoldWithGil by every thread that builds a syntax
    // tree.
    std::recursive_mutex &syntax_trees() { return syntax_trees_; }

private:
    elf::Cache elf_cache_;
    ldd::Answers loader_answers_;
    std::recursive_mutex syntax_trees_;
};

// The open context, opened now when none is. Holders keep it alive past a
// close: work under way finishes with the context it started with.
QUEND_CONTEXT_API std::shared_ptr<Context> current();

// A new, empty context in place of the open one.
QUEND_CONTEXT_API std::shared_ptr<Context> open();

// Ends the open context; the next use opens a new one.
QUEND_CONTEXT_API void close();

}  // namespace check_context
