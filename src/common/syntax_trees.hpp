// Building a syntax tree under the check context's lock.
//
// CPython 3.11 counts the depth of its conversion of a parsed module to ast
// objects in state that all threads share: when two conversions overlap (a
// garbage collection in one runs a finaliser that lets another thread in),
// one of them fails with SystemError "AST constructor recursion depth
// mismatch". So every thread of every module that builds a syntax tree
// holds this lock meanwhile.
#pragma once

#include <memory>

#include "common/check_context.hpp"
#include "support/workers.hpp"

namespace check_context {

// Holds the lock for its scope, on a thread that holds the GIL: while it
// waits it gives the GIL up (support::HoldWithGil).
class SyntaxTreeLock {
public:
    SyntaxTreeLock() : context_(current()), held_(context_->syntax_trees()) {}

private:
    std::shared_ptr<Context> context_;
    support::HoldWithGil held_;
};

}  // namespace check_context
