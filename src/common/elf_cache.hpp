// The process's one cache of ELF answers.
//
// The collector base's ELF helpers answer from it, and a collection that
// knows which files its walk will ask about reads them ahead into it on the
// workers. The helpers live in the groundwork module and the collections in
// others, each with its own copy of the native code, so the module that
// owns the cache offers it as a capsule and the others reach that very
// instance through it.
#pragma once

#include <pybind11/pybind11.h>

#include "common/elf_reader.hpp"

namespace elf {

// In the owning module: the instance, and offering it as the module's
// `_elf_cache` (call once, at the module's import).
Cache &owned_cache();
void offer_cache(pybind11::module_ &owner);

// Anywhere: the owner's instance. Call with the GIL; the owner is imported
// on first use.
Cache &shared_cache();

}  // namespace elf
