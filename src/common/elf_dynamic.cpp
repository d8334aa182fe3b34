// The dynamic table: as the tools read it (the .dynamic section) and as the
// loader does (the PT_DYNAMIC segment, its addresses taken through the
// loaded segments), with the version records it leads to.
#include <unordered_map>

#include "common/elf_layout.hpp"
#include "common/elf_reader.hpp"
#include "common/elf_versions.hpp"

namespace elf {

namespace {

// Where the dynamic entries and their string table lie: the .dynamic
// section when the file has section headers, else the PT_DYNAMIC segment
// with DT_STRTAB mapped through the loaded segments.
struct DynamicTables {
    Table entries;
    Table strings;
};

std::optional<DynamicTables> locate_dynamic(const View &v, const Layout &layout) {
    const std::uint64_t entsize = ELF_SIZE(v, Dyn);
    DynamicTables found;
    if (const Section *dyn = layout.find(SHT_DYNAMIC)) {
        found.entries = {dyn->offset, v.clamp(dyn->offset, dyn->size)};
        found.strings = layout.linked(*dyn).value_or(Table{});
        return found;
    }
    for (const Segment &s : layout.segments()) {
        if (s.type != PT_DYNAMIC) continue;
        // The stated size is only a claim: the walk ends with the file and,
        // as for the loader, at DT_NULL; the last DT_STRTAB before it counts.
        found.entries = {s.offset, v.clamp(s.offset, s.filesz)};
        std::optional<std::uint64_t> strtab;
        for (std::uint64_t at = s.offset; at + entsize <= s.offset + found.entries.size; at += entsize) {
            const std::int64_t tag = dynamic_tag(v, at);
            if (tag == DT_NULL) break;
            if (tag == DT_STRTAB) strtab = ELF_GET(v, at, Dyn, d_un);
        }
        if (strtab)
            if (auto offset = layout.offset_of(*strtab)) found.strings = {*offset, v.size() - *offset};
        return found;
    }
    return std::nullopt;
}

using Entries = std::vector<std::pair<std::int64_t, std::uint64_t>>;

// The entries of a dynamic table up to DT_NULL or the table's end.
Entries entries_of(const View &v, const Table &table) {
    const std::uint64_t entsize = ELF_SIZE(v, Dyn);
    Entries entries;
    for (std::uint64_t at = table.offset; at - table.offset + entsize <= table.size && v.fits(at, entsize);
         at += entsize) {
        const std::int64_t tag = dynamic_tag(v, at);
        if (tag == DT_NULL) break;
        entries.emplace_back(tag, ELF_GET(v, at, Dyn, d_un));
    }
    return entries;
}

Dynamic decode(const View &v, const Entries &entries, const Table &str) {
    Dynamic result;
    for (const auto &[tag, value] : entries) {
        if (tag == DT_NEEDED) result.needed.push_back(v.name(str.offset, str.size, value));
        if (tag == DT_SONAME) result.soname = v.name(str.offset, str.size, value);
        if (tag == DT_RPATH) result.rpath = v.name(str.offset, str.size, value);
        if (tag == DT_RUNPATH) result.runpath = v.name(str.offset, str.size, value);
        if (tag == DT_FLAGS_1) {
            result.pie = (value & DF_1_PIE) != 0;
            result.nodeflib = (value & DF_1_NODEFLIB) != 0;
        }
        if (tag == DT_VERNEED) result.version_needs = true;
        if (tag == DT_VERDEF) result.version_definitions = true;
        if (tag == DT_FILTER || tag == DT_AUXILIARY || tag == DT_AUDIT || tag == DT_DEPAUDIT)
            result.filter_or_audit = true;
    }
    return result;
}

}  // namespace

bool Dynamic::operator==(const Dynamic &other) const {
    return needed == other.needed && soname == other.soname && pie == other.pie && nodeflib == other.nodeflib &&
           version_needs == other.version_needs && version_definitions == other.version_definitions &&
           rpath == other.rpath && runpath == other.runpath && filter_or_audit == other.filter_or_audit;
}

Dynamic Image::dynamic() const {
    if (!is_elf()) return {};
    View v(*source_);
    Layout layout(v);
    std::optional<DynamicTables> tables = locate_dynamic(v, layout);
    if (!tables) return {};
    return decode(v, entries_of(v, tables->entries), tables->strings);
}

std::optional<Loaded> Image::loaded() const {
    if (!is_elf()) return std::nullopt;
    View v(*source_);
    Layout layout(v);
    // _dl_map_object_from_fd keeps the last PT_DYNAMIC segment.
    const Segment *segment = nullptr;
    for (const Segment &s : layout.segments())
        if (s.type == PT_DYNAMIC) segment = &s;
    const std::optional<Table> table = segment ? layout.loaded_from(segment->vaddr) : std::nullopt;
    if (!table) return std::nullopt;
    const Entries entries = entries_of(v, *table);
    // elf_get_dynamic_info keeps the last entry of each kind.
    std::unordered_map<std::int64_t, std::uint64_t> last;
    for (const auto &[tag, value] : entries) last[tag] = value;
    auto address = [&](std::int64_t tag) -> std::optional<std::uint64_t> {
        const auto found = last.find(tag);
        return found == last.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
    };
    const std::optional<std::uint64_t> strtab = address(DT_STRTAB);
    const std::optional<Table> strings = strtab ? layout.loaded_from(*strtab) : std::nullopt;
    Loaded result;
    result.dynamic = decode(v, entries, strings.value_or(Table{}));
    VersionTables tables;
    tables.record_versions = true;
    auto chain = [&](std::int64_t tag, std::int64_t count_tag) -> std::optional<VersionTables::Chain> {
        const std::optional<std::uint64_t> at = address(tag);
        if (!at) return std::nullopt;
        const std::optional<std::uint64_t> count = address(count_tag);
        const std::optional<Table> within = layout.loaded_from(*at);
        // One outside the loaded segments, or without the count the tools
        // hold it to, only the loader can tell of.
        if (!within || !count) return VersionTables::Chain{{}, 0, std::nullopt};
        return VersionTables::Chain{*within, *count, strings};
    };
    tables.definitions = chain(DT_VERDEF, DT_VERDEFNUM);
    tables.needs = chain(DT_VERNEED, DT_VERNEEDNUM);
    result.versions = read_versions(v, tables).versions;
    if (!layout.sections().empty()) {
        const Versions sectioned = versions();
        result.sections_agree = result.dynamic == dynamic() && result.versions.needs == sectioned.needs &&
                                result.versions.definitions == sectioned.definitions;
    }
    return result;
}

std::optional<std::string> Image::interpreter() const {
    if (!is_elf()) return std::nullopt;
    View v(*source_);
    Layout layout(v);
    for (const Segment &s : layout.segments()) {
        if (s.type != PT_INTERP || !v.fits(s.offset, s.filesz) || s.filesz == 0) continue;
        // The path ends at its first NUL, as the kernel and the loader read it.
        return v.name(s.offset, s.filesz, 0);
    }
    return std::nullopt;
}

}  // namespace elf
