#include "common/elf_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "support/descriptor.hpp"
#include "support/file_system.hpp"

namespace elf {

namespace {

constexpr unsigned char kMagic[4] = {0x7f, 'E', 'L', 'F'};

constexpr std::uint32_t SHT_DYNAMIC = 6, SHT_DYNSYM = 11;
constexpr std::uint32_t SHT_GNU_verdef = 0x6ffffffd, SHT_GNU_verneed = 0x6ffffffe, SHT_GNU_versym = 0x6fffffff;
constexpr std::uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_GNU_STACK = 0x6474e551;
constexpr std::uint32_t PF_X = 1;
constexpr std::int64_t DT_NULL = 0, DT_NEEDED = 1, DT_STRTAB = 5, DT_SONAME = 14, DT_RPATH = 15, DT_RUNPATH = 29,
                         DT_FLAGS_1 = 0x6ffffffb;
constexpr std::int64_t DT_VERDEF = 0x6ffffffc, DT_VERDEFNUM = 0x6ffffffd, DT_VERNEED = 0x6ffffffe,
                       DT_VERNEEDNUM = 0x6fffffff;
constexpr std::int64_t DT_AUXILIARY = 0x7ffffffd, DT_FILTER = 0x7fffffff, DT_AUDIT = 0x6ffffefc,
                       DT_DEPAUDIT = 0x6ffffefb;
constexpr std::uint64_t DF_1_PIE = 0x08000000, DF_1_NODEFLIB = 0x00000800;
constexpr unsigned STT_SECTION = 3, STT_FILE = 4, STB_WEAK = 2;

std::system_error last_error() { return std::system_error(errno, std::generic_category()); }

}  // namespace

// Reads from the file through pread rather than a mapping: a file that
// shrinks while it is read (a package upgrade running beside the check) must
// become a read error, where a mapped page past the new end would kill the
// process with SIGBUS. Blocks stay loaded for the life of the reader, so the
// tables a question walks are read once.
class Source {
public:
    Source(support::Descriptor fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

    std::uint64_t size() const { return size_; }

    // The bytes of one block, loaded on first use; the caller has checked
    // that `offset` lies inside the file.
    const unsigned char *at(std::uint64_t offset, std::uint64_t &room) const {
        const std::uint64_t index = offset / kBlock;
        if (index != last_index_ || !last_) {
            std::unique_ptr<unsigned char[]> &slot = blocks_[index];
            if (!slot) slot = load(index);
            last_index_ = index;
            last_ = slot.get();
        }
        const std::uint64_t start = index * kBlock;
        room = std::min<std::uint64_t>(kBlock, size_ - start) - (offset - start);
        return last_ + (offset - start);
    }

    // Reads [offset, offset + length) of the file, which the caller has
    // checked, into `out`.
    void copy(std::uint64_t offset, std::uint64_t length, unsigned char *out) const {
        while (length > 0) {
            std::uint64_t room = 0;
            const unsigned char *bytes = at(offset, room);
            const std::uint64_t step = std::min(room, length);
            std::memcpy(out, bytes, step);
            out += step;
            offset += step;
            length -= step;
        }
    }

    // Reads `length` bytes at `offset` straight from the file; fewer than
    // asked means the file shrank.
    void read_exact(std::uint64_t offset, std::uint64_t length, unsigned char *out) const {
        while (length > 0) {
            ssize_t got = ::pread(fd_.get(), out, length, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw last_error();
            if (got == 0) throw std::system_error(EIO, std::generic_category(), "file shrank while read");
            out += got;
            offset += static_cast<std::uint64_t>(got);
            length -= static_cast<std::uint64_t>(got);
        }
    }

private:
    static constexpr std::uint64_t kBlock = 64 * 1024;

    std::unique_ptr<unsigned char[]> load(std::uint64_t index) const {
        const std::uint64_t start = index * kBlock;
        const std::uint64_t length = std::min<std::uint64_t>(kBlock, size_ - start);
        auto block = std::make_unique<unsigned char[]>(length);
        read_exact(start, length, block.get());
        return block;
    }

    support::Descriptor fd_;
    std::uint64_t size_;
    mutable std::unordered_map<std::uint64_t, std::unique_ptr<unsigned char[]>> blocks_;
    mutable std::uint64_t last_index_ = 0;
    mutable const unsigned char *last_ = nullptr;
};

namespace {

// Bounds-checked, endian-aware reads from the file. Every accessor returns 0
// (or an empty name) past the end, so a damaged header can only lead to
// fewer answers.
class View {
public:
    explicit View(const Source &source) : source_(source) {
        wide_ = u8(4) == 2;
        swap_ = u8(5) == 2;
    }

    bool wide() const { return wide_; }
    std::uint64_t size() const { return source_.size(); }

    bool fits(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size() && length <= size() - offset;
    }

    // The part of [offset, offset + length) that lies inside the file: a
    // table whose stated size runs past the end is read as far as it goes.
    std::uint64_t clamp(std::uint64_t offset, std::uint64_t length) const {
        return offset > size() ? 0 : std::min(length, size() - offset);
    }

    std::uint64_t u8(std::uint64_t at) const { return read(at, 1); }
    std::uint64_t u16(std::uint64_t at) const { return read(at, 2); }
    std::uint64_t u32(std::uint64_t at) const { return read(at, 4); }
    std::uint64_t u64(std::uint64_t at) const { return read(at, 8); }
    // A field that is 4 bytes in 32-bit files and 8 in 64-bit ones.
    std::uint64_t word(std::uint64_t at) const { return wide_ ? u64(at) : u32(at); }

    // A NUL-terminated name inside [table, table + table_size).
    std::string name(std::uint64_t table, std::uint64_t table_size, std::uint64_t index) const {
        if (!fits(table, table_size) || index >= table_size) return {};
        std::string result;
        std::uint64_t at = table + index, left = table_size - index;
        while (left > 0) {
            std::uint64_t room = 0;
            const char *start = reinterpret_cast<const char *>(source_.at(at, room));
            const std::size_t span = static_cast<std::size_t>(std::min(room, left));
            const std::size_t length = strnlen(start, span);
            result.append(start, length);
            if (length < span) break;
            at += span;
            left -= span;
        }
        return result;
    }

private:
    std::uint64_t read(std::uint64_t at, unsigned width) const {
        if (!fits(at, width)) return 0;
        unsigned char bytes[8];
        source_.copy(at, width, bytes);
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            unsigned shift = swap_ ? 8 * (width - 1 - i) : 8 * i;
            value |= static_cast<std::uint64_t>(bytes[i]) << shift;
        }
        return value;
    }

    const Source &source_;
    bool wide_ = false;
    bool swap_ = false;
};

struct Section {
    std::uint32_t type = 0;
    std::uint64_t offset = 0, size = 0, entsize = 0;
    std::uint32_t link = 0, info = 0;
};

struct Segment {
    std::uint32_t type = 0, flags = 0;
    std::uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0, align = 0;
};

// The header tables of one file, read once per question.
class Layout {
public:
    explicit Layout(const View &v) : v_(v) {
        const bool w = v.wide();
        type_ = static_cast<std::uint16_t>(v.u16(16));
        read_sections(v.word(w ? 40 : 32), v.u16(w ? 58 : 46), v.u16(w ? 60 : 48));
        read_segments(v.word(w ? 32 : 28), v.u16(w ? 54 : 42), v.u16(w ? 56 : 44));
    }

    std::uint16_t type() const { return type_; }
    const std::vector<Section> &sections() const { return sections_; }
    const std::vector<Segment> &segments() const { return segments_; }

    const Section *find(std::uint32_t type) const {
        for (const Section &s : sections_)
            if (s.type == type) return &s;
        return nullptr;
    }
    const Section *at(std::uint32_t index) const { return index < sections_.size() ? &sections_[index] : nullptr; }

    bool has_segment(std::uint32_t type) const {
        return std::any_of(segments_.begin(), segments_.end(), [&](const Segment &s) { return s.type == type; });
    }

    // File offset of a virtual address inside a loaded segment.
    std::optional<std::uint64_t> offset_of(std::uint64_t vaddr) const {
        for (const Segment &s : segments_)
            if (s.type == PT_LOAD && vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) return s.offset + (vaddr - s.vaddr);
        return std::nullopt;
    }

    // The bytes from a virtual address to the end of the file part of the
    // loaded segment holding it.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> loaded_from(std::uint64_t vaddr) const {
        for (const Segment &s : segments_)
            if (s.type == PT_LOAD && vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz)
                return std::make_pair(s.offset + (vaddr - s.vaddr), s.filesz - (vaddr - s.vaddr));
        return std::nullopt;
    }

private:
    void read_sections(std::uint64_t offset, std::uint64_t entsize, std::uint64_t count) {
        const bool w = v_.wide();
        if (offset == 0 || entsize < (w ? 64u : 40u)) return;
        // More than 0xff00 sections: the real count sits in section 0.
        if (count == 0 && v_.fits(offset, entsize)) count = v_.word(offset + (w ? 32 : 20));
        if (count > v_.size() / entsize || !v_.fits(offset, count * entsize)) return;
        sections_.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t at = offset + i * entsize;
            Section s;
            s.type = static_cast<std::uint32_t>(v_.u32(at + 4));
            s.offset = v_.word(at + (w ? 24 : 16));
            s.size = v_.word(at + (w ? 32 : 20));
            s.link = static_cast<std::uint32_t>(v_.u32(at + (w ? 40 : 24)));
            s.info = static_cast<std::uint32_t>(v_.u32(at + (w ? 44 : 28)));
            s.entsize = v_.word(at + (w ? 56 : 36));
            sections_.push_back(s);
        }
    }

