// Version records. The loader reads them by their links alone:
// _dl_check_map_versions follows each chain of needs and each need's chain
// of versions until a link of 0, and match_symbol the chain of definitions.
// The tools go by the counts instead (DT_VERNEEDNUM, DT_VERDEFNUM, sh_info,
// vn_cnt). A chain is read where the two agree; where they part, only the
// loader can tell what it requires.
#include <unordered_set>

#include "common/elf_layout.hpp"
#include "common/elf_reader.hpp"
#include "common/elf_versions.hpp"

namespace elf {

namespace {

// Follows a chain of version records from `first`, each `record_size`
// bytes with its link to the next (from itself) at `next_field`, handing
// each to `visit`. The walk is held to the file: it ends at a record
// outside `within`, at an offset met before anywhere in this reading
// (damaged files share or loop records) and after the `count` records its
// header gives. True where the chain ends there with a link of 0, as both
// the loader and the tools read it; false where the two part (a chain the
// loader reads on, or ends before the count).
template <typename Visit>
bool follow_chain(const View &v, const Table &within, std::uint64_t first, std::uint64_t count,
                  std::uint64_t record_size, std::uint64_t next_field, std::unordered_set<std::uint64_t> &seen,
                  Visit visit) {
    const std::uint64_t end = within.offset + within.size;
    std::uint64_t at = first;
    for (std::uint64_t walked = 1; walked <= count; ++walked) {
        if (at < within.offset || at > end || end - at < record_size || !seen.insert(at).second) return false;
        visit(at);
        const std::uint64_t next = v.u32(at + next_field);
        if (next == 0) return walked == count;
        at += next;
    }
    return false;
}

}  // namespace

VersionRecords read_versions(const View &v, const VersionTables &tables) {
    VersionRecords result;
    Versions &versions = result.versions;
    std::unordered_set<std::uint64_t> seen;
    auto known = [&](std::uint64_t record_version, std::uint64_t current) {
        if (tables.record_versions && record_version != current) versions.complete = false;
    };
    // Hands each record of a chain to `record` with the chain's bytes and
    // strings; a chain without strings, or not as its count says, leaves
    // the versions incomplete.
    auto walk = [&](const std::optional<VersionTables::Chain> &chain, std::uint64_t record_size,
                    std::uint64_t next_field, const auto &record) {
        if (!chain) return;
        const bool whole = chain->strings &&
                           follow_chain(v, chain->within, chain->within.offset, chain->count, record_size, next_field,
                                        seen, [&](std::uint64_t at) { record(at, chain->within, *chain->strings); });
        if (!whole) versions.complete = false;
    };
    auto text = [&](const Table &strings, std::uint64_t index) { return v.name(strings.offset, strings.size, index); };

    walk(tables.definitions, sizeof(Elf64_Verdef), offsetof(Elf64_Verdef, vd_next),
         [&](std::uint64_t at, const Table &within, const Table &strings) {
             known(ELF_GET(v, at, Verdef, vd_version), VER_DEF_CURRENT);
             // match_symbol names a definition by its first auxiliary entry.
             const std::uint64_t aux = at + ELF_GET(v, at, Verdef, vd_aux), end = within.offset + within.size;
             if (ELF_GET(v, at, Verdef, vd_cnt) == 0 || aux > end || end - aux < sizeof(Elf64_Verdaux)) {
                 versions.complete = false;
                 return;
             }
             Version version{static_cast<std::uint32_t>(ELF_GET(v, at, Verdef, vd_hash)),
                             text(strings, ELF_GET(v, aux, Verdaux, vda_name))};
             result.names.emplace(ELF_GET(v, at, Verdef, vd_ndx), version.name);
             versions.definitions.push_back(std::move(version));
         });
    walk(tables.needs, sizeof(Elf64_Verneed), offsetof(Elf64_Verneed, vn_next),
         [&](std::uint64_t at, const Table &within, const Table &strings) {
             known(ELF_GET(v, at, Verneed, vn_version), VER_NEED_CURRENT);
             Versions::Need need{text(strings, ELF_GET(v, at, Verneed, vn_file)), {}};
             const bool whole = follow_chain(
                 v, within, at + ELF_GET(v, at, Verneed, vn_aux), ELF_GET(v, at, Verneed, vn_cnt),
                 sizeof(Elf64_Vernaux), offsetof(Elf64_Vernaux, vna_next), seen, [&](std::uint64_t aux) {
                     Version version{static_cast<std::uint32_t>(ELF_GET(v, aux, Vernaux, vna_hash)),
                                     text(strings, ELF_GET(v, aux, Vernaux, vna_name))};
                     result.names.emplace(ELF_GET(v, aux, Vernaux, vna_other), version.name);
                     need.versions.push_back(std::move(version));
                 });
             if (!whole) versions.complete = false;
             versions.needs.push_back(std::move(need));
         });
    return result;
}

VersionTables sectioned_version_tables(const View &v, const Layout &layout) {
    auto chain = [&](std::uint32_t type) -> std::optional<VersionTables::Chain> {
        const Section *section = layout.find(type);
        if (!section) return std::nullopt;
        return VersionTables::Chain{{section->offset, v.clamp(section->offset, section->size)}, section->info,
                                    layout.linked(*section)};
    };
    VersionTables tables;
    tables.definitions = chain(SHT_GNU_verdef);
    tables.needs = chain(SHT_GNU_verneed);
    return tables;
}

Versions Image::versions() const {
    if (!is_elf()) return {};
    View v(*source_);
    Layout layout(v);
    return read_versions(v, sectioned_version_tables(v, layout)).versions;
}

}  // namespace elf
