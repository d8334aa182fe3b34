// The process's cache of ELF answers: what the ELF reader says of a file,
// kept per file while the file stays the same.
//
// The collector base's ELF helpers answer from it, and a collection that
// knows which files its walk will ask about reads them ahead into it on the
// workers. The process's one cache lives in its check context
// (common/check_context), which every module reaches.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/elf_reader.hpp"

namespace elf {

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
    // The printable strings that hold ".so", the only ones that can name a
    // library: found by searching for ".so" rather than by walking every
    // byte, which in a large program makes millions of others.
    Shared<std::vector<std::string>> library_strings(const std::string &path);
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
        Shared<std::vector<std::string>> library_strings;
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
