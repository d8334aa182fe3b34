#include "common/loader_search.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "support/commands.hpp"
#include "support/descriptor.hpp"
#include "support/file_system.hpp"

namespace ldd {

namespace {

constexpr const char *kLoaderCache = "/etc/ld.so.cache";
// A folder no one has: the loader's search of it shows the subfolders it
// tries in every folder.
constexpr const char *kProbeFolder = "/nonexistent/quend-loader-probe";
constexpr const char *kShell = "/bin/sh";

// The length of the substitution `name` at `at` (just after a '$'), braces
// counted; 0 where the text there is not that substitution: the name must
// end the entry's identifier, or be closed by a brace after "{"
// (is_dst).
std::size_t substitution(const std::string &entry, std::size_t at, const char *name) {
    const std::size_t length = std::strlen(name);
    const bool braced = at < entry.size() && entry[at] == '{';
    const std::size_t start = at + (braced ? 1 : 0);
    if (entry.compare(start, length, name) != 0) return 0;
    const std::size_t end = start + length;
    if (braced) return end < entry.size() && entry[end] == '}' ? length + 2 : 0;
    if (end < entry.size() && (std::isalnum(static_cast<unsigned char>(entry[end])) || entry[end] == '_')) return 0;
    return length;
}

// One entry of a list with its substitutions made (_dl_dst_substitute).
SearchFolder folder_of_entry(const std::string &entry, const std::string &origin) {
    SearchFolder folder;
    for (std::size_t at = 0; at < entry.size();) {
        if (entry[at] != '$') {
            folder.path += entry[at++];
            continue;
        }
        if (const std::size_t length = substitution(entry, at + 1, "ORIGIN")) {
            folder.path += origin;
            at += 1 + length;
            continue;
        }
        folder.known = false;
        folder.path += entry[at++];
    }
    if (folder.path.empty() || folder.path[0] != '/') folder.known = false;
    while (folder.path.size() > 1 && folder.path.back() == '/') folder.path.pop_back();
    if (!folder.path.empty() && folder.path.back() != '/') folder.path += '/';
    return folder;
}

// The subfolders the loader tries in each folder (_dl_important_hwcaps),
// in its order, from its debugging account of a search through a folder no
// one has.
std::vector<std::string> subfolders_of(const std::string &loader, const std::string &program) {
    support::Command command = support::argv({loader, program});
    command.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}, {"LD_DEBUG", "libs"}, {"LD_LIBRARY_PATH", kProbeFolder}};
    command.err = support::Stream::Merge;
    command.timeout = 10;
    std::istringstream lines(support::run_native(command).out);
    const std::string start = "search path=", end = "(LD_LIBRARY_PATH)";
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(start);
        if (at == std::string::npos || line.find(end) == std::string::npos) continue;
        std::string list = support::trim(line.substr(at + start.size(), line.find(end) - at - start.size()));
        std::vector<std::string> subfolders;
        std::size_t from = 0;
        while (from <= list.size()) {
            std::size_t colon = list.find(':', from);
            if (colon == std::string::npos) colon = list.size();
            const std::string folder = list.substr(from, colon - from);
            if (folder.compare(0, std::strlen(kProbeFolder), kProbeFolder) != 0) return {};
            std::string rest = folder.substr(std::strlen(kProbeFolder));
            if (!rest.empty()) {
                if (rest[0] != '/') return {};
                rest = rest.substr(1) + "/";
            }
            subfolders.push_back(rest);
            from = colon + 1;
        }
        if (subfolders.empty() || !subfolders.back().empty()) return {};
        return subfolders;
    }
    return {};
}

// The cache's lookup compares runs of digits by their value ("so.01"
// finds "so.1"; _dl_cache_libcmp): a name with its numbers written without
// leading zeros, or nothing for a number too long for the loader to compare
// safely.
std::optional<std::string> by_value(const std::string &name) {
    std::string plain;
    for (std::size_t i = 0; i < name.size();) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            plain += name[i++];
            continue;
        }
        std::size_t end = i;
        while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
        if (end - i > 9) return std::nullopt;
        while (i + 1 < end && name[i] == '0') ++i;
        plain.append(name, i, end - i);
        i = end;
    }
    return plain;
}

// The order of the cache's lookup (_dl_cache_libcmp): runs of digits
// compared by their value, other bytes as the C library's signed chars; `a`
// and `b` hold no number too long for by_value().
int cache_order(const std::string &a, const std::string &b) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size()) {
        if (digit(a[i])) {
            if (j >= b.size() || !digit(b[j])) return 1;
            long first = 0, second = 0;
            while (i < a.size() && digit(a[i])) first = first * 10 + (a[i++] - '0');
            while (j < b.size() && digit(b[j])) second = second * 10 + (b[j++] - '0');
            if (first != second) return first < second ? -1 : 1;
        } else if (j < b.size() && digit(b[j])) {
            return -1;
        } else if (j >= b.size() || a[i] != b[j]) {
            return static_cast<signed char>(a[i]) - (j < b.size() ? static_cast<signed char>(b[j]) : 0);
        } else {
            ++i;
            ++j;
        }
    }
    return j < b.size() ? -static_cast<signed char>(b[j]) : 0;
}

