#include "common/check_context.hpp"

namespace check_context {

namespace {

// The one piece of process state outside a context: which context is open.
std::mutex open_mutex;
std::shared_ptr<Context> opened;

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
