#include "common/loader_trace.hpp"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/elf_reader.hpp"
#include "common/ldd_query.hpp"
#include "common/loader_search.hpp"
#include "support/commands.hpp"

extern char **environ;

namespace ldd {

namespace {

constexpr const char *kLoaderCache = "/etc/ld.so.cache";
constexpr const char *kVdso = "linux-vdso.so.1";
// A folder no one has: the loader's search of it shows the subfolders it
// tries in every folder.
constexpr const char *kProbeFolder = "/nonexistent/quend-loader-probe";
constexpr const char *kShell = "/bin/sh";
constexpr std::uint16_t kSharedObject = 3;

// What a file or library is for the loader's walk: its identity, what its
// dynamic section and version sections say, and whether the loader would
// map it without a word.
struct Facts {
    dev_t device = 0;
    ino_t inode = 0;
    elf::Dynamic dynamic;
    elf::Versions versions;
    std::optional<std::string> interpreter;
    bool ordinary = false;
};

// How the loader takes a file it found on a search: nothing there, a file
// it passes over, one it maps, one only it can tell of, one it would wait on
// for ever.
enum class Candidate { Missing, PassedOver, Usable, Unsure, Stalls };

// Where a search for a name ended: the file it found where that is
// Usable.
struct Found {
    Candidate kind = Candidate::Missing;
    std::string path;
    std::shared_ptr<const Facts> facts;
};

// Versions as the loader sees them: the sections must say all the dynamic
// section announces.
bool versions_readable(const Facts &facts) {
    return facts.versions.complete && facts.dynamic.version_needs == !facts.versions.needs.empty() &&
           facts.dynamic.version_definitions == !facts.versions.definitions.empty();
}

// An environment that steers the loader, or preloading, is not followed here.
bool loader_left_alone() {
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "LD_", 3) == 0 || std::strncmp(*entry, "GLIBC_TUNABLES=", 15) == 0) return false;
    struct stat info {};
    return ::stat("/etc/ld.so.preload", &info) != 0 && errno == ENOENT && getauxval(AT_SYSINFO_EHDR) != 0;
}

// The cache's lookup compares runs of digits by their value ("so.01"
// finds "so.1"): a name with its numbers written without leading zeros,
// or nothing for a number too long for the loader to compare safely.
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

// The order of the cache's lookup: runs of digits compared by their value,
// other bytes as the C library's signed chars; `a` and `b` hold no number
// too long for by_value().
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

// One object of the walk, as the loader's link map has it.
struct Object {
    std::string realname;             // the path it was opened by
    std::vector<std::string> names;   // the names asked for it, the first printed
    std::shared_ptr<const Facts> facts;  // none for the vDSO and stand-ins
    const Object *loader = nullptr;   // the object whose dependency it was first
    std::string origin;               // $ORIGIN: the folder of realname
    bool faked = false;               // a library not found
    bool soname_added = false;
    std::vector<const Object *> dependencies;  // what its DT_NEEDED entries came to

    bool answers_to(const std::string &name) const {
        if (name == realname) return true;
        for (const std::string &known : names)
            if (known == name) return true;
        return false;
    }
};

std::string folder_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);
}

// An object opened by `path` when `name` was asked for.
Object opened(const std::string &path, const std::string &name, std::shared_ptr<const Facts> facts,
              const Object *loader) {
    Object object;
    object.realname = path;
    object.names = {name};
    object.facts = std::move(facts);
    object.loader = loader;
    object.origin = folder_of(path);
    return object;
}

}  // namespace

struct NativeTraces::State {
    // Held while the loader is learned and its cache read; a walk works on
    // what they gave, under `facts_mutex` only while it looks facts up.
    std::mutex mutex;
    // What the loader is like: learned once, from its own words.
    bool learned = false;
    unsigned attempts = 0;
    std::vector<std::string> system_folders;  // each ending in '/'
    std::vector<std::string> subfolders;      // each ending in '/', "" last
    // The loader's cache, by the identity of the file it was read from.
    std::string cache_identity;
    bool cache_usable = false;
    struct Cache {
        // The path of each name: its first entry, nothing where the loader
        // picks among entries for CPU levels.
        std::unordered_map<std::string, std::optional<std::string>> paths;
        // The names that compare equal, by their value.
        std::unordered_map<std::string, std::vector<std::string>> names;
    };
    std::shared_ptr<const Cache> cache;
    // Facts by path and file identity.
    std::mutex facts_mutex;
    std::unordered_map<std::string, std::shared_ptr<const Facts>> facts;