// The folders of a list, each known; nothing where one depends on more
// than the files.
std::optional<std::vector<std::string>> known_folders(const std::string &list, const std::string &origin) {
    std::vector<std::string> folders;
    for (SearchFolder &folder : search_folders(list, origin)) {
        if (!folder.known) return std::nullopt;
        folders.push_back(std::move(folder.path));
    }
    return folders;
}

}  // namespace

// The folders of an RPATH or RUNPATH as the loader keeps them for an
// object (decompose_rpath, fillin_rpath): split at colons, substitutions
// made, each folder once.
std::vector<SearchFolder> search_folders(const std::string &list, const std::string &origin) {
    std::vector<SearchFolder> folders;
    std::size_t from = 0;
    while (from <= list.size()) {
        std::size_t colon = list.find(':', from);
        if (colon == std::string::npos) colon = list.size();
        SearchFolder folder = folder_of_entry(list.substr(from, colon - from), origin);
        from = colon + 1;
        bool seen = false;
        for (const SearchFolder &known : folders) seen = seen || (known.known && folder.known && known.path == folder.path);
        if (!seen) folders.push_back(std::move(folder));
    }
    return folders;
}

// The system search path the loader was built with (_dl_init_paths), as
// its --help names it.
std::vector<std::string> system_folders(const std::string &loader) {
    support::Command command = support::argv({loader, "--help"});
    command.err = support::Stream::Discard;
    command.timeout = 10;
    std::string out;
    try {
        out = support::run_native(command).out;
    } catch (const std::system_error &) {
        return {};
    }
    std::vector<std::string> folders;
    std::istringstream lines(out);
    const std::string mark = " (system search path)";
    for (std::string line; std::getline(lines, line);) {
        if (line.size() <= mark.size() || line.compare(line.size() - mark.size(), mark.size(), mark) != 0) continue;
        std::string folder = support::trim(line.substr(0, line.size() - mark.size()));
        if (folder.empty() || folder[0] != '/') return {};
        folders.push_back(folder + (folder.back() == '/' ? "" : "/"));
    }
    return folders;
}

bool names_a_loader(const std::string &path) {
    for (const LoaderKind &kind : kLoaderKinds)
        if (support::merged_usr_key(path) == support::merged_usr_key(kind.path)) return true;
    return false;
}

const LoaderKind *loader_kind(const elf::Header &header) {
    for (const LoaderKind &kind : kLoaderKinds)
        if (header.elf_class == kind.elf_class && header.data == ELFDATA2LSB && header.machine == kind.machine)
            return &kind;
    return nullptr;
}

bool loader_runs(const char *path, double time_limit) {
    if (::access(path, X_OK) != 0) return false;
    support::Command command = support::argv({path, "--version"});
    command.out = command.err = support::Stream::Discard;
    command.timeout = time_limit;
    try {
        return support::run_native(command).returncode == 0;
    } catch (const std::system_error &) {
        return false;  // the shell reports a loader it cannot execute as failed
    }
}

Head head_of(int dir, const std::string &path) {
    Head head;
    const support::Descriptor fd = support::open_nonblocking(dir, path);
    if (!fd) return head;
    unsigned char bytes[elf::kHeaderBytes] = {};
    const ssize_t got = ::pread(fd.get(), bytes, sizeof bytes, 0);
    head.elf = got >= 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
    if (got > 0) head.header = elf::read_header(bytes, static_cast<std::size_t>(got));
    return head;
}

// What open_verify makes of a file: nothing there or another class or
// machine lets the search go on; a file shorter than the header, without
// the ELF magic or with a header of this machine it refuses stops the
// load with an error, and so does a type other than ET_DYN, which
// _dl_map_object_from_fd refuses in a library (an ET_EXEC program). A FIFO
// is never opened: the open would wait for a writer.
Candidate candidate_at(const LoaderKind &kind, const std::string &path, struct stat *info) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Candidate::Missing : Candidate::Unsure;
    if (S_ISFIFO(status.st_mode)) return Candidate::Stalls;
    // A folder opens, but reading it fails.
    if (S_ISDIR(status.st_mode)) return Candidate::Refused;
    if (!S_ISREG(status.st_mode)) return Candidate::Unsure;
    const support::Descriptor fd = support::open_nonblocking(path);
    if (!fd || !support::is_regular(fd.get())) return Candidate::Unsure;
    unsigned char head[sizeof(Elf64_Ehdr)];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t read = ::pread(fd.get(), head + got, sizeof head - got, static_cast<off_t>(got));
        if (read < 0) return Candidate::Unsure;
        if (read == 0) return Candidate::Refused;  // "file too short"
        got += static_cast<std::size_t>(read);
    }
    const std::optional<elf::Header> header = elf::read_header(head, sizeof head);
    if (!header) return Candidate::Refused;  // "invalid ELF header"
    switch (elf::fit(*header, kind.elf_class, kind.machine)) {
        case elf::Fit::OtherClass:
        case elf::Fit::OtherMachine: return Candidate::PassedOver;
        case elf::Fit::Refused: return Candidate::Refused;
        case elf::Fit::Unsure: return Candidate::Unsure;
        case elf::Fit::Loadable: break;
    }
    if (header->type != ET_DYN) return Candidate::Refused;
    if (info) *info = status;
    return Candidate::SharedObject;
}

