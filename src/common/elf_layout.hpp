// The ELF reader's own plumbing, shared by its files and no one else: the
// file's bytes read through pread, bounds-checked reads of the structures
// <elf.h> describes in either class and byte order, and the header tables.
//
// Every accessor answers 0 (or an empty name) past the end of the file, so
// a damaged header can only lead to fewer answers.
#pragma once

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/elf_reader.hpp"
#include "support/descriptor.hpp"

// Field `member` of the <elf.h> structure `Type` (Ehdr, Phdr, Shdr, Dyn,
// Sym, Verneed, ...) that starts at file offset `base`, read at its offset
// and width in a file of the view's class: the ElfW() of the loader's code.
#define ELF_GET(view, base, Type, member)                                                     \
    (view).field((base), (view).wide() ? offsetof(Elf64_##Type, member) : offsetof(Elf32_##Type, member), \
                 (view).wide() ? sizeof(Elf64_##Type::member) : sizeof(Elf32_##Type::member))

// The size of the <elf.h> structure `Type` in a file of the view's class.
#define ELF_SIZE(view, Type) ((view).wide() ? sizeof(Elf64_##Type) : sizeof(Elf32_##Type))

namespace elf {

inline std::system_error last_error() { return std::system_error(errno, std::generic_category()); }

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

// Bounds-checked reads from the file in its class and byte order.
class View {
public:
    explicit View(const Source &source) : source_(source) {
        wide_ = u8(EI_CLASS) == ELFCLASS64;
        swap_ = u8(EI_DATA) == ELFDATA2MSB;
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
    // A field of `width` bytes at `offset` into the structure at `base`
    // (see ELF_GET).
    std::uint64_t field(std::uint64_t base, std::size_t offset, std::size_t width) const {
        return read(base + offset, static_cast<unsigned>(width));
    }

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

// The tag of the dynamic entry at `at`, signed as d_tag is.
inline std::int64_t dynamic_tag(const View &v, std::uint64_t at) {
    const std::uint64_t tag = ELF_GET(v, at, Dyn, d_tag);
    return v.wide() ? static_cast<std::int64_t>(tag) : static_cast<std::int32_t>(tag);
}

// A stretch of the file: a table's bytes.
struct Table {
    std::uint64_t offset = 0, size = 0;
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
        type_ = static_cast<std::uint16_t>(ELF_GET(v, 0, Ehdr, e_type));
        read_sections(ELF_GET(v, 0, Ehdr, e_shoff), ELF_GET(v, 0, Ehdr, e_shentsize), ELF_GET(v, 0, Ehdr, e_shnum));
        read_segments(ELF_GET(v, 0, Ehdr, e_phoff), ELF_GET(v, 0, Ehdr, e_phentsize), ELF_GET(v, 0, Ehdr, e_phnum));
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
        const std::optional<Table> from = loaded_from(vaddr);
        return from ? std::optional<std::uint64_t>(from->offset) : std::nullopt;
    }

    // The file bytes a virtual address leads to, up to the end of the file
    // part of the loaded segment that holds it: what the loader reads there.
    std::optional<Table> loaded_from(std::uint64_t vaddr) const {
        for (const Segment &s : segments_)
            if (s.type == PT_LOAD && vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz)
                return Table{s.offset + (vaddr - s.vaddr), s.filesz - (vaddr - s.vaddr)};
        return std::nullopt;
    }

    // The table a section links to (a string table); nothing when the link
    // leads to no section.
    std::optional<Table> linked(const Section &section) const {
        const Section *target = at(section.link);
        if (!target) return std::nullopt;
        return Table{target->offset, target->size};
    }

private:
    void read_sections(std::uint64_t offset, std::uint64_t entsize, std::uint64_t count) {
        if (offset == 0 || entsize < ELF_SIZE(v_, Shdr)) return;
        // More than SHN_LORESERVE sections: the real count is section 0's size.
        if (count == 0 && v_.fits(offset, entsize)) count = ELF_GET(v_, offset, Shdr, sh_size);
        if (count > v_.size() / entsize || !v_.fits(offset, count * entsize)) return;
        sections_.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = offset + i * entsize;
            Section s;
            s.type = static_cast<std::uint32_t>(ELF_GET(v_, at, Shdr, sh_type));
            s.offset = ELF_GET(v_, at, Shdr, sh_offset);
            s.size = ELF_GET(v_, at, Shdr, sh_size);
            s.link = static_cast<std::uint32_t>(ELF_GET(v_, at, Shdr, sh_link));
            s.info = static_cast<std::uint32_t>(ELF_GET(v_, at, Shdr, sh_info));
            s.entsize = ELF_GET(v_, at, Shdr, sh_entsize);
            sections_.push_back(s);
        }
    }

    void read_segments(std::uint64_t offset, std::uint64_t entsize, std::uint64_t count) {
        if (offset == 0 || entsize < ELF_SIZE(v_, Phdr)) return;
        if (count > v_.size() / entsize || !v_.fits(offset, count * entsize)) return;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = offset + i * entsize;
            Segment s;
            s.type = static_cast<std::uint32_t>(ELF_GET(v_, at, Phdr, p_type));
            s.flags = static_cast<std::uint32_t>(ELF_GET(v_, at, Phdr, p_flags));
            s.offset = ELF_GET(v_, at, Phdr, p_offset);
            s.vaddr = ELF_GET(v_, at, Phdr, p_vaddr);
            s.filesz = ELF_GET(v_, at, Phdr, p_filesz);
            s.memsz = ELF_GET(v_, at, Phdr, p_memsz);
            s.align = ELF_GET(v_, at, Phdr, p_align);
            segments_.push_back(s);
        }
    }

    const View &v_;
    std::uint16_t type_ = 0;
    std::vector<Section> sections_;
    std::vector<Segment> segments_;
};

}  // namespace elf
