// Memory the process freed, handed back to the system.
#pragma once

#include <malloc.h>

namespace support {

// The allocator keeps the pages of freed blocks for later allocations, so a
// step that held hundreds of megabytes for a while (a walk's rows and
// texts) would leave the process that large for the rest of its life. This
// hands back every whole free page; call it once such work is freed.
inline void return_freed_memory() { ::malloc_trim(0); }

}  // namespace support
