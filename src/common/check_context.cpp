#include "common/check_context.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace check_context {

namespace {

// What the C library reserves of the address space for a thread: its stack
// (the default size of a new thread, from the stack limit) and, once it
// allocates, a malloc arena of its own while there are fewer arenas than
// the bound (glibc's HEAP_MAX_SIZE on a 64-bit system, reserved whole).
constexpr rlim_t kArenaBytes = rlim_t{64} << 20;

rlim_t thread_stack_bytes() {
    size_t size = 8 << 20;
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
        pthread_attr_getstacksize(&defaults, &size);
        pthread_attr_destroy(&defaults);
    }
    return size;
}

// Under an address-space limit (ulimit -v, a session's limit) those
// reservations would take the room of the check's data: a whole check runs
// some twenty threads at once, each reserving 72 MB, and where a thread
// then finds no room for the little it needs first, the loader's
// thread-local data of a module, the C library ends the process. So the
// arenas beyond the allocator's main one may take an eighth of the limit
// (none below 512 MB: the threads then share the main arena) and the
// stacks of the threads started at once a quarter; memory then runs out on
// an allocation the check reports. Without a limit both stay as the C
// library sets them. Caps the arenas; returns the bound on the threads
// started at once (0: none).
std::size_t bound_thread_reservations() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    const rlim_t space = limit.rlim_cur;
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::min<rlim_t>(INT_MAX, 1 + space / 8 / kArenaBytes)));
    return static_cast<std::size_t>(std::max<rlim_t>(1, space / 4 / thread_stack_bytes()));
}

// The process's own state, which outlives every context.

// Set once, when the first module loads the context's library, before any
// thread starts.
ThreadPlaces started_threads(bound_thread_reservations());

// Which context is open.
std::mutex open_mutex;
std::shared_ptr<Context> opened;

// The interpreter's allocations that failed (support/allocations).
FailedAllocations failed;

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

bool ThreadPlaces::take() {
    std::size_t now = started_.load();
    do {
        if (most_ && now >= most_) return false;
    } while (!started_.compare_exchange_weak(now, now + 1));
    return true;
}

ThreadPlaces &thread_places() { return started_threads; }

FailedAllocations &failed_allocations() { return failed; }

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
