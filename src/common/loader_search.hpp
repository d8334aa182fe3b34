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

#include <elf.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/elf_reader.hpp"

namespace ldd {

// A loader of one kind of program this machine may run, by the path ldd's
// script tries it at. A file is loaded by the loader of its own ELF class
// and machine, which passes over candidates of any other (open_verify),
// searches its own system folders and takes only the cache's entries it
// calls its own.
struct LoaderKind {
    const char *path;
    unsigned char elf_class;
    std::uint16_t machine;
    // The flags of the cache entries it takes (_DL_CACHE_DEFAULT_ID of its
    // build); a loader of the generic build (i386) takes entries of the
    // plain ELF flag too (_dl_cache_check_flags), each only until an entry
    // of its own flags follows (search_cache).
    std::int32_t cache_flags;
    bool takes_plain_elf;
    // The kind in words, for the person the dependency checker talks to.
    const char *described;
};

// Debian's loaders on x86-64, in the order of ldd's script.
inline constexpr LoaderKind kLoaderKinds[] = {
    {"/lib/ld-linux.so.2", ELFCLASS32, EM_386, 0x0003, true, "32 位 i386"},
    {"/lib64/ld-linux-x86-64.so.2", ELFCLASS64, EM_X86_64, 0x0303, false, "64 位 x86-64"},
    {"/libx32/ld-linux-x32.so.2", ELFCLASS32, EM_X86_64, 0x0803, false, "x32"},
};

// The loader of 64-bit x86 programs, the one the trace works out.
inline constexpr const LoaderKind &kLoader64 = kLoaderKinds[1];

// Whether `path` is where programs find one of the loaders (their program
// interpreter, the loader line of a trace), under either spelling of a
// merged /usr.
bool names_a_loader(const std::string &path);

// The loader of files of `header`'s class and machine; none for a kind no
// loader of this machine's loads.
const LoaderKind *loader_kind(const elf::Header &header);

// Whether the loader at `path` runs here as ldd's script asks it: present,
// executable, answering --version with status 0 within `time_limit`
// seconds. A loader of a kind the kernel does not run (x32 on most kernels)
// does not.
bool loader_runs(const char *path, double time_limit = 10);

// What the first bytes of a file say: whether it carries the ELF magic, and
// its header when it is long enough to tell. A file that cannot be opened
// counts as ELF of unknown header: the loader decides. `path` starts from
// the folder `dir` names when relative.
struct Head {
    bool elf = true;
    std::optional<elf::Header> header;
};
Head head_of(int dir, const std::string &path);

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

// What the loader of `kind` makes of the file at a path it tries, as far as
// the file's first bytes tell.
enum class Candidate {
    Missing,       // nothing there: the search goes on
    PassedOver,    // of another class or machine: the search goes on without a word
    SharedObject,  // an ELF shared object of this machine: the search ends here
    Refused,       // the load fails here: no ELF file, too short, a header or type the loader refuses
    Stalls,        // a FIFO: opening it waits for a writer for ever
    Unsure,        // only the loader can tell (unreadable, a header it may or may not take)
};

// The candidate at `path` for the loader of `kind`, links followed; `info`
// gets the file's status where it is a SharedObject. Whether the object is
// a program (DF_1_PIE, which the loader refuses to load as a library) is
// its dynamic section's to tell.
Candidate candidate_at(const LoaderKind &kind, const std::string &path, struct stat *info = nullptr);

// The loader's cache (/etc/ld.so.cache) as a loader of one kind looks names
// up in it: it holds entries for every kind, each marked with its flags.
class Cache {
public:
    // What the cache says of a name: no entry, the path of its entry, or a
    // doubt (entries for CPU levels, names that compare equal by value).
    struct Entry {
        enum class Kind { None, Path, Unsure } kind = Kind::None;
        std::string path;
    };
    Entry lookup(const std::string &name) const;

    // The cache in `data` as the loader of `kind` reads it; nothing for one
    // the loader passes over or whose entries this reading does not follow.
    static std::optional<Cache> read(const std::string &data, const LoaderKind &kind);

private:
    // The entry of a name the loader takes: `own` where its flags are the
    // loader's own, which end the lookup; `unsure` where the loader picks
    // among entries for CPU levels.
    struct Taken {
        std::optional<std::string> path;
        bool own = false, unsure = false;
    };
    std::unordered_map<std::string, Taken> paths_;
    // The names that compare equal, by their value.
    std::unordered_map<std::string, std::vector<std::string>> names_;
};

// What the loader searches besides the folders an object names.
struct Places {
    std::vector<std::string> system_folders;  // each ending in '/'
    std::vector<std::string> subfolders;      // tried in each folder, each ending in '/', "" last
    std::shared_ptr<const Cache> cache;
};

// What a loader is like on this machine: its system folders and the
// subfolders it tries in each, asked of it once, and its cache, read again
// whenever it changes.
class LoaderPlaces {
public:
    explicit LoaderPlaces(const LoaderKind &kind) : kind_(kind) {}

    // The places of the loader as they are now; nothing where the loader
    // does not tell them, or its cache is missing or one the loader passes
    // over (the search then is the loader's to make). `program` is a
    // program of the loader's kind it is asked about should the shell not
    // teach it its subfolders ("" for none).
    std::shared_ptr<const Places> now(const std::string &program = "");

private:
    bool learn(const std::string &program);
    bool read_cache();

    const LoaderKind &kind_;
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
