// The dynamic symbols, named with their versions as nm -D names them.
#include "common/elf_layout.hpp"
#include "common/elf_reader.hpp"
#include "common/elf_versions.hpp"

namespace elf {

namespace {

void sort_unique(std::vector<std::string> &names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

Symbols Image::symbols() const {
    Symbols result;
    if (!is_elf()) return result;
    View v(*source_);
    Layout layout(v);
    const Section *dynsym = layout.find(SHT_DYNSYM);
    if (!dynsym) return result;
    const Section *strings = layout.at(dynsym->link);
    if (!strings) return result;
    const std::uint64_t entsize = dynsym->entsize ? dynsym->entsize : ELF_SIZE(v, Sym);
    if (entsize < ELF_SIZE(v, Sym) || !v.fits(dynsym->offset, dynsym->size)) return result;
    const std::uint64_t count = dynsym->size / entsize;

    const Section *versym = layout.find(SHT_GNU_versym);
    if (versym && !v.fits(versym->offset, versym->size)) versym = nullptr;
    const auto versions = read_versions(v, sectioned_version_tables(v, layout)).names;

    // Entry 0 is the reserved null symbol.
    for (std::uint64_t i = 1; i < count; ++i) {
        const std::uint64_t at = dynsym->offset + i * entsize;
        const unsigned info = static_cast<unsigned>(ELF_GET(v, at, Sym, st_info));
        const bool undefined = ELF_GET(v, at, Sym, st_shndx) == SHN_UNDEF;
        // Section and file symbols describe the object, not its interface.
        if (ELF64_ST_TYPE(info) == STT_SECTION || ELF64_ST_TYPE(info) == STT_FILE) continue;
        std::string text = v.name(strings->offset, strings->size, ELF_GET(v, at, Sym, st_name));
        if (text.empty()) continue;
        const std::uint64_t versym_at = i * sizeof(Elf64_Versym);
        if (versym && versym_at + sizeof(Elf64_Versym) <= versym->size) {
            // Index 0 is local and 1 the unversioned global; the high bit
            // only hides the version from static linking. The symbol that
            // names a version definition itself carries no version.
            constexpr std::uint64_t kIndexBits = 0x7fff;  // all but the hidden bit
            const std::uint64_t index = v.u16(versym->offset + versym_at) & kIndexBits;
            auto found = index > VER_NDX_GLOBAL ? versions.find(index) : versions.end();
            if (found != versions.end() && found->second != text) text += "@" + found->second;
        }
        if (undefined && ELF64_ST_BIND(info) == STB_WEAK) result.weak.push_back(text);
        (undefined ? result.undefined : result.defined).push_back(std::move(text));
    }
    sort_unique(result.defined);
    sort_unique(result.undefined);
    sort_unique(result.weak);
    return result;
}

}  // namespace elf