    bool learn(const Loader &loader, const std::string &file);
    bool read_cache();
    std::shared_ptr<const Facts> facts_of(const std::string &path, const struct stat &info);
    Found candidate(const std::string &path);
};

namespace {

// The subfolders the loader tries in each folder, in its order, from its
// debugging account of a search through a folder no one has.
std::vector<std::string> subfolders_of(const Loader &loader, const std::string &file) {
    support::Command command = support::argv({loader.path, file});
    command.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}, {"LD_DEBUG", "libs"}, {"LD_LIBRARY_PATH", kProbeFolder}};
    command.err = support::Stream::Merge;
    command.timeout = 10;
    std::istringstream lines(support::run_native(command).out);
    const std::string start = "search path=", end = "(LD_LIBRARY_PATH)";
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(start);
        if (at == std::string::npos || line.find(end) == std::string::npos) continue;
        std::string list = trim(line.substr(at + start.size(), line.find(end) - at - start.size()));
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

}  // namespace

bool NativeTraces::State::learn(const Loader &loader, const std::string &file) {
    if (learned) return true;
    // A probe that taught nothing is tried with a few other files, then
    // given up: every answer then comes from a run.
    if (attempts >= 3) return false;
    ++attempts;
    try {
        if (system_folders.empty()) system_folders = ldd::system_folders(loader.path);
        if (system_folders.empty()) {
            attempts = 3;
            return false;
        }
        // Asked first of the system's shell, whose libraries are ordinary
        // ones: the file to trace may lead the loader to a FIFO.
        subfolders = subfolders_of(loader, kShell);
        if (subfolders.empty()) subfolders = subfolders_of(loader, file);
    } catch (const std::system_error &) {
        return false;
    }
    learned = !subfolders.empty();
    return learned;
}

// The cache's format: a header, then fixed-size entries whose key and value
// are offsets of NUL-terminated texts from the start of the file.
bool NativeTraces::State::read_cache() {
    struct stat info {};
    if (::stat(kLoaderCache, &info) != 0) {
        cache_identity.clear();
        cache_usable = false;
        return false;
    }
    const std::string identity = file_identity(info);
    if (identity == cache_identity) return cache_usable;
    cache_identity = identity;
    cache_usable = false;
    auto read = std::make_shared<Cache>();
    auto &entries = read->paths;
    std::ifstream in(kLoaderCache, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const char kMagic[] = "glibc-ld.so.cache1.1";
    constexpr std::size_t kHeader = 48, kEntry = 24;
    // The loader's own flags for a 64-bit x86 library of this C library.
    constexpr std::int32_t kFlags = 0x0303;
    if (data.size() < kHeader || data.compare(0, sizeof kMagic - 1, kMagic) != 0) return false;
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
    if (count > (data.size() - kHeader) / kEntry) return false;
    // A cache whose byte-order flag is not this machine's (nor unset) the
    // loader passes over, searching its system folders alone: left to it.
    const unsigned char cache_flags = static_cast<unsigned char>(data[28]);
    constexpr unsigned char kByteOrder = 3, kLittleEndian = 2;
    if (cache_flags != 0 && (cache_flags & kByteOrder) != kLittleEndian) return false;
    std::optional<std::string> previous;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = kHeader + i * kEntry;
        std::int32_t flags;
        std::memcpy(&flags, data.data() + at, sizeof flags);
        std::uint64_t hwcap;
        std::memcpy(&hwcap, data.data() + at + 16, sizeof hwcap);
        const std::optional<std::string> key = text(u32(at + 4)), value = text(u32(at + 8));
        const std::optional<std::string> plain = key ? by_value(*key) : std::nullopt;
        if (!plain || !value) return false;
        // The loader's lookup is a binary search over names sorted from
        // the greatest down: out of order, it may miss a name that is there.
        if (previous && cache_order(*previous, *key) < 0) return false;
        previous = *key;
        if (flags != kFlags) continue;
        if (!entries.count(*key)) read->names[*plain].push_back(*key);
        // An entry for some CPU levels only: the loader picks among those.
        if (hwcap != 0) {
            entries[*key] = std::nullopt;
            continue;
        }
        entries.emplace(*key, *value);  // the first entry of a name counts
    }
    cache = std::move(read);
    cache_usable = true;
    return true;
}

