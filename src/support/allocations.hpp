// The interpreter's allocations that failed: memory that ran out, told
// apart from a MemoryError the interpreter raises at a bound of its own.
//
// CPython raises MemoryError where an allocation failed, and also where
// its parser meets the depth bound of its stack, whatever memory is free
// (3.11 with no message, 3.12 "Parser stack overflowed"). Only the first is
// memory that ran out. So the allocators of the interpreter's memory and
// object domains, which its tokenizer, parser, syntax trees and objects
// take their memory from, are wrapped once for the process, and every
// allocation they fail is counted (the count is process state, kept in the
// shared library: support/process_state.hpp).
// The raw domain, which threads call without the GIL, is left alone: the
// object domain's large blocks come from it and fail through the wrapper.
#pragma once

namespace support {

// How many of the interpreter's allocations have failed in this process
// since the watch began; the first call begins it. With the GIL.
unsigned long failed_allocations();

}  // namespace support
