#include "common/loader_trace.hpp"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/elf_reader.hpp"
#include "common/ldd_query.hpp"
#include "common/loader_search.hpp"
#include "support/file_system.hpp"

extern char **environ;

namespace ldd {

namespace {

constexpr const char *kVdso = "linux-vdso.so.1";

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

// Where a search for a name ended: the file the loader maps (a
// SharedObject laid out the ordinary way, with its facts), nothing, or why
// the walk cannot go on.
struct Found {
    Candidate kind = Candidate::Missing;
    std::string path;
    std::shared_ptr<const Facts> facts;
};

// Versions as the loader sees them (_dl_check_map_versions reads
// DT_VERNEED and DT_VERDEF): the sections must say all the dynamic section
// announces.
bool versions_readable(const Facts &facts) {
    return facts.versions.complete && facts.dynamic.version_needs == !facts.versions.needs.empty() &&
           facts.dynamic.version_definitions == !facts.versions.definitions.empty();
}

// An environment that steers the loader (process_envvars), preloading
// (dl_main's /etc/ld.so.preload) or a missing vDSO (setup_vdso) is not
// followed here.
bool loader_left_alone() {
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "LD_", 3) == 0 || std::strncmp(*entry, "GLIBC_TUNABLES=", 15) == 0) return false;
    struct stat info {};
    return ::stat("/etc/ld.so.preload", &info) != 0 && errno == ENOENT && getauxval(AT_SYSINFO_EHDR) != 0;
}

// One object of the walk, as the loader's link map (struct link_map) has it.
struct Object {
    std::string realname;             // the path it was opened by
    std::vector<std::string> names;   // the names asked for it, the first printed
    std::shared_ptr<const Facts> facts;  // none for the vDSO and stand-ins
    Requester asking;                    // what the loader's search reads of it
    bool faked = false;               // a library not found
    bool soname_added = false;
    std::vector<const Object *> dependencies;  // what its DT_NEEDED entries came to

    // _dl_name_match_p: its real name or a name it was asked for.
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
    object.asking = {object.facts ? &object.facts->dynamic : nullptr, folder_of(path),
                     loader ? &loader->asking : nullptr};
    return object;
}

}  // namespace

struct NativeTraces::State {
    // Where the loader searches, learned once and read again as it changes.
    LoaderPlaces places{kLoader64};
    // Facts by path and file identity.
    std::mutex facts_mutex;
    std::unordered_map<std::string, std::shared_ptr<const Facts>> facts;

    std::shared_ptr<const Facts> facts_of(const std::string &path, const struct stat &info);
    Found candidate(const std::string &path);
};

std::shared_ptr<const Facts> NativeTraces::State::facts_of(const std::string &path, const struct stat &info) {
    const std::string key = path + '\0' + support::file_identity(info);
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

// What the loader's check of a file it opened on a search comes to: a
// file of another class or machine is passed over without a word; what
// it refuses, it says in its own words, and a file that is not laid out
// the ordinary way would stop or puzzle it: both are left to it. A FIFO
// would keep it waiting for a writer.
Found NativeTraces::State::candidate(const std::string &path) {
    struct stat info {};
    const Candidate kind = candidate_at(kLoader64, path, &info);
    if (kind == Candidate::Refused) return {Candidate::Unsure};
    if (kind != Candidate::SharedObject) return {kind};
    Found found{kind, path, facts_of(path, info)};
    // A program, which _dl_map_object_from_fd refuses to load as a library.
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
    Walk(NativeTraces::State &state, std::shared_ptr<const Places> places, const std::string &loader_path)
        : state_(state), places_(std::move(places)), loader_path_(loader_path) {}

    Trace run(const std::string &file, std::shared_ptr<const Facts> main_facts,
              std::shared_ptr<const Facts> loader_facts);

private:
    Step map_object(Object &requester, const std::string &name);
    Step map_path(const std::string &name);
    Object *add(Object object);
    bool versions_met() const;
    std::string lines() const;

    NativeTraces::State &state_;
    std::shared_ptr<const Places> places_;
    const std::string loader_path_;
    std::vector<std::unique_ptr<Object>> objects_;  // main, loader, vDSO, then in load order
    std::vector<Object *> search_list_;             // breadth first, stand-ins left out
    Object *main_ = nullptr, *loader_ = nullptr, *vdso_ = nullptr;
};

Object *Walk::add(Object object) {
    objects_.push_back(std::make_unique<Object>(std::move(object)));
    return objects_.back().get();
}

// A name with a slash is opened as it is, unless an object loaded already
// answers to it (_dl_map_object). Only a FIFO there is answered here: the
// loader would wait on it for ever.
Step Walk::map_path(const std::string &name) {
    for (const std::unique_ptr<Object> &object : objects_)
        if (!object->faked && object->answers_to(name)) return {};
    struct stat info {};
    if (name[0] == '/' && name.find('$') == std::string::npos && ::stat(name.c_str(), &info) == 0 &&
        S_ISFIFO(info.st_mode))
        return {nullptr, Trace::Kind::Stalls};
    return {};
}

// _dl_map_object: an object loaded already that answers to the name, or
// whose SONAME it is (once); else the loader's search.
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
    Found found;
    const Searched searched = search(*places_, requester.asking, name, [&](const std::string &path) {
        found = state_.candidate(path);
        return found.kind != Candidate::Missing && found.kind != Candidate::PassedOver;
    });
    if (searched == Searched::Unsure) return {};
    if (searched == Searched::NotFound) {
        Object missing = opened(name, name, nullptr, &requester);
        missing.faked = true;
        return {add(std::move(missing))};
    }
    switch (found.kind) {
        case Candidate::Stalls: return {nullptr, Trace::Kind::Stalls};
        case Candidate::SharedObject: break;
        default: return {};
    }
    // The same file by another name is the object loaded already
    // (_dl_map_object_from_fd compares device and inode); the loader
    // itself, reached so, it maps once more.
    for (const std::unique_ptr<Object> &object : objects_)
        if (object->facts && !object->faked && object->facts->device == found.facts->device &&
            object->facts->inode == found.facts->inode) {
            if (object.get() == loader_) return {};
            object->names.push_back(name);
            return {object.get()};
        }
    return {add(opened(found.path, name, std::move(found.facts), &requester))};
}

// Every version an object needs, found where the loader looks for it
// (_dl_check_map_versions); an unmet one, or one the loader would warn of,
// is left to the loader.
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
    // The printed chain (dl_main in trace mode): the vDSO, then every object
    // in load order, the loader itself after the object before it in the
    // search order when something asked for it.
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

    // Breadth first, each object's DT_NEEDED in order (_dl_map_object_deps).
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
    if (std::strcmp(loader.path, kLoader64.path) != 0 || file.empty() || file[0] != '/' || !loader_left_alone())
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
    std::shared_ptr<const Places> places = state_->places.now(file);
    if (!places) return {};
    return Walk(*state_, std::move(places), loader.path).run(file, main, loader_facts);
}

}  // namespace ldd
