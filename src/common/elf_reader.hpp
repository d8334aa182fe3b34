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
    // DT_RPATH and DT_RUNPATH, colon-separated folders as written ($ORIGIN
    // unexpanded); the last one of each when several.
    std::optional<std::string> rpath, runpath;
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

// The answers for one file, kept while the file stays the same (device,
// inode, size, modification and change time). They belong to the file, not
// to a path: every path that leads to it (links, /lib beside /usr/lib)
// finds them. Fields are filled on first use. Thread-safe.
class Cache {
public:
    template <typename T>
    using Shared = std::shared_ptr<const T>;

    // Each returns the cached answer, reading the file when the answer is
    // missing or the file changed. A file that cannot be read gives the
    // empty answer (Kind::NotElf, no names) and is not cached.
    Kind kind(const std::string &path);
    Shared<Dynamic> dynamic(const std::string &path);
    Shared<SymbolTexts> symbol_texts(const std::string &path);
    Shared<std::vector<std::string>> strings(const std::string &path);
    // elf::is_elf(path), kept like the others; its errors are thrown as
    // there, and nothing is kept for them.
    bool is_elf(const std::string &path);

    void clear();

private:
    struct Stamp {
        dev_t device;
        ino_t inode;
        off_t size;
        long long modified_ns;
        long long changed_ns;
        bool operator==(const Stamp &other) const;
    };
    struct Answers {
        Shared<bool> elf;
        Shared<Kind> kind;
        Shared<Dynamic> dynamic;
        Shared<SymbolTexts> symbol_texts;
        Shared<std::vector<std::string>> strings;
    };
    struct Entry {
        Stamp stamp;
        Answers answers;
    };
    struct Identity {
        dev_t device;
        ino_t inode;
        bool operator==(const Identity &other) const { return device == other.device && inode == other.inode; }
    };
    struct IdentityHash {
        std::size_t operator()(const Identity &id) const {
            return std::hash<unsigned long long>()(static_cast<unsigned long long>(id.inode) * 1000003u ^
                                                   static_cast<unsigned long long>(id.device));
        }
    };

    static std::optional<Stamp> stamp_of(const std::string &path);
    template <typename T, typename Read>
    Shared<T> answer(const std::string &path, Shared<T> Answers::*field, Read read);
    // The kept answer for the file in the state `stamp` describes, if any.
    template <typename T>
    Shared<T> kept(const Stamp &stamp, Shared<T> Answers::*field);
    template <typename T>
    void keep(const Stamp &stamp, Shared<T> Answers::*field, Shared<T> value);

    // Many threads read ahead into the cache while a walk asks it: each
    // file's entry lives in one of several shards with a lock of its own.
    struct Shard {
        std::mutex mutex;
        std::unordered_map<Identity, Entry, IdentityHash> entries;
    };
    static constexpr std::size_t kShards = 64;
    Shard &shard_of(const Identity &id) { return shards_[IdentityHash()(id) % kShards]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace elf
