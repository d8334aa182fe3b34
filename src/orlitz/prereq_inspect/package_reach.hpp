// Where the loader will find the libraries of a package's files once the
// package is installed.
//
// An unpacked package lies in a work folder, where the loader cannot see
// its files as they will stand: ldd calls a library the package ships in
// /usr/lib "not found", takes the package's copy where this system's would
// come first, or follows $ORIGIN inside the work folder, where the
// system's files around the package are not. The reach makes the loader's
// own search (common/loader_search) and asks, at each path it tries, what
// will stand there once the package is installed: the package's files,
// its links followed as they will resolve, laid over this system, as the
// loader of the file's own class and machine searches (a 32-bit file's
// libraries are 32-bit ones). Paths are file-system bytes.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/elf_reader.hpp"
#include "common/loader_search.hpp"

namespace prereq_inspect {

// The folders the loader of `kind` searches after those a file names (its
// system search path, as it tells it), without trailing slashes.
std::vector<std::string> loader_folders(const ldd::LoaderKind &kind);

// A path as the kernel takes it, made without the file system: Python's
// lexical rules, but a leading "//" is "/" (the loader opens
// "/$ORIGIN/../lib" as "//usr/bin/../lib", the same folder).
std::string normal_path(const std::string &path);

// What a library the loader looks for on behalf of one of the package's
// files is once the package is installed.
struct Placement {
    enum class Kind {
        Elsewhere,  // only the loader can tell: ldd's answer stands
        Own,        // a file of the package
        System,     // a file of this system, `path`
        Missing,    // nothing the loader would map: none found, or a file it refuses
    };
    Kind kind = Kind::Elsewhere;
    std::string path;  // the install path it stands at, for Own and System
};

class PackageReach {
public:
    // `root`: the folder the package is unpacked in, or "" when its files
    // are installed already; `entries`: the install path of every file and
    // link the package holds; `files`: the paths of its files as the check
    // names them (below `root`), whose ELF files are read for the libraries
    // they need and the folders they name for them.
    PackageReach(std::string root, const std::vector<std::string> &entries, const std::vector<std::string> &files);

    // Whether `path` lies in the unpacked package.
    bool inside(const std::string &path) const;

    // The loader that searches for what `file` needs: the one of its class
    // and machine, the 64-bit one for a file the reach does not read.
    const ldd::LoaderKind &loader_of(const std::string &file) const;

    // The header of `file`, an ELF file that needs libraries, where no
    // loader of its class and machine runs on this system: its needs
    // cannot be judged. Nothing where one does, or for a file the reach
    // does not read.
    std::optional<elf::Header> unloaded(const std::string &file) const;

    // What the library `name` is for `file` once installed: what the
    // loader's search finds on behalf of the object that asks for it when
    // `file` runs. That is `file` itself for a name it needs; else the
    // first of the package's own objects loaded for it (breadth first, as
    // the loader loads them) that needs the name; else a library of this
    // system loaded for it. `traced`, the path ldd found the library at,
    // counts where only the loader can tell and it lies in the unpacked
    // package.
    Placement place(const std::string &file, const std::string &name,
                    const std::optional<std::string> &traced = std::nullopt) const;

private:
    // One ELF file of the package as the search reads it.
    struct Object {
        elf::Dynamic dynamic;
        std::string origin;  // the folder of its install path
        elf::Header header;
        const ldd::LoaderKind *kind = nullptr;  // the loader of its class and machine
    };
    // A loader the package's files need, as it is here.
    struct Loader {
        bool runs = false;
        std::shared_ptr<const ldd::Places> places;  // none where only the loader can tell
    };
    // The objects loaded for a file as far as the package's own go, and
    // the first of them to ask for each name.
    struct Tree {
        std::deque<ldd::Requester> objects;
        std::unordered_map<std::string, const ldd::Requester *> askers;
    };

    std::string install_path(const std::string &file) const;
    // Where an install path's file lies now: in the unpacked package where
    // that holds it, else on this system.
    std::string now(const std::string &path) const;
    // Where an install path leads once installed, the package's links
    // followed; nothing for a loop.
    std::optional<std::string> installed(const std::string &path) const;
    // What stands at an install path once installed, where the search of
    // the loader of `kind` ends there; nothing where it goes on.
    std::optional<Placement> at(const ldd::LoaderKind &kind, const std::string &path) const;
    Placement found(const ldd::LoaderKind &kind, const ldd::Requester &requester, const std::string &name) const;
    const Tree &tree(const std::string &file, const Object &object) const;

    std::string root_;
    std::unordered_set<std::string> held_;             // install paths, /usr merged away
    std::unordered_map<std::string, Object> objects_;  // by file as named
    std::map<const ldd::LoaderKind *, Loader> loaders_;  // of the kinds the files need
    // What searches found, by what they read and the name; trees by file.
    mutable std::unordered_map<std::string, Placement> found_;
    mutable std::unordered_map<std::string, Tree> trees_;
};

}  // namespace prereq_inspect
