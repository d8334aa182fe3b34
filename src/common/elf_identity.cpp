// What a file is: its header, its kind, and what a loader's check of it
// says (the header in open_verify's order, a program in the loader's verify
// mode).
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "common/elf_layout.hpp"
#include "common/elf_reader.hpp"
#include "support/file_system.hpp"

namespace elf {

namespace {

// e_machine as elf_machine_matches_host reads it: in the loader's own byte
// order, whatever the file's.
std::uint16_t machine_as_loader_reads(const Header &header) {
    return header.data == ELFDATA2MSB ? static_cast<std::uint16_t>(header.machine >> 8 | header.machine << 8)
                                      : header.machine;
}

// open_verify's verdict on a header, once it is known whether its e_ident
// is one the loader expects. One that is not is passed over when of another
// class or, next, of another machine, and refused otherwise (its byte
// order, version, OS ABI, ABI version or padding); then e_version must be
// EV_CURRENT, and only then is the machine asked.
Fit open_verify(const Header &header, bool ident_expected, unsigned char elf_class, std::uint16_t machine) {
    const bool other_machine = machine_as_loader_reads(header) != machine;
    if (!ident_expected) {
        if (header.elf_class != elf_class) return Fit::OtherClass;
        return other_machine ? Fit::OtherMachine : Fit::Refused;
    }
    if (header.file_version != EV_CURRENT) return Fit::Refused;
    return other_machine ? Fit::OtherMachine : Fit::Loadable;
}

// The identity the loader's verify mode takes without a word, besides the
// class and machine it checks itself (those of the file here); and a whole
// header.
bool ordinary_identity(const View &v) {
    unsigned char bytes[kHeaderBytes];
    if (!v.fits(0, kHeaderBytes)) return false;
    for (std::size_t i = 0; i < kHeaderBytes; ++i) bytes[i] = static_cast<unsigned char>(v.u8(i));
    const std::optional<Header> header = read_header(bytes, kHeaderBytes);
    if (!header || (header->elf_class != ELFCLASS32 && header->elf_class != ELFCLASS64)) return false;
    return v.size() >= ELF_SIZE(v, Ehdr) && fit(*header, header->elf_class, header->machine) == Fit::Loadable;
}

// Program header entries of the size open_verify expects, at least one.
bool ordinary_program_headers(const View &v) {
    return ELF_GET(v, 0, Ehdr, e_phentsize) == ELF_SIZE(v, Phdr) && ELF_GET(v, 0, Ehdr, e_phnum) != 0;
}

// Loadable segments as _dl_map_object_from_fd maps them without a
// complaint: page-aligned at least, in ascending order, their file part
// inside the file and no larger than their memory part.
bool ordinary_loads(const View &v, const Layout &layout) {
    constexpr std::uint64_t kPageSize = 4096;  // the loader's dl_pagesize here
    bool any = false;
    std::uint64_t end = 0;
    for (const Segment &s : layout.segments()) {
        if (s.type != PT_LOAD) continue;
        if (s.align < kPageSize || (s.align & (s.align - 1)) != 0 || ((s.vaddr - s.offset) & (s.align - 1)) != 0)
            return false;
        if (s.filesz > s.memsz || !v.fits(s.offset, s.filesz) || s.memsz > UINT64_MAX - s.vaddr || s.vaddr < end)
            return false;
        end = s.vaddr + s.memsz;
        any = true;
    }
    return any;
}

// A dynamic section that lies in a loaded segment and whose entries
// elf_get_dynamic_info takes without an assertion: relocation entries of
// the standard sizes and a PLT relocation kind it knows.
bool ordinary_dynamic(const View &v, const Layout &layout, const Segment &dynamic) {
    const std::optional<std::uint64_t> offset = layout.offset_of(dynamic.vaddr);
    if (!offset || *offset != dynamic.offset || !v.fits(dynamic.offset, dynamic.filesz)) return false;
    const std::uint64_t entsize = ELF_SIZE(v, Dyn);
    for (std::uint64_t at = dynamic.offset; at + entsize <= dynamic.offset + dynamic.filesz; at += entsize) {
        const std::int64_t tag = dynamic_tag(v, at);
        const std::uint64_t value = ELF_GET(v, at, Dyn, d_un);
        if (tag == DT_NULL) return true;
        if ((tag == DT_PLTREL && value != DT_REL && value != DT_RELA) ||
            (tag == DT_RELAENT && value != ELF_SIZE(v, Rela)) || (tag == DT_RELENT && value != ELF_SIZE(v, Rel)) ||
            (tag == DT_RELRENT && value != ELF_SIZE(v, Relr)))
            return false;
    }
    return false;  // no DT_NULL within the segment
}

}  // namespace

std::optional<Header> read_header(const unsigned char *bytes, std::size_t length) {
    if (length < kHeaderBytes || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) return std::nullopt;
    Header header;
    header.elf_class = bytes[EI_CLASS];
    header.data = bytes[EI_DATA];
    header.version = bytes[EI_VERSION];
    header.os_abi = bytes[EI_OSABI];
    header.abi_version = bytes[EI_ABIVERSION];
    header.padding_clear = std::all_of(bytes + EI_PAD, bytes + EI_NIDENT, [](unsigned char byte) { return byte == 0; });
    const bool big = header.data == ELFDATA2MSB;
    auto number = [&](std::size_t at, unsigned width) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i)
            value |= static_cast<std::uint32_t>(bytes[at + i]) << 8 * (big ? width - 1 - i : i);
        return value;
    };
    // Where both classes have them.
    header.type = static_cast<std::uint16_t>(number(offsetof(Elf64_Ehdr, e_type), sizeof(Elf64_Half)));
    header.machine = static_cast<std::uint16_t>(number(offsetof(Elf64_Ehdr, e_machine), sizeof(Elf64_Half)));
    header.file_version = number(offsetof(Elf64_Ehdr, e_version), sizeof(Elf64_Word));
    return header;
}