std::shared_ptr<const Facts> NativeTraces::State::facts_of(const std::string &path, const struct stat &info) {
    const std::string key = path + '\0' + file_identity(info);
    {
        std::lock_guard<std::mutex> lock(facts_mutex);
        if (auto found = facts.find(key); found != facts.end()) return found->second;
    }
    auto made = std::make_shared<Facts>();
    made->device = info.st_dev;
    made->inode = info.st_ino;
    try {
        elf::Image image(path);
        // The tables the loader reads, which must say what the section
        // headers say: the other readers of the check go by those.
        const std::optional<elf::Loaded> loaded = image.loaded();
        if (loaded) {
            made->dynamic = loaded->dynamic;
            made->versions = loaded->versions;
        }
        made->interpreter = image.interpreter();
        made->ordinary = loaded && loaded->sections_agree && !loaded->dynamic.filter_or_audit &&
                         image.loader_verdict().has_value() && versions_readable(*made);
    } catch (const std::system_error &) {
        made->ordinary = false;
    }
    std::lock_guard<std::mutex> lock(facts_mutex);
    return facts.emplace(key, made).first->second;
}

// What the loader's check of a file it opened on a search comes to: a file
// of another class or machine is passed over without a word, one that is
// not laid out the ordinary way would stop or puzzle the loader, and a FIFO
// would keep it waiting for a writer.
Found NativeTraces::State::candidate(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? Candidate::Missing : Candidate::Unsure};
    if (S_ISFIFO(info.st_mode)) return {Candidate::Stalls};
    if (!S_ISREG(info.st_mode) || ::access(path.c_str(), R_OK) != 0) return {Candidate::Unsure};
    unsigned char head[elf::kHeaderBytes] = {};
    {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char *>(head), sizeof head);
        if (in.gcount() != static_cast<std::streamsize>(sizeof head)) return {Candidate::Unsure};
    }
    const std::optional<elf::Header> header = elf::read_header(head, sizeof head);
    if (!header) return {Candidate::Unsure};
    switch (elf::fit(*header, elf::kClass64, elf::kMachineX86_64)) {
        case elf::Fit::OtherClass:
        case elf::Fit::OtherMachine: return {Candidate::PassedOver};
        case elf::Fit::Loadable: break;
        default: return {Candidate::Unsure};
    }
    if (header->type != kSharedObject) return {Candidate::Unsure};
    Found found{Candidate::Usable, path, facts_of(path, info)};
    if (!found.facts->ordinary || found.facts->dynamic.pie) return {Candidate::Unsure};
    return found;
}

NativeTraces::NativeTraces() : state_(std::make_unique<State>()) {}
NativeTraces::~NativeTraces() = default;

namespace {

// Where a name asked for led: an object (loaded already, new, or a stand-in
// for one not found), or nowhere, the walk ending in doubt or a stall.
struct Step {
    Object *object = nullptr;
    Trace::Kind end = Trace::Kind::Doubt;
};

// One walk of the loader over a file's dependencies.
class Walk {
public:
    Walk(NativeTraces::State &state, std::shared_ptr<const NativeTraces::State::Cache> cache,
         const std::string &loader_path)
        : state_(state), cache_(std::move(cache)), loader_path_(loader_path) {}

    Trace run(const std::string &file, std::shared_ptr<const Facts> main_facts,
              std::shared_ptr<const Facts> loader_facts);

private:
    Step map_object(Object &requester, const std::string &name);
    Step map_path(const std::string &name);
    std::optional<std::vector<std::string>> folders_of(const Object &object, const std::string &list) const;
    // Searches `folders` with every subfolder.
    Found search(const std::vector<std::string> &folders, const std::string &name);
    Found from_cache(const std::string &name);
    Object *add(Object object);
    bool versions_met() const;
    std::string lines() const;

