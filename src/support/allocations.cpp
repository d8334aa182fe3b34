#include "support/allocations.hpp"

#include <Python.h>

#include <mutex>

#include "support/process_state.hpp"

namespace support {

namespace {

// The allocators the watch wraps, one per domain: each wrapper's context.
PyMemAllocatorEx watched_memory, watched_objects;

void *counted(void *block) {
    if (!block) allocation_watch().count.fetch_add(1);
    return block;
}

void *watched_malloc(void *ctx, size_t size) {
    auto *inner = static_cast<PyMemAllocatorEx *>(ctx);
    return counted(inner->malloc(inner->ctx, size));
}

void *watched_calloc(void *ctx, size_t count, size_t size) {
    auto *inner = static_cast<PyMemAllocatorEx *>(ctx);
    return counted(inner->calloc(inner->ctx, count, size));
}

void *watched_realloc(void *ctx, void *block, size_t size) {
    auto *inner = static_cast<PyMemAllocatorEx *>(ctx);
    return counted(inner->realloc(inner->ctx, block, size));
}

void watched_free(void *ctx, void *block) {
    auto *inner = static_cast<PyMemAllocatorEx *>(ctx);
    inner->free(inner->ctx, block);
}

// Wraps the domain's allocator as it is now: blocks it gave before are
// freed through the wrapper by the allocator that gave them. The domain's
// callers hold the GIL, as this caller does, so none is inside it
// meanwhile.
void watch(PyMemAllocatorDomain domain, PyMemAllocatorEx &inner) {
    PyMem_GetAllocator(domain, &inner);
    PyMemAllocatorEx wrapper{&inner, watched_malloc, watched_calloc, watched_realloc, watched_free};
    PyMem_SetAllocator(domain, &wrapper);
}

}  // namespace

unsigned long failed_allocations() {
    FailedAllocations &failed = allocation_watch();
    // Whichever module asks first installs its wrappers, for all of them.
    std::call_once(failed.watched, [] {
        watch(PYMEM_DOMAIN_MEM, watched_memory);
        watch(PYMEM_DOMAIN_OBJ, watched_objects);
    });
    return failed.count.load();
}

}  // namespace support
