#include "common/check_context.hpp"

#include <pthread.h>

namespace check_context {

namespace {

// The process's own state, which outlives every context (the support
// layer's own beside it: support/process_state.cpp).

// Which context is open.
std::mutex open_mutex;
std::shared_ptr<Context> opened;

// A child forked while the open context works has none of the threads its
// work ahead runs on, and none of the processes it waits for: ending that
// work there would join threads of the parent. So the child lets go of the
// context it was forked with without ending it, and opens one of its own on
// first use. The lock is held across the fork, so that no thread the child
// lacks holds it there.
void before_fork() { open_mutex.lock(); }

void after_fork_in_parent() { open_mutex.unlock(); }

void after_fork_in_child() {
    // Never freed: its end is the parent's.
    new std::shared_ptr<Context>(std::move(opened));
    open_mutex.unlock();
}

const int fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

Context::Context(bool one_check) : one_check_(one_check), loader_answers_(one_check) {}
Context::~Context() = default;

std::shared_ptr<Context> current() {
    std::lock_guard<std::mutex> lock(open_mutex);
    if (!opened) opened = std::make_shared<Context>(false);
    return opened;
}

std::shared_ptr<Context> open() {
    auto made = std::make_shared<Context>(true);
    std::shared_ptr<Context> previous;
    {
        std::lock_guard<std::mutex> lock(open_mutex);
        previous = std::move(opened);
        opened = made;
    }
    return made;
}

void close() {
    std::shared_ptr<Context> previous;
    std::lock_guard<std::mutex> lock(open_mutex);
    previous = std::move(opened);
}

}  // namespace check_context
