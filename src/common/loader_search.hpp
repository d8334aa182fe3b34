// Where the loader looks for a library an object needs, in its order: the
// RPATHs of the requester's chain, its RUNPATH, the loader's cache, the
// system folders with their subfolders, DF_1_NODEFLIB heeded. One search,
// walked by the trace worked out from the files (loader_trace), which asks
// the file system what stands at each path, and by the dependency
// checker's reach of a package (prereq_inspect/package_reach), which asks
// the system as it will be once the package is installed.
//
// Each rule's comment names the function of the loader (glibc 2.36) it
// follows, so the two can be read side by side.
//
// Pure native code: no Python object is touched, so any thread may ask.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/elf_reader.hpp"

namespace ldd {

// The loader of 64-bit x86 programs, whose rules these are.
constexpr const char *kLoader64 = "/lib64/ld-linux-x86-64.so.2";

// One folder of an RPATH or RUNPATH list as the loader makes it: every
// $ORIGIN or ${ORIGIN}, wherever it stands, replaced by the folder of the
// object that names the list, trailing slashes cut to one. `known` is false
// where the folder depends on more than the files: an empty or relative
// entry (taken from the working folder of whoever starts the program), or
// one with another substitution ($LIB, $PLATFORM) or a '$' the loader takes
// as it is.
struct SearchFolder {
    std::string path;  // ending in '/' when known
    bool known = true;
};

// The folders of `list` (colon-separated, as the dynamic entry holds it)
// for an object in the folder `origin`, in the loader's order, each once.
std::vector<SearchFolder> search_folders(const std::string &list, const std::string &origin);

// The folders the loader at `loader` calls its system search path, in its
// order, each ending in '/'; none when it does not say or names a relative
// one.
std::vector<std::string> system_folders(const std::string &loader);

// What the loader makes of the file at a path it tries, as far as the
// file's first bytes tell.
enum class Candidate {
    Missing,       // nothing there: the search goes on
    PassedOver,    // of another class or machine: the search goes on without a word
    SharedObject,  // an ELF shared object of this machine: the search ends here
    Refused,       // the load fails here: no ELF file, too short, a header or type the loader refuses
    Stalls,        // a FIFO: opening it waits for a writer for ever
    Unsure,        // only the loader can tell (unreadable, a header it may or may not take)
};

// The candidate at `path`, links followed; `info` gets the file's status
// where it is a SharedObject. Whether the object is a program (DF_1_PIE,
// which the loader refuses to load as a library) is its dynamic section's
// to tell.
Candidate candidate_at(const std::string &path, struct stat *info = nullptr);

// The loader's cache (/etc/ld.so.cache) as the loader looks names up in it.
class Cache {
public:
    // What the cache says of a name: no entry, the path of its entry, or a
    // doubt (entries for CPU levels, names that compare equal by value).
    struct Entry {
        enum class Kind { None, Path, Unsure } kind = Kind::None;
        std::string path;
    };
    Entry lookup(const std::string &name) const;

    // The cache in `data`; nothing for one the loader passes over or whose
    // entries this reading does not follow.
    static std::optional<Cache> read(const std::string &data);

private:
    // The path of each name: its first entry, nothing where the loader
    // picks among entries for CPU levels.
    std::unordered_map<std::string, std::optional<std::string>> paths_;
    // The names that compare equal, by their value.
    std::unordered_map<std::string, std::vector<std::string>> names_;
};

// What the loader searches besides the folders an object names.
struct Places {
    std::vector<std::string> system_folders;  // each ending in '/'
    std::vector<std::string> subfolders;      // tried in each folder, each ending in '/', "" last
    std::shared_ptr<const Cache> cache;
};

// What the loader is like on this machine: its system folders and the
// subfolders it tries in each, asked of it once, and its cache, read again
// whenever it changes.
class LoaderPlaces {
public:
    // The places of the loader at `loader` as they are now; nothing where
    // the loader does not tell them, or its cache is missing or one the
    // loader passes over (the search then is the loader's to make).
    // `program` is a program the loader is asked about should the shell
    // not teach it its subfolders ("" for none).
    std::shared_ptr<const Places> now(const std::string &loader, const std::string &program = "");

private:
    bool learn(const std::string &loader, const std::string &program);
    bool read_cache();

    std::mutex mutex_;
    bool learned_ = false;
    unsigned attempts_ = 0;
    std::vector<std::string> system_folders_, subfolders_;
    std::string cache_identity_;
    std::shared_ptr<const Cache> cache_;
    std::shared_ptr<const Places> places_;
};

// The object that asks for a library, as far as the search reads it.
struct Requester {
    const elf::Dynamic *dynamic = nullptr;  // its DT_RPATH, DT_RUNPATH and DF_1_NODEFLIB
    std::string origin;                     // the folder $ORIGIN stands for
    const Requester *loader = nullptr;      // the object it was loaded for; none for the program
};

// Where a search ended: at a path where the question said it ends, with
// nothing found, or in doubt (a folder that depends on more than the
// files, a name with a substitution, a cache entry the loader picks
// among).
enum class Searched { Found, NotFound, Unsure };

// Asked at each path the search tries, in order: whether the search ends
// there. What stands there is the caller's to remember.
using EndsAt = std::function<bool(const std::string &path)>;

// Searches for `name` (no slash in it) on behalf of `requester`.
Searched search(const Places &places, const Requester &requester, const std::string &name, const EndsAt &ends_at);

// What search() reads of a requester and the chain that loaded it, as one
// text: requesters of one key find a name at the same path.
std::string search_key(const Requester &requester);

}  // namespace ldd
