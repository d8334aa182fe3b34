#include "support/process_state.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace support {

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

// Set once, when the first module loads the shared library, before any
// thread starts.
ThreadPlaces started_threads(bound_thread_reservations());

FailedAllocations failed;

}  // namespace

bool ThreadPlaces::take() {
    std::size_t now = started_.load();
    do {
        if (most_ && now >= most_) return false;
    } while (!started_.compare_exchange_weak(now, now + 1));
    return true;
}

ThreadPlaces &thread_places() { return started_threads; }

FailedAllocations &allocation_watch() { return failed; }

}  // namespace support
