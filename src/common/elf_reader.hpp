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
#pragma once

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
};

// A symbol version by its name and the ELF hash the loader compares first.
struct Version {
    std::uint32_t hash = 0;
    std::string name;
};

// The versions a file requires of each library it names, and the ones it
// defines itself, as the version sections give them. `complete` is false
// where a section cannot be read whole: only the loader can tell then.
struct Versions {
    struct Need {
        std::string file;
        std::vector<Version> versions;
    };
    std::vector<Need> needs;
    std::vector<Version> definitions;
    bool complete = true;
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