Fit fit(const Header &header, unsigned char elf_class, std::uint16_t machine) {
    // VALID_ELF_HEADER of Linux: the class, little-endian, the current
    // version, the System V or GNU ABI; and zero padding.
    const bool expected = header.elf_class == elf_class && header.data == ELFDATA2LSB &&
                          header.version == EV_CURRENT &&
                          (header.os_abi == ELFOSABI_SYSV || header.os_abi == ELFOSABI_GNU) && header.padding_clear;
    if (header.abi_version == 0 || header.os_abi != ELFOSABI_GNU)
        return open_verify(header, expected && header.abi_version == 0, elf_class, machine);
    // VALID_ELF_ABIVERSION takes a GNU ABI version below a limit of the C
    // library's release: where the verdict turns on it, only the loader
    // can tell.
    const Fit taken = open_verify(header, expected, elf_class, machine);
    return taken == open_verify(header, false, elf_class, machine) ? taken : Fit::Unsure;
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
    for (unsigned i = 0; i < SELFMAG; ++i)
        if (!v.fits(i, 1) || v.u8(i) != static_cast<unsigned char>(ELFMAG[i])) return false;
    return true;
}

Kind Image::kind() const {
    View v(*source_);
    // A header must be complete before its type can be trusted.
    if (!is_elf() || v.size() < sizeof(Elf32_Ehdr)) return Kind::NotElf;
    Layout layout(v);
    switch (layout.type()) {
        case ET_REL: return Kind::Relocatable;
        case ET_EXEC: return Kind::Executable;
        case ET_CORE: return Kind::Core;
        case ET_DYN: {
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

std::optional<int> Image::loader_verdict() const {
    if (!is_elf()) return std::nullopt;
    View v(*source_);
    if (!ordinary_identity(v)) return std::nullopt;
    Layout layout(v);
    // Only programs and shared objects are loaded at all: an object file
    // or a core dump is refused at its header.
    if (layout.type() != ET_EXEC && layout.type() != ET_DYN) return kVerdictRefused;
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
    // dl_main's verify mode: no dynamic section is a refusal, and a program
    // without an interpreter is loadable but static.
    if (!dynamic) return kVerdictRefused;
    if (!ordinary_dynamic(v, layout, *dynamic)) return std::nullopt;
    return interpreter ? kVerdictDynamic : kVerdictStatic;
}

bool is_elf(const std::string &path) {
    support::Descriptor fd = support::open_nonblocking(path);
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw last_error();
    }
    unsigned char head[SELFMAG] = {};
    ssize_t got = support::is_regular(fd.get()) ? ::pread(fd.get(), head, sizeof head, 0) : 0;
    if (got < 0) throw last_error();
    return got == SELFMAG && std::memcmp(head, ELFMAG, SELFMAG) == 0;
}

const char *kind_word(Kind kind) {
    switch (kind) {
        case Kind::SharedLibrary: return "lib";
        case Kind::Executable: return "exe";
        default: return "";
    }
}

}  // namespace elf
