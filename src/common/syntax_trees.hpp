// Building a syntax tree under the check context's lock, and telling a
// parser that gave up on a deeply nested text from memory that ran out.
//
// CPython 3.11 counts the depth of its conversion of a parsed module to ast
// objects in state that all threads share: when two conversions overlap (a
// garbage collection in one runs a finaliser that lets another thread in),
// one of them fails with SystemError "AST constructor recursion depth
// mismatch". So every thread of every module that builds a syntax tree
// holds this lock meanwhile.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "common/check_context.hpp"
#include "support/allocations.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace check_context {

namespace py = pybind11;

// Holds the lock for its scope, on a thread that holds the GIL: while it
// waits it gives the GIL up (support::HoldWithGil).
class SyntaxTreeLock {
public:
    SyntaxTreeLock() : context_(current()), held_(context_->syntax_trees()) {}

private:
    std::shared_ptr<Context> context_;
    support::HoldWithGil held_;
};

// The tree `build` gives, built under the lock. A build that failed while
// an allocation failed (on any thread) ran out of memory, whatever the
// interpreter made of it. Otherwise a failure that the import scan's one
// list of them (_list_imports.UNTOLD) says may mean either is the parser
// giving up on a text nested deeper than it goes, whatever memory is free:
// the file gives None, and `self`'s log names it ("too deeply nested to
// read its <what>"). Memory that ran out and every other failure travel
// on. With the GIL.
template <typename Build>
py::object tree_within_bounds(py::handle self, py::handle path, const char *what, Build build) {
    py::object gave_up;
    {
        SyntaxTreeLock trees;
        const unsigned long failed_before = support::failed_allocations();
        try {
            return build();
        } catch (py::error_already_set &error) {
            if (support::failed_allocations() != failed_before) {
                PyErr_NoMemory();
                throw py::error_already_set();
            }
            if (!error.matches(py::module_::import("Sulvane._list_imports").attr("UNTOLD"))) throw;
            gave_up = error.type().attr("__name__");
        }
    }
    self.attr("log").attr("error")(
        support::format("{}: too deeply nested to read its {} ({})", path, py::str(what), gave_up));
    return py::none();
}

}  // namespace check_context
