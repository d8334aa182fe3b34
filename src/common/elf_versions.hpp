// The ELF reader's one reading of version records, for the loader's view
// (the records the dynamic table gives) and the tools' (the version
// sections), the symbols' version names included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/elf_layout.hpp"
#include "common/elf_reader.hpp"

namespace elf {

// Where a file's version records lie: each chain's bytes, the count of
// records its header gives, and the strings its names are in.
struct VersionTables {
    struct Chain {
        Table within;
        std::uint64_t count = 0;
        std::optional<Table> strings;
    };
    std::optional<Chain> definitions, needs;
    // Records of a version other than 1 are the loader's to refuse.
    bool record_versions = false;
};

// What the records say: the versions, and the name of each version index
// (a definition's before a need's), which the symbols' versions refer to.
struct VersionRecords {
    Versions versions;
    std::unordered_map<std::uint64_t, std::string> names;
};

VersionRecords read_versions(const View &v, const VersionTables &tables);

// The version sections, their counts from sh_info.
VersionTables sectioned_version_tables(const View &v, const Layout &layout);

}  // namespace elf
