#include "common/elf_cache.hpp"

namespace elf {

namespace {

// The owner's module and attribute, as PyCapsule_Import names them.
constexpr const char *kCapsule = "Sulvane.groundwork._elf_cache";

}  // namespace

Cache &owned_cache() {
    static Cache instance;
    return instance;
}

void offer_cache(pybind11::module_ &owner) {
    owner.attr("_elf_cache") = pybind11::capsule(&owned_cache(), kCapsule);
}

Cache &shared_cache() {
    static Cache *found = nullptr;
    if (!found) {
        found = static_cast<Cache *>(PyCapsule_Import(kCapsule, 0));
        if (!found) throw pybind11::error_already_set();
    }
    return *found;
}

}  // namespace elf
