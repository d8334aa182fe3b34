// Reading ELF files natively: kind, needed libraries, SONAME, dynamic
// symbols with their versions, printable strings.
//
// Collectors ask these questions for every file of every package; starting
// nm, objdump or strings per file dominated a run, so the answers come from
// the file itself. The input is untrusted (any file a package ships): every
// offset and size is checked against the file before it is read, every walk
// is bounded by its table and the counts the headers give, and a damaged
// file yields what can be read safely at once, never a hang or a signal.
//
// Paths are file-system bytes (support::to_fs of a Python path). Nothing here
// touches Python, so callers may release the GIL around it.
//
// Each question is answered in a file of its own: the header and what a
// loader's check makes of it (elf_identity), the dynamic table
// (elf_dynamic), version records (elf_versions), symbols (elf_symbols) and
// strings (elf_strings), on the bounds-checked reads of elf_layout.hpp.
#pragma once

#include <elf.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace elf {

enum class Kind {
    NotElf,         // no ELF magic, too short, or not a regular file
    Relocatable,    // object file
    Executable,     // fixed-address or position-independent program
    SharedLibrary,  // shared object that is not a program
    Core,
    Other,          // ELF with a type none of the above
};

// The identification of a file as a loader checks it before it maps the
// file: the bytes of e_ident, then e_type, e_machine and e_version, the
// last three in the file's own byte order.
struct Header {
    unsigned char elf_class = 0, data = 0, version = 0, os_abi = 0, abi_version = 0;
    bool padding_clear = false;  // e_ident's padding all zero
    std::uint16_t type = 0, machine = 0;
    std::uint32_t file_version = 0;
};

// The bytes read_header() needs.
constexpr std::size_t kHeaderBytes = 24;

// The header of bytes that start with the ELF magic; nothing for bytes
// that do not, or that end before kHeaderBytes.
std::optional<Header> read_header(const unsigned char *bytes, std::size_t length);

// What a 64-bit x86 loader of `elf_class` and `machine` (as this host's
// byte order reads it) makes of a file it found on a search, in the order
// its open_verify checks the header. A file whose e_ident it does not
// expect is passed over without a word when of another class or machine,
// and stops the load with an error otherwise (its byte order, version, OS
// ABI or padding); next, a file version other than the current one stops
// the load whatever the machine; only then is a file of another machine
// passed over. One whose header it may or may not take is unsure (an ABI
// version of the GNU ABI, which depends on the C library's release). The
// file's type is the caller's to judge.
enum class Fit { OtherClass, Refused, Unsure, OtherMachine, Loadable };
Fit fit(const Header &header, unsigned char elf_class, std::uint16_t machine);

constexpr unsigned char kClass64 = ELFCLASS64;
constexpr std::uint16_t kMachineX86_64 = EM_X86_64;

struct Dynamic {
    std::vector<std::string> needed;  // DT_NEEDED, in file order, duplicates kept
    std::optional<std::string> soname;  // DT_SONAME (the last one when several)
    bool pie = false;                   // DF_1_PIE in DT_FLAGS_1
    bool nodeflib = false;              // DF_1_NODEFLIB in DT_FLAGS_1
    // DT_VERNEED and DT_VERDEF present: the loader checks versions by them.
    bool version_needs = false, version_definitions = false;
    // DT_RPATH and DT_RUNPATH, colon-separated folders as written ($ORIGIN
    // unexpanded); the last one of each when several.
    std::optional<std::string> rpath, runpath;
    // DT_FILTER, DT_AUXILIARY, DT_AUDIT or DT_DEPAUDIT: the loader loads
    // objects its NEEDED entries do not name, or hands its choices to them.
    bool filter_or_audit = false;

    bool operator==(const Dynamic &other) const;
};

// A symbol version by its name and the ELF hash the loader compares first.
struct Version {
    std::uint32_t hash = 0;
    std::string name;

    bool operator==(const Version &other) const { return hash == other.hash && name == other.name; }
};

// The versions a file requires of each library it names, and the ones it
// defines itself, as the version sections give them. `complete` is false
// where a section cannot be read whole, or where a chain does not end (a
// link of 0, which is all the loader follows) at the count the tools go by
// (sh_info, vn_cnt): only the loader can tell then.
struct Versions {
    struct Need {
        std::string file;
        std::vector<Version> versions;