// The cache's format (the loader's struct cache_file_new): a header, then
// fixed-size entries whose key and value are offsets of NUL-terminated
// texts from the start of the file.
std::optional<Cache> Cache::read(const std::string &data, const LoaderKind &kind) {
    static const char kMagic[] = "glibc-ld.so.cache1.1";
    constexpr std::size_t kHeader = 48, kEntry = 24;
    constexpr std::int32_t kPlainElf = 0x0001;  // FLAG_ELF: a library ldconfig saw link no C library
    if (data.size() < kHeader || data.compare(0, sizeof kMagic - 1, kMagic) != 0) return std::nullopt;
    auto u32 = [&](std::size_t at) {
        std::uint32_t value;
        std::memcpy(&value, data.data() + at, sizeof value);
        return value;
    };
    auto text = [&](std::uint32_t at) -> std::optional<std::string> {
        if (at >= data.size()) return std::nullopt;
        const std::size_t end = data.find('\0', at);
        if (end == std::string::npos) return std::nullopt;
        return data.substr(at, end - at);
    };
    const std::uint32_t count = u32(20);
    if (count > (data.size() - kHeader) / kEntry) return std::nullopt;
    // A cache whose byte-order flag is not this machine's (nor unset) the
    // loader passes over, searching its system folders alone
    // (_dl_load_cache_lookup): left to it.
    const unsigned char cache_flags = static_cast<unsigned char>(data[28]);
    constexpr unsigned char kByteOrder = 3, kLittleEndian = 2;
    if (cache_flags != 0 && (cache_flags & kByteOrder) != kLittleEndian) return std::nullopt;
    Cache cache;
    std::optional<std::string> previous;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = kHeader + i * kEntry;
        std::int32_t flags;
        std::memcpy(&flags, data.data() + at, sizeof flags);
        std::uint64_t hwcap;
        std::memcpy(&hwcap, data.data() + at + 16, sizeof hwcap);
        const std::optional<std::string> key = text(u32(at + 4)), value = text(u32(at + 8));
        const std::optional<std::string> plain = key ? by_value(*key) : std::nullopt;
        if (!plain || !value) return std::nullopt;
        // The loader's lookup is a binary search over names sorted from
        // the greatest down (search_cache): out of order, it may miss a
        // name that is there.
        if (previous && cache_order(*previous, *key) < 0) return std::nullopt;
        previous = *key;
        // Entries of another kind's flags the loader passes over
        // (_dl_cache_check_flags).
        const bool own = flags == kind.cache_flags;
        if (!own && !(kind.takes_plain_elf && flags == kPlainElf)) continue;
        if (!cache.paths_.count(*key)) cache.names_[*plain].push_back(*key);
        Taken &taken = cache.paths_[*key];
        // An entry for some CPU levels only: the loader picks among those.
        if (hwcap != 0) {
            taken.unsure = true;
            continue;
        }
        // Of a name's entries, in order, each the loader takes stands until
        // one of its own flags ends the lookup (search_cache).
        if (!taken.own) {
            taken.path = *value;
            taken.own = own;
        }
    }
    return cache;
}

// _dl_load_cache_lookup: the first entry of the name, its digits compared
// by value.
Cache::Entry Cache::lookup(const std::string &name) const {
    const std::optional<std::string> plain = by_value(name);
    if (!plain) return {Entry::Kind::Unsure};
    const auto equal = names_.find(*plain);
    if (equal == names_.end()) return {};
    // Several names of one value: which the loader meets first is its own.
    if (equal->second.size() != 1) return {Entry::Kind::Unsure};
    const Taken &taken = paths_.at(equal->second.front());
    if (taken.unsure) return {Entry::Kind::Unsure};
    return {Entry::Kind::Path, *taken.path};
}