    void read_segments(std::uint64_t offset, std::uint64_t entsize, std::uint64_t count) {
        const bool w = v_.wide();
        if (offset == 0 || entsize < (w ? 56u : 32u)) return;
        if (count > v_.size() / entsize || !v_.fits(offset, count * entsize)) return;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t at = offset + i * entsize;
            Segment s;
            s.type = static_cast<std::uint32_t>(v_.u32(at));
            s.flags = static_cast<std::uint32_t>(v_.u32(at + (w ? 4 : 24)));
            s.offset = v_.word(at + (w ? 8 : 4));
            s.vaddr = v_.word(at + (w ? 16 : 8));
            s.filesz = v_.word(at + (w ? 32 : 16));
            s.memsz = v_.word(at + (w ? 40 : 20));
            s.align = v_.word(at + (w ? 48 : 28));
            segments_.push_back(s);
        }
    }

    const View &v_;
    std::uint16_t type_ = 0;
    std::vector<Section> sections_;
    std::vector<Segment> segments_;
};

struct Table {
    std::uint64_t offset = 0, size = 0;
};

// Where the dynamic entries and their string table lie: the .dynamic
// section when the file has section headers, else the PT_DYNAMIC segment
// with DT_STRTAB mapped through the loaded segments.
struct DynamicTables {
    Table entries;
    Table strings;
};

