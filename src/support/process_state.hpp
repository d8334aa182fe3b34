// The support layer's process state: what its thread starting and its
// watch over the interpreter's allocators keep for the whole process,
// whichever pools, contexts and modules use them.
//
// One per process: it is defined in the shared library every module links
// (quend_context, process_state.cpp), never in the support code each
// module links a copy of. The check context (common/check_context.hpp),
// the home of the process's native state, holds it there beside its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

// Defined in the shared library, used by every module that links it.
#define QUEND_PROCESS_STATE __attribute__((visibility("default")))

namespace support {

// The threads support::start_threads started and support::join_threads has
// not joined yet, whichever pools and contexts they serve (a thread holds
// its stack until it is joined), and the bound on them: set when the
// shared library loads (0: no bound).
class QUEND_PROCESS_STATE ThreadPlaces {
public:
    explicit ThreadPlaces(std::size_t most) : most_(most) {}

    // Counts one more thread, unless the bound is reached.
    bool take();
    // Counts one thread less: joined, or not started after all.
    void leave() { --started_; }

private:
    const std::size_t most_;
    std::atomic<std::size_t> started_{0};
};

// The process's one ThreadPlaces.
QUEND_PROCESS_STATE ThreadPlaces &thread_places();

// The interpreter's allocations that failed, as the one watch over its
// allocators counts them for every module (support/allocations): the watch
// stays for the process's life.
struct FailedAllocations {
    std::once_flag watched;
    std::atomic<unsigned long> count{0};
};

// The process's one FailedAllocations.
QUEND_PROCESS_STATE FailedAllocations &allocation_watch();

}  // namespace support