std::shared_ptr<const Places> LoaderPlaces::now(const std::string &program) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!read_cache() || !learn(program)) return nullptr;
    if (!places_ || places_->cache != cache_)
        places_ = std::make_shared<Places>(Places{system_folders_, subfolders_, cache_});
    return places_;
}

bool LoaderPlaces::learn(const std::string &program) {
    if (learned_) return true;
    // A probe that taught nothing is tried with a few other programs, then
    // given up: every search is then the loader's to make.
    if (attempts_ >= 3) return false;
    ++attempts_;
    try {
        if (system_folders_.empty()) system_folders_ = system_folders(kind_.path);
        if (system_folders_.empty()) {
            attempts_ = 3;
            return false;
        }
        // Asked first of the system's shell where it is of the loader's
        // kind, its libraries being ordinary ones: the program may lead the
        // loader to a FIFO.
        const std::optional<elf::Header> shell = head_of(AT_FDCWD, kShell).header;
        if (shell && loader_kind(*shell) == &kind_) subfolders_ = subfolders_of(kind_.path, kShell);
        if (subfolders_.empty() && !program.empty()) subfolders_ = subfolders_of(kind_.path, program);
    } catch (const std::system_error &) {
        return false;
    }
    learned_ = !subfolders_.empty();
    return learned_;
}

bool LoaderPlaces::read_cache() {
    struct stat info {};
    if (::stat(kLoaderCache, &info) != 0) {
        cache_identity_.clear();
        cache_.reset();
        return false;
    }
    const std::string identity = support::file_identity(info);
    if (identity == cache_identity_) return cache_ != nullptr;
    cache_identity_ = identity;
    std::ifstream in(kLoaderCache, std::ios::binary);
    std::optional<Cache> read =
        Cache::read(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), kind_);
    cache_ = read ? std::make_shared<const Cache>(std::move(*read)) : nullptr;
    return cache_ != nullptr;
}

// _dl_map_object's order for a name without a slash: the RPATHs of the
// requester and of the objects that loaded it, up to the program, unless
// the requester has a RUNPATH (an object's RPATH counts only where it has
// no RUNPATH: elf_get_dynamic_info); then the RUNPATH; then the cache,
// whose entries in the system folders an object of DF_1_NODEFLIB does not
// take; then the system folders, unless DF_1_NODEFLIB. The program's own
// RPATH, which the loader tries after the chain, is the chain's last. In
// each folder of a list the subfolders come first (open_path).
Searched search(const Places &places, const Requester &requester, const std::string &name, const EndsAt &ends_at) {
    // A name with a substitution is expanded first
    // (expand_dynamic_string_token): not followed here.
    if (name.find('$') != std::string::npos) return Searched::Unsure;
    auto in_folders = [&](const std::vector<std::string> &folders) {
        for (const std::string &folder : folders)
            for (const std::string &subfolder : places.subfolders)
                if (ends_at(folder + subfolder + name)) return true;
        return false;
    };
    std::optional<Searched> ended;
    // Looks through one list's folders; false where the search ended there,
    // found or in doubt.
    auto go_on = [&](const std::optional<std::string> &list, const Requester &owner) {
        if (!list) return true;
        const std::optional<std::vector<std::string>> folders = known_folders(*list, owner.origin);
        if (!folders) ended = Searched::Unsure;
        else if (in_folders(*folders)) ended = Searched::Found;
        return !ended;
    };
    const elf::Dynamic &asking = *requester.dynamic;
    if (!asking.runpath)
        for (const Requester *chain = &requester; chain; chain = chain->loader)
            if (!chain->dynamic->runpath && !go_on(chain->dynamic->rpath, *chain)) return *ended;
    if (!go_on(asking.runpath, requester)) return *ended;
    const Cache::Entry cached = places.cache->lookup(name);
    if (cached.kind == Cache::Entry::Kind::Unsure) return Searched::Unsure;
    bool in_system = false;
    for (const std::string &folder : places.system_folders)
        in_system = in_system || cached.path.compare(0, folder.size(), folder) == 0;
    if (cached.kind == Cache::Entry::Kind::Path && !(asking.nodeflib && in_system) && ends_at(cached.path))
        return Searched::Found;
    if (asking.nodeflib) return Searched::NotFound;
    return in_folders(places.system_folders) ? Searched::Found : Searched::NotFound;
}

std::string search_key(const Requester &requester) {
    const elf::Dynamic &asking = *requester.dynamic;
    std::string key = asking.nodeflib ? "N" : "D";
    auto add = [&key](const std::optional<std::string> &list, const Requester &owner) {
        if (list) key += '\0' + *list + '\0' + owner.origin;
    };
    if (!asking.runpath)
        for (const Requester *chain = &requester; chain; chain = chain->loader)
            if (!chain->dynamic->runpath) add(chain->dynamic->rpath, *chain);
    key += '\1';
    add(asking.runpath, requester);
    return key;
}

}  // namespace ldd