std::optional<DynamicTables> locate_dynamic(const View &v, const Layout &layout) {
    const std::uint64_t entsize = v.wide() ? 16 : 8;
    DynamicTables found;
    if (const Section *dyn = layout.find(SHT_DYNAMIC)) {
        found.entries = {dyn->offset, v.clamp(dyn->offset, dyn->size)};
        if (const Section *str = layout.at(dyn->link)) found.strings = {str->offset, str->size};
        return found;
    }
    for (const Segment &s : layout.segments()) {
        if (s.type != PT_DYNAMIC) continue;
        // The stated size is only a claim: the walk ends with the file and,
        // as for the loader, at DT_NULL; the last DT_STRTAB before it counts.
        found.entries = {s.offset, v.clamp(s.offset, s.filesz)};
        std::optional<std::uint64_t> strtab;
        for (std::uint64_t at = s.offset; at + entsize <= s.offset + found.entries.size; at += entsize) {
            const std::int64_t tag = static_cast<std::int64_t>(v.word(at));
            if (tag == DT_NULL) break;
            if (tag == DT_STRTAB) strtab = v.word(at + entsize / 2);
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
    const std::uint64_t entsize = v.wide() ? 16 : 8;
    Entries entries;
    for (std::uint64_t at = table.offset; at - table.offset + entsize <= table.size && v.fits(at, entsize);
         at += entsize) {
        const std::int64_t tag = static_cast<std::int64_t>(v.wide() ? v.u64(at) : static_cast<std::int32_t>(v.u32(at)));
        if (tag == DT_NULL) break;
        entries.emplace_back(tag, v.word(at + entsize / 2));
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

// The file bytes a virtual address leads to, up to the end of the file part
// of the loaded segment that holds it: what the loader reads there.
std::optional<Table> loaded_table(const Layout &layout, std::uint64_t vaddr) {
    const auto from = layout.loaded_from(vaddr);
    if (!from) return std::nullopt;
    return Table{from->first, from->second};
}

// The string table a version section links to; nothing when it has none.
std::optional<Table> strings_of(const Layout &layout, const Section &section) {
    const Section *strings = layout.at(section.link);
    if (!strings) return std::nullopt;
    return Table{strings->offset, strings->size};
}

// Follows a chain of version records inside `within`: `count` records at
// most, as the header gives them, each `record_size` bytes with its link to
// the next at `next_field`. A record outside the section, a zero link or an
// offset met before (anywhere in this walk: damaged files loop) ends it.
template <typename Visit>
void follow_chain(const View &v, const Table &within, std::uint64_t first, std::uint64_t count,
                  std::uint64_t record_size, std::uint64_t next_field, std::unordered_set<std::uint64_t> &seen,
                  Visit visit) {
    const std::uint64_t end = within.offset + within.size;
    std::uint64_t at = first;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at < within.offset || at > end || end - at < record_size || !seen.insert(at).second) return;
        visit(at);
        const std::uint64_t next = v.u32(at + next_field);
        if (next == 0) return;
        at += next;
    }
}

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

Versions read_versions(const View &v, const VersionTables &tables) {
    constexpr std::uint64_t kDefSize = 20, kDefAuxSize = 8, kNeedSize = 16, kNeedAuxSize = 16;
    Versions result;
    std::unordered_set<std::uint64_t> seen;
    // A chain that ends before the count its header gives was damaged.
    auto counted = [&](std::uint64_t expected, std::uint64_t got) {
        if (got != expected) result.complete = false;
    };
    // Hands each record of a chain to `record`, with the chain's strings;
    // a chain without strings, or with a record the loader does not know,
    // is incomplete.
    auto walk = [&](const std::optional<VersionTables::Chain> &chain, std::uint64_t record_size,
                    std::uint64_t next_field, const auto &record) {
        if (!chain) return;
        std::uint64_t walked = 0;
        if (chain->strings)
            follow_chain(v, chain->within, chain->within.offset, chain->count, record_size, next_field, seen,
                         [&](std::uint64_t at) {
                             ++walked;
                             if (tables.record_versions && v.u16(at) != 1) result.complete = false;
                             record(at, chain->within, *chain->strings);
                         });
        else
            result.complete = false;
        counted(chain->count, walked);
    };
    walk(tables.definitions, kDefSize, 16, [&](std::uint64_t at, const Table &within, const Table &strings) {
        const std::uint64_t aux = at + v.u32(at + 12), end = within.offset + within.size;
        if (v.u16(at + 6) == 0 || aux > end || end - aux < kDefAuxSize) {
            result.complete = false;
            return;
        }
        result.definitions.push_back(
            {static_cast<std::uint32_t>(v.u32(at + 8)), v.name(strings.offset, strings.size, v.u32(aux))});
    });
    walk(tables.needs, kNeedSize, 12, [&](std::uint64_t at, const Table &within, const Table &strings) {
        Versions::Need need{v.name(strings.offset, strings.size, v.u32(at + 4)), {}};
        std::uint64_t versions = 0;
        follow_chain(v, within, at + v.u32(at + 8), v.u16(at + 2), kNeedAuxSize, 12, seen, [&](std::uint64_t aux) {
            ++versions;
            need.versions.push_back(
                {static_cast<std::uint32_t>(v.u32(aux)), v.name(strings.offset, strings.size, v.u32(aux + 8))});
        });
        counted(v.u16(at + 2), versions);
        result.needs.push_back(std::move(need));
    });
    return result;
}

// Version names by version index: definitions (what a library provides)
// and needs (what a file requires from others) share one index space.
std::unordered_map<std::uint64_t, std::string> version_names(const View &v, const Layout &layout) {
    constexpr std::uint64_t kDefSize = 20, kDefAuxSize = 8, kNeedSize = 16, kNeedAuxSize = 16;
    std::unordered_map<std::uint64_t, std::string> names;
    std::unordered_set<std::uint64_t> seen;
    auto name_of = [&](const Section &strings, std::uint64_t index, std::uint64_t name_at) {
        if (!names.count(index)) names.emplace(index, v.name(strings.offset, strings.size, v.u32(name_at)));
    };
    auto walk = [&](const Section *section, bool definitions) {
        if (!section) return;
        const Section *strings = layout.at(section->link);
        if (!strings) return;
        const Table within{section->offset, v.clamp(section->offset, section->size)};
        if (definitions) {
            // Only the first auxiliary entry of a definition names it.
            follow_chain(v, within, within.offset, section->info, kDefSize, 16, seen, [&](std::uint64_t at) {
                const std::uint64_t aux = at + v.u32(at + 12), end = within.offset + within.size;
                if (v.u16(at + 6) > 0 && aux <= end && end - aux >= kDefAuxSize) name_of(*strings, v.u16(at + 4), aux);
            });
        } else {
            follow_chain(v, within, within.offset, section->info, kNeedSize, 12, seen, [&](std::uint64_t at) {
                follow_chain(v, within, at + v.u32(at + 8), v.u16(at + 2), kNeedAuxSize, 12, seen,
                             [&](std::uint64_t aux) { name_of(*strings, v.u16(aux + 6), aux + 8); });
            });
        }
    };
    walk(layout.find(SHT_GNU_verdef), true);
    walk(layout.find(SHT_GNU_verneed), false);
    return names;
}

void sort_unique(std::vector<std::string> &names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

bool Dynamic::operator==(const Dynamic &other) const {
    return needed == other.needed && soname == other.soname && pie == other.pie && nodeflib == other.nodeflib &&
           version_needs == other.version_needs && version_definitions == other.version_definitions &&
           rpath == other.rpath && runpath == other.runpath && filter_or_audit == other.filter_or_audit;
}

std::optional<Header> read_header(const unsigned char *bytes, std::size_t length) {
    if (length < kHeaderBytes || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return std::nullopt;
    Header header;
    header.elf_class = bytes[4];
    header.data = bytes[5];
    header.version = bytes[6];
    header.os_abi = bytes[7];
    header.abi_version = bytes[8];
    header.padding_clear = std::all_of(bytes + 9, bytes + 16, [](unsigned char byte) { return byte == 0; });
    const bool big = header.data == 2;
    auto number = [&](std::size_t at, unsigned width) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << 8 * (big ? width - 1 - i : i);
        return value;
    };
    header.type = static_cast<std::uint16_t>(number(16, 2));
    header.machine = static_cast<std::uint16_t>(number(18, 2));
    header.file_version = number(20, 4);
    return header;
}

Fit fit(const Header &header, unsigned char elf_class, std::uint16_t machine) {
    constexpr unsigned char kLittleEndian = 1, kCurrent = 1, kSystemV = 0, kGnu = 3;
    if (header.elf_class != elf_class) return Fit::OtherClass;
    // The machine is read as the loader's own byte order has it.
    const std::uint16_t raw_machine =
        header.data == 2 ? static_cast<std::uint16_t>(header.machine >> 8 | header.machine << 8) : header.machine;
    if (raw_machine != machine) return Fit::OtherMachine;
    if (header.data != kLittleEndian || header.version != kCurrent) return Fit::Refused;
    if (header.os_abi != kSystemV && header.os_abi != kGnu) return Fit::Refused;
    if (header.abi_version != 0) return header.os_abi == kGnu ? Fit::Unsure : Fit::Refused;
    if (!header.padding_clear || header.file_version != kCurrent) return Fit::Refused;
    return Fit::Loadable;
}

Image::Image(const std::string &path) : Image(AT_FDCWD, path) {}

Image::Image(int dir, const std::string &path) {
    support::Descriptor fd = support::open_nonblocking(dir, path);
    if (!fd) throw last_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw last_error();
    // Folders, devices and pipes are no ELF files; reading a FIFO would block.
    const std::uint64_t size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    source_ = std::make_unique<Source>(std::move(fd), size);
}

Image::~Image() = default;

bool Image::is_elf() const {
    View v(*source_);
    for (unsigned i = 0; i < sizeof kMagic; ++i)
        if (!v.fits(i, 1) || v.u8(i) != kMagic[i]) return false;
    return true;
}

Kind Image::kind() const {
    View v(*source_);
    // A header must be complete before its type can be trusted.
    if (!is_elf() || v.size() < 52) return Kind::NotElf;
    Layout layout(v);
    switch (layout.type()) {
        case 1: return Kind::Relocatable;
        case 2: return Kind::Executable;
        case 4: return Kind::Core;
        case 3: {
            // Position-independent programs are shared objects too: the PIE
            // flag marks them, and older ones are told by a program
            // interpreter without a SONAME (libc has both).
            Dynamic d = dynamic();
            if (d.pie || (layout.has_segment(PT_INTERP) && !d.soname)) return Kind::Executable;
            return Kind::SharedLibrary;
        }
        default: return Kind::Other;
    }
}

Dynamic Image::dynamic() const {
    if (!is_elf()) return {};
    View v(*source_);
    Layout layout(v);
    std::optional<DynamicTables> tables = locate_dynamic(v, layout);
    if (!tables) return {};
    return decode(v, entries_of(v, tables->entries), tables->strings);
}

Versions Image::versions() const {
    if (!is_elf()) return {};
    View v(*source_);
    Layout layout(v);
    VersionTables tables;
    if (const Section *section = layout.find(SHT_GNU_verdef)) {
        tables.definitions = VersionTables::Chain{{section->offset, v.clamp(section->offset, section->size)},
                                                  section->info, strings_of(layout, *section)};
    }
    if (const Section *section = layout.find(SHT_GNU_verneed)) {
        tables.needs = VersionTables::Chain{{section->offset, v.clamp(section->offset, section->size)},
                                            section->info, strings_of(layout, *section)};
    }
    return read_versions(v, tables);
}

std::optional<Loaded> Image::loaded() const {
    if (!is_elf()) return std::nullopt;
    View v(*source_);
    Layout layout(v);
    // Of several PT_DYNAMIC segments the loader keeps the last.
    const Segment *segment = nullptr;
    for (const Segment &s : layout.segments())
        if (s.type == PT_DYNAMIC) segment = &s;
    const std::optional<Table> table = segment ? loaded_table(layout, segment->vaddr) : std::nullopt;
    if (!table) return std::nullopt;
    const Entries entries = entries_of(v, *table);
    // The loader keeps the last entry of each kind.
    std::unordered_map<std::int64_t, std::uint64_t> last;
    for (const auto &[tag, value] : entries) last[tag] = value;
    auto address = [&](std::int64_t tag) -> std::optional<std::uint64_t> {
        const auto found = last.find(tag);
        return found == last.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
    };
    const std::optional<std::uint64_t> strtab = address(DT_STRTAB);
    const std::optional<Table> strings = strtab ? loaded_table(layout, *strtab) : std::nullopt;
    Loaded result;
    result.dynamic = decode(v, entries, strings.value_or(Table{}));
    VersionTables tables;
    tables.record_versions = true;
    auto chain = [&](std::int64_t tag, std::int64_t count_tag) -> std::optional<VersionTables::Chain> {
        const std::optional<std::uint64_t> at = address(tag);
        if (!at) return std::nullopt;
        const std::optional<std::uint64_t> count = address(count_tag);
        const std::optional<Table> within = loaded_table(layout, *at);
        // A chain the loader walks without a count to hold it to.
        if (!within || !count) return VersionTables::Chain{{}, 0, std::nullopt};
        return VersionTables::Chain{*within, *count, strings};
    };
    tables.definitions = chain(DT_VERDEF, DT_VERDEFNUM);
    tables.needs = chain(DT_VERNEED, DT_VERNEEDNUM);
    result.versions = read_versions(v, tables);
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

namespace {

// The identity a loader expects of a file it maps, besides the class and
// machine it checks itself (those of the file here): little-endian, the
// current version, the System V or GNU ABI at version 0, zero padding; and
// a whole header.
bool ordinary_identity(const View &v) {
    unsigned char bytes[kHeaderBytes];
    if (!v.fits(0, kHeaderBytes)) return false;
    for (std::size_t i = 0; i < kHeaderBytes; ++i) bytes[i] = static_cast<unsigned char>(v.u8(i));
    const std::optional<Header> header = read_header(bytes, kHeaderBytes);
    if (!header || (header->elf_class != 1 && header->elf_class != 2)) return false;
    return v.size() >= (v.wide() ? 64u : 52u) && fit(*header, header->elf_class, header->machine) == Fit::Loadable;
}

// Program header entries of the standard size, at least one.
bool ordinary_program_headers(const View &v) {
    const bool w = v.wide();
    return v.u16(w ? 54 : 42) == (w ? 56u : 32u) && v.u16(w ? 56 : 44) != 0;
}

// Loadable segments as a loader maps them without a complaint: page-aligned
// at least, in ascending order, their file part inside the file and no
// larger than their memory part.
bool ordinary_loads(const View &v, const Layout &layout) {
    bool any = false;
    std::uint64_t end = 0;
    for (const Segment &s : layout.segments()) {
        if (s.type != PT_LOAD) continue;
        if (s.align < 4096 || (s.align & (s.align - 1)) != 0 || ((s.vaddr - s.offset) & (s.align - 1)) != 0) return false;
        if (s.filesz > s.memsz || !v.fits(s.offset, s.filesz) || s.memsz > UINT64_MAX - s.vaddr || s.vaddr < end)
            return false;
        end = s.vaddr + s.memsz;
        any = true;
    }
    return any;
}

// A dynamic section that lies in a loaded segment and whose entries the
// loader takes without an assertion: relocation entries of the standard
// sizes and a PLT relocation kind it knows.
bool ordinary_dynamic(const View &v, const Layout &layout, const Segment &dynamic) {
    const std::optional<std::uint64_t> offset = layout.offset_of(dynamic.vaddr);
    if (!offset || *offset != dynamic.offset || !v.fits(dynamic.offset, dynamic.filesz)) return false;
    const bool w = v.wide();
    const std::uint64_t entsize = w ? 16 : 8;
    constexpr std::int64_t DT_RELA = 7, DT_RELAENT = 9, DT_REL = 17, DT_RELENT = 19, DT_PLTREL = 20, DT_RELRENT = 37;
    for (std::uint64_t at = dynamic.offset; at + entsize <= dynamic.offset + dynamic.filesz; at += entsize) {
        const std::int64_t tag = static_cast<std::int64_t>(w ? v.u64(at) : static_cast<std::int32_t>(v.u32(at)));
        const std::uint64_t value = v.word(at + entsize / 2);
        if (tag == DT_NULL) return true;
        if ((tag == DT_PLTREL && value != DT_REL && value != DT_RELA) || (tag == DT_RELAENT && value != (w ? 24u : 12u)) ||
            (tag == DT_RELENT && value != (w ? 16u : 8u)) || (tag == DT_RELRENT && value != (w ? 8u : 4u)))
            return false;
    }
    return false;  // no DT_NULL within the segment
}

}  // namespace

std::optional<int> Image::loader_verdict() const {
    if (!is_elf()) return std::nullopt;
    View v(*source_);
    if (!ordinary_identity(v)) return std::nullopt;
    Layout layout(v);
    // Only programs and shared objects are loaded at all: an object file
    // or a core dump is refused at its header.
    if (layout.type() != 2 && layout.type() != 3) return kVerdictRefused;
    if (!ordinary_program_headers(v) || !ordinary_loads(v, layout)) return std::nullopt;
    const Segment *dynamic = nullptr;
    bool interpreter = false;
    for (const Segment &s : layout.segments()) {
        if (s.type == PT_DYNAMIC) dynamic = &s;
        if (s.type == PT_INTERP) interpreter = true;
        // An executable stack needs the loader's consent, which the system's
        // policy may refuse.
        if (s.type == PT_GNU_STACK && (s.flags & PF_X) != 0) return std::nullopt;
    }
    if (!dynamic) return kVerdictRefused;
    if (!ordinary_dynamic(v, layout, *dynamic)) return std::nullopt;
    return interpreter ? kVerdictDynamic : kVerdictStatic;
}

Symbols Image::symbols() const {
    Symbols result;
    if (!is_elf()) return result;
    View v(*source_);
    Layout layout(v);
    const Section *dynsym = layout.find(SHT_DYNSYM);
    if (!dynsym) return result;
    const Section *strings = layout.at(dynsym->link);
    if (!strings) return result;
    const std::uint64_t entsize = dynsym->entsize ? dynsym->entsize : (v.wide() ? 24 : 16);
    if (entsize < (v.wide() ? 24u : 16u) || !v.fits(dynsym->offset, dynsym->size)) return result;
    const std::uint64_t count = dynsym->size / entsize;

    const Section *versym = layout.find(SHT_GNU_versym);
    if (versym && !v.fits(versym->offset, versym->size)) versym = nullptr;
    const auto versions = version_names(v, layout);

    // Entry 0 is the reserved null symbol.
    for (std::uint64_t i = 1; i < count; ++i) {
        std::uint64_t at = dynsym->offset + i * entsize;
        std::uint64_t name_index = v.u32(at);
        unsigned info = static_cast<unsigned>(v.u8(at + (v.wide() ? 4 : 12)));
        std::uint64_t shndx = v.u16(at + (v.wide() ? 6 : 14));
        // Section and file symbols describe the object, not its interface.
        if ((info & 0xf) == STT_SECTION || (info & 0xf) == STT_FILE) continue;
        std::string text = v.name(strings->offset, strings->size, name_index);
        if (text.empty()) continue;
        if (versym && 2 * i + 2 <= versym->size) {
            // Index 0 is local and 1 the unversioned global; the high bit
            // only hides the version from static linking. The symbol that
            // names a version definition itself carries no version.
            std::uint64_t index = v.u16(versym->offset + 2 * i) & 0x7fff;
            auto found = index > 1 ? versions.find(index) : versions.end();
            if (found != versions.end() && found->second != text) text += "@" + found->second;
        }
        if (shndx == 0 && (info >> 4) == STB_WEAK) result.weak.push_back(text);
        (shndx == 0 ? result.undefined : result.defined).push_back(std::move(text));
    }
    sort_unique(result.defined);
    sort_unique(result.undefined);
    sort_unique(result.weak);
    return result;
}

std::vector<std::string> Image::strings(std::size_t min_length) const {
    std::vector<std::string> result;
    each_string(min_length, [&](std::string_view text) { result.emplace_back(text); });
    return result;
}

namespace {
bool is_printable(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; }
}  // namespace

void Image::each_string(std::size_t min_length, const std::function<void(std::string_view)> &visit) const {
    // Streamed in chunks rather than through the block store: the whole
    // file is read once and need not stay loaded. A run is copied only when
    // it crosses the end of a chunk.
    std::string carried;
    std::vector<unsigned char> chunk(1 << 20);
    const std::uint64_t size = source_->size();
    for (std::uint64_t offset = 0; offset < size; offset += chunk.size()) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - offset));
        source_->read_exact(offset, length, chunk.data());
        const char *bytes = reinterpret_cast<const char *>(chunk.data());
        std::size_t start = 0;
        while (start < length) {
            std::size_t end = start;
            while (end < length && is_printable(chunk[end])) ++end;
            if (end == length) {
                carried.append(bytes + start, end - start);
                break;
            }
            if (!carried.empty()) {
                carried.append(bytes + start, end - start);
                if (carried.size() >= min_length) visit(carried);
                carried.clear();
            } else if (end - start >= min_length) {
                visit(std::string_view(bytes + start, end - start));
            }
            start = end + 1;
        }
    }
    if (carried.size() >= min_length) visit(carried);
}

namespace {

bool holds_any(std::string_view text, const std::vector<std::string_view> &needles) {
    for (std::string_view needle : needles)
        if (!needle.empty() && text.find(needle) != std::string_view::npos) return true;
    return false;
}

}  // namespace

void Image::each_string_holding(std::size_t min_length, const std::vector<std::string_view> &needles,
                                const std::function<void(std::string_view)> &visit) const {
    // Read in chunks through one buffer per thread: the files are often
    // hundreds of megabytes, and fresh memory for each costs more than the
    // search. A run that reaches the end of a chunk is carried into the next.
    constexpr std::size_t kChunk = 1 << 20;
    thread_local std::vector<unsigned char> chunk(kChunk);
    std::string carried;
    auto finish_carried = [&] {
        if (carried.size() >= min_length && holds_any(carried, needles)) visit(carried);
        carried.clear();
    };
    const std::uint64_t size = source_->size();
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // start, end
    for (std::uint64_t offset = 0; offset < size; offset += kChunk) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
        source_->read_exact(offset, length, chunk.data());
        const unsigned char *bytes = chunk.data();
        const char *data = reinterpret_cast<const char *>(bytes);
        std::size_t from = 0;
        if (!carried.empty()) {
            while (from < length && is_printable(bytes[from])) ++from;
            carried.append(data, from);
            if (from == length) continue;
            finish_carried();
        }
        // The run touching the chunk's end may go on in the next one; every
        // run before it ends inside this chunk.
        std::size_t tail = length;
        while (tail > from && is_printable(bytes[tail - 1])) --tail;
        runs.clear();
        for (std::string_view needle : needles) {
            std::size_t at = from;
            while (!needle.empty() && at + needle.size() <= tail) {
                const void *hit = ::memmem(data + at, tail - at, needle.data(), needle.size());
                if (!hit) break;
                std::size_t start = static_cast<const char *>(hit) - data, end = start + needle.size();
                while (start > from && is_printable(bytes[start - 1])) --start;
                while (end < tail && is_printable(bytes[end])) ++end;
                if (end - start >= min_length) runs.emplace_back(start, end);
                at = end;
            }
        }
        std::sort(runs.begin(), runs.end());
        runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
        for (const auto &[start, end] : runs) visit(std::string_view(data + start, end - start));
        carried.assign(data + tail, length - tail);
    }
    finish_carried();
}

bool is_elf(const std::string &path) {
    support::Descriptor fd = support::open_nonblocking(path);
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw last_error();
    }
    unsigned char head[4] = {};
    ssize_t got = support::is_regular(fd.get()) ? ::pread(fd.get(), head, sizeof head, 0) : 0;
    if (got < 0) throw last_error();
    return got == 4 && std::memcmp(head, kMagic, 4) == 0;
}

const char *kind_word(Kind kind) {
    switch (kind) {
        case Kind::SharedLibrary: return "lib";
        case Kind::Executable: return "exe";
        default: return "";
    }
}

}  // namespace elf