    NativeTraces::State &state_;
    std::shared_ptr<const NativeTraces::State::Cache> cache_;
    const std::string loader_path_;
    std::vector<std::unique_ptr<Object>> objects_;  // main, loader, vDSO, then in load order
    std::vector<Object *> search_list_;             // breadth first, stand-ins left out
    Object *main_ = nullptr, *loader_ = nullptr, *vdso_ = nullptr;
};

Object *Walk::add(Object object) {
    objects_.push_back(std::make_unique<Object>(std::move(object)));
    return objects_.back().get();
}

// The folders of a list, each known; nothing where one depends on more
// than the files.
std::optional<std::vector<std::string>> Walk::folders_of(const Object &object, const std::string &list) const {
    std::vector<std::string> folders;
    for (SearchFolder &folder : search_folders(list, object.origin)) {
        if (!folder.known) return std::nullopt;
        folders.push_back(std::move(folder.path));
    }
    return folders;
}

Found Walk::search(const std::vector<std::string> &folders, const std::string &name) {
    for (const std::string &folder : folders)
        for (const std::string &subfolder : state_.subfolders) {
            Found found = state_.candidate(folder + subfolder + name);
            if (found.kind != Candidate::Missing && found.kind != Candidate::PassedOver) return found;
        }
    return {Candidate::Missing};
}

Found Walk::from_cache(const std::string &name) {
    const std::optional<std::string> plain = by_value(name);
    if (!plain) return {Candidate::Unsure};
    const auto equal = cache_->names.find(*plain);
    if (equal == cache_->names.end()) return {Candidate::Missing};
    // Several names of one value: which the loader meets first is its own.
    if (equal->second.size() != 1) return {Candidate::Unsure};
    const auto entry = cache_->paths.find(equal->second.front());
    if (!entry->second) return {Candidate::Unsure};
    Found found = state_.candidate(*entry->second);
    return found.kind == Candidate::PassedOver ? Found{Candidate::Missing} : found;
}

// A name with a slash is opened as it is, unless an object loaded already
// answers to it. Only a FIFO there is answered here: the loader would wait
// on it for ever.
Step Walk::map_path(const std::string &name) {
    for (const std::unique_ptr<Object> &object : objects_)
        if (!object->faked && object->answers_to(name)) return {};
    struct stat info {};
    if (name[0] == '/' && name.find('$') == std::string::npos && ::stat(name.c_str(), &info) == 0 &&
        S_ISFIFO(info.st_mode))
        return {nullptr, Trace::Kind::Stalls};
    return {};
}

Step Walk::map_object(Object &requester, const std::string &name) {
    if (name.find('/') != std::string::npos) return map_path(name);
    for (const std::unique_ptr<Object> &object : objects_) {
        if (object->faked) continue;
        if (object->answers_to(name)) return {object.get()};
        const std::optional<std::string> &soname = object->facts ? object->facts->dynamic.soname : std::nullopt;
        if (!object->soname_added && soname && *soname == name) {
            object->names.push_back(name);
            object->soname_added = true;
            return {object.get()};
        }
    }
    if (name.find('$') != std::string::npos) return {};
    Found found;
    const elf::Dynamic &asking = requester.facts->dynamic;
    // Looks through one list's folders until something is found there;
    // false where the list's folders are not known.
    auto look = [&](const std::optional<std::string> &list, const Object &owner) -> bool {
        if (found.kind != Candidate::Missing || !list) return true;
        const std::optional<std::vector<std::string>> folders = folders_of(owner, *list);
        if (!folders) return false;
        found = search(*folders, name);
        return true;
    };
    if (!asking.runpath)
        for (const Object *chain = &requester; chain; chain = chain->loader)
            if (!chain->facts->dynamic.runpath && !look(chain->facts->dynamic.rpath, *chain)) return {};
    if (!look(asking.runpath, requester)) return {};
    if (found.kind == Candidate::Missing) {
        if (asking.nodeflib) return {};
        found = from_cache(name);
    }
    if (found.kind == Candidate::Missing) found = search(state_.system_folders, name);
    switch (found.kind) {
        case Candidate::Missing: {
            Object missing = opened(name, name, nullptr, &requester);
            missing.faked = true;
            return {add(std::move(missing))};
        }
        case Candidate::Stalls: return {nullptr, Trace::Kind::Stalls};
        case Candidate::Usable: break;
        default: return {};
    }
    // The same file by another name is the object loaded already; the
    // loader itself, reached so, it maps once more.
    for (const std::unique_ptr<Object> &object : objects_)
        if (object->facts && !object->faked && object->facts->device == found.facts->device &&
            object->facts->inode == found.facts->inode) {
            if (object.get() == loader_) return {};
            object->names.push_back(name);
            return {object.get()};
        }
    return {add(opened(found.path, name, std::move(found.facts), &requester))};
}

// Every version an object needs, found where the loader looks for it; an
// unmet one, or one the loader would warn of, is left to the loader.
bool Walk::versions_met() const {
    for (const std::unique_ptr<Object> &object : objects_) {
        if (!object->facts || object->faked) continue;
        if (object.get() == loader_ && std::find(search_list_.begin(), search_list_.end(), loader_) == search_list_.end())
            continue;
        for (const elf::Versions::Need &need : object->facts->versions.needs) {
            const Object *needed = nullptr;
            for (const std::unique_ptr<Object> &candidate : objects_)
                if (candidate->answers_to(need.file)) {
                    needed = candidate.get();
                    break;
                }
            // The loader itself counts only where something asked for it.
            const bool loader_unasked =
                needed == loader_ && std::find(search_list_.begin(), search_list_.end(), loader_) == search_list_.end();
            if (!needed || needed == vdso_ || loader_unasked) return false;
            if (needed->faked) continue;
            const std::vector<elf::Version> &defined = needed->facts->versions.definitions;
            if (defined.empty()) return false;
            for (const elf::Version &version : need.versions) {
                bool met = false;
                for (const elf::Version &definition : defined)
                    met = met || (definition.hash == version.hash && definition.name == version.name);
                if (!met) return false;
            }
        }
    }
    return true;
}

std::string Walk::lines() const {
    // The printed chain: the vDSO, then every object in load order, the
    // loader itself after the object before it in the search order when
    // something asked for it.
    std::vector<const Object *> chain = {main_, vdso_};
    for (const std::unique_ptr<Object> &object : objects_)
        if (object.get() != main_ && object.get() != vdso_ && object.get() != loader_) chain.push_back(object.get());
    const auto in_search = std::find(search_list_.begin(), search_list_.end(), loader_);
    if (in_search != search_list_.end()) {
        const Object *before = *(in_search - 1);
        chain.insert(std::find(chain.begin(), chain.end(), before) + 1, loader_);
    }
    std::string out;
    std::uint64_t address = 0x00007f0000000000;
    char buffer[32];
    for (auto it = chain.begin() + 1; it != chain.end(); ++it) {
        const Object &object = **it;
        if (object.faked) {
            out += "\t" + object.names.front() + " => not found\n";
            continue;
        }
        address += 0x200000;
        std::snprintf(buffer, sizeof buffer, " (0x%016llx)\n", static_cast<unsigned long long>(address));
        if (object.names.front() == object.realname)
            out += "\t" + object.realname + buffer;
        else
            out += "\t" + object.names.front() + " => " + object.realname + buffer;
    }
    return out;
}

Trace Walk::run(const std::string &file, std::shared_ptr<const Facts> main_facts,
                std::shared_ptr<const Facts> loader_facts) {
    main_ = add(opened(file, file, std::move(main_facts), nullptr));
    // The loader answers to the interpreter path programs name and to its
    // SONAME; a library traced on its own names none, and the loader's
    // built-in path stands.
    Object loader = opened(loader_path_, loader_path_, loader_facts, nullptr);
    if (loader_facts->dynamic.soname) loader.names.push_back(*loader_facts->dynamic.soname);
    loader.soname_added = true;
    loader_ = add(std::move(loader));
    vdso_ = add(opened(kVdso, kVdso, nullptr, nullptr));

    search_list_.push_back(main_);
    for (std::size_t next = 0; next < search_list_.size(); ++next) {
        Object &object = *search_list_[next];
        if (!object.facts) continue;
        for (const std::string &name : object.facts->dynamic.needed) {
            const Step step = map_object(object, name);
            if (!step.object) return {step.end};
            if (step.object == vdso_) return {};
            object.dependencies.push_back(step.object);
            if (!step.object->faked &&
                std::find(search_list_.begin(), search_list_.end(), step.object) == search_list_.end())
                search_list_.push_back(step.object);
        }
    }
    if (!versions_met()) return {};
    return {Trace::Kind::Known, lines()};
}

}  // namespace

Trace NativeTraces::trace(const Loader &loader, const std::string &file) {
    if (std::strcmp(loader.path, kLoader64) != 0 || file.empty() || file[0] != '/' || !loader_left_alone())
        return {};
    struct stat info {}, loader_info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::stat(loader.path, &loader_info) != 0)
        return {};
    std::shared_ptr<const Facts> main = state_->facts_of(file, info);
    // A program the loader would run; one with another interpreter, or none
    // at all, is left to it.
    if (!main->ordinary || main->dynamic.needed.empty() || (main->interpreter && *main->interpreter != loader.path))
        return {};
    std::shared_ptr<const Facts> loader_facts = state_->facts_of(loader.path, loader_info);
    if (!loader_facts->ordinary) return {};
    std::shared_ptr<const State::Cache> cache;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->read_cache() || !state_->learn(loader, file)) return {};
        cache = state_->cache;
    }
    return Walk(*state_, std::move(cache), loader.path).run(file, main, loader_facts);
}

}  // namespace ldd
