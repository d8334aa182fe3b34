/*
 * Caches ELF answers per file, keyed by device and inode and valid only while the stat stamp still
 * matches. answer() stamps the path, returns a kept answer from the file's shard, or else opens an
 * Image, reads the answer and keeps it. A path that cannot be stat'ed or read yields a default
 * answer that is not kept. is_elf differs: its errors propagate and unstat'able paths go straight
 * to elf::is_elf.
 */
#include "common/elf_cache.hpp"

#include <sys/stat.h>

#include <system_error>

namespace elf {

bool Cache::Stamp::operator==(const Stamp &other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns;
}

namespace {

// Joins with newlines and no trailing one; the reserve counts one byte per name beyond its length,
// so {"a","bc"} reserves 5 for "a\nbc".
std::string joined_lines(const std::vector<std::string> &names) {
    std::size_t size = 0;
    for (const std::string &name : names) size += name.size() + 1;
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += '\n';
        text += names[i];
    }
    return text;
}

}  // namespace

std::optional<Cache::Stamp> Cache::stamp_of(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    // Times in nanoseconds, so a rewrite within the same second still changes the stamp.
    return Stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                 info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
}

template <typename T>
Cache::Shared<T> Cache::kept(const Stamp &stamp, Shared<T> Answers::*field) {
    const Identity id{stamp.device, stamp.inode};
    Shard &shard = shard_of(id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto found = shard.entries.find(id);
    // A stale stamp answers nothing, so answer() reads again; the stale entry stays until keep()
    // replaces it.
    if (found != shard.entries.end() && found->second.stamp == stamp) return found->second.answers.*field;
    return nullptr;
}

template <typename T>
void Cache::keep(const Stamp &stamp, Shared<T> Answers::*field, Shared<T> value) {
    const Identity id{stamp.device, stamp.inode};
    Shard &shard = shard_of(id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    Entry &entry = shard.entries[id];
    // A new stamp drops every answer of the file's earlier state, so one entry never mixes answers
    // from two versions of the file.
    if (!(entry.stamp == stamp)) entry = Entry{stamp, {}};
    entry.answers.*field = std::move(value);
}

template <typename T, typename Read>
Cache::Shared<T> Cache::answer(const std::string &path, Shared<T> Answers::*field, Read read) {
    const std::optional<Stamp> stamp = stamp_of(path);
    if (!stamp) return std::make_shared<const T>();
    // The lock is released between kept() and keep(), so two threads missing together both read,
    // and the later keep() wins.
    if (Shared<T> known = kept(*stamp, field)) return known;
    Shared<T> value;
    try {
        Image image(path);
        value = std::make_shared<const T>(read(image));
    } catch (const std::system_error &) {
        return std::make_shared<const T>();
    }
    keep(*stamp, field, value);
    return value;
}

Kind Cache::kind(const std::string &path) {
    return *answer<Kind>(path, &Answers::kind, [](const Image &i) { return i.kind(); });
}

Cache::Shared<Dynamic> Cache::dynamic(const std::string &path) {
    return answer<Dynamic>(path, &Answers::dynamic, [](const Image &i) { return i.dynamic(); });
}

Cache::Shared<SymbolTexts> Cache::symbol_texts(const std::string &path) {
    return answer<SymbolTexts>(path, &Answers::symbol_texts, [](const Image &i) {
        Symbols symbols = i.symbols();
        return SymbolTexts{joined_lines(symbols.defined), joined_lines(symbols.undefined), std::move(symbols.weak)};
    });
}

Cache::Shared<std::vector<std::string>> Cache::strings(const std::string &path) {
    return answer<std::vector<std::string>>(path, &Answers::strings, [](const Image &i) { return i.strings(); });
}

Cache::Shared<std::vector<std::string>> Cache::library_strings(const std::string &path) {
    return answer<std::vector<std::string>>(path, &Answers::library_strings, [](const Image &i) {
        std::vector<std::string> found;
        i.each_string_holding(4, {".so"}, [&](std::string_view text) { found.emplace_back(text); });
        return found;
    });
}

bool Cache::is_elf(const std::string &path) {
    const std::optional<Stamp> stamp = stamp_of(path);
    // Without a stamp nothing can be kept; elf::is_elf decides alone, false for a missing path.
    if (!stamp) return elf::is_elf(path);
    if (Shared<bool> known = kept(*stamp, &Answers::elf)) return *known;
    const bool answer = elf::is_elf(path);
    keep(*stamp, &Answers::elf, std::make_shared<const bool>(answer));
    return answer;
}

void Cache::clear() {
    for (Shard &shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.entries.clear();
    }
}

}  // namespace elf