        bool operator==(const Need &other) const { return file == other.file && versions == other.versions; }
    };
    std::vector<Need> needs;
    std::vector<Version> definitions;
    bool complete = true;

    bool operator==(const Versions &other) const {
        return needs == other.needs && definitions == other.definitions && complete == other.complete;
    }
};

// The dynamic entries and version records as the loader reads them: the
// table PT_DYNAMIC gives, its names in the table DT_STRTAB gives, the
// version records DT_VERNEED and DT_VERDEF give, each address taken
// through the loaded segments. `versions.complete` is false also where a
// record is of a version the loader does not know, or a chain's length is
// not the count DT_VERNEEDNUM, DT_VERDEFNUM or vn_cnt gives (tools that go
// by the counts read other versions than the loader). `sections_agree`:
// the file has no section headers, or its .dynamic and version sections
// say what these say (a file whose sections point elsewhere shows tools
// one thing and the loader another).
struct Loaded {
    Dynamic dynamic;
    Versions versions;
    bool sections_agree = true;
};

// Dynamic symbols written `name` or `name@VERSION`; the default-version
// marker `@@` is written `@` as well, so that what one file requires
// compares equal to what another provides. Each list is sorted and free of
// duplicates.
struct Symbols {
    std::vector<std::string> defined;
    std::vector<std::string> undefined;
    // The undefined ones bound weakly: the loader starts the file without
    // them, so they are no requirement.
    std::vector<std::string> weak;
};

// Those symbols as the collectors store them: one per line, no line break
// after the last; and the weak references, which the comparers leave out.
struct SymbolTexts {
    std::string defined;
    std::string undefined;
    std::vector<std::string> weak;
};

class Source;

// An open file and the parts of it read so far, for the questions below.
// A file that shrinks while it is read makes a question throw
// std::system_error.
class Image {
public:
    // Throws std::system_error when the file cannot be opened. A relative
    // path starts from the folder `dir` names.
    explicit Image(const std::string &path);
    Image(int dir, const std::string &path);
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    bool is_elf() const;
    Kind kind() const;
    Dynamic dynamic() const;
    Symbols symbols() const;
    Versions versions() const;
    // The loader's reading of the file; nothing without a PT_DYNAMIC
    // segment whose entries lie in a loaded segment.
    std::optional<Loaded> loaded() const;
    // The program interpreter a PT_INTERP segment names; nothing without one.
    std::optional<std::string> interpreter() const;
    // Runs of at least `min_length` printable ASCII characters or tabs over
    // the whole file, in file order.
    std::vector<std::string> strings(std::size_t min_length = 4) const;
    // The same strings, each handed to `visit` once and not kept: for
    // callers that look for a few of them in large files.
    void each_string(std::size_t min_length, const std::function<void(std::string_view)> &visit) const;
    // The same strings, only those that hold one of `needles` (printable
    // themselves), each once and in file order: found by searching for the
    // needles rather than by walking every byte, for callers that want only
    // such strings. The file is read once, a chunk at a time.
    void each_string_holding(std::size_t min_length, const std::vector<std::string_view> &needles,
                             const std::function<void(std::string_view)> &visit) const;
    // What a loader of the file's class and machine says when asked to
    // verify the file as a program, for a file laid out the ordinary way:
    // kVerdictDynamic, kVerdictStatic (loadable, but without a program
    // interpreter) or kVerdictRefused (no dynamic section). Nothing for a
    // file that is not ELF or has anything unusual in its headers, segments
    // or dynamic entries: only the loader can tell what it makes of those.
    std::optional<int> loader_verdict() const;

private:
    std::unique_ptr<Source> source_;
};

// The exit statuses of a loader's verification of a program.
constexpr int kVerdictDynamic = 0, kVerdictRefused = 1, kVerdictStatic = 2;

// True when `path` names a regular file that starts with the ELF magic.
// A missing file is no ELF file; one that exists but cannot be read throws
// std::system_error.
bool is_elf(const std::string &path);

// "lib", "exe" or "" for a kind, the words the collectors classify by.
const char *kind_word(Kind kind);

}  // namespace elf
