// Where the loader will find a package's own libraries once the package is
// installed.
//
// An unpacked package lies in a work folder, where the loader cannot see
// its libraries: ldd calls a library the package ships in /usr/lib "not
// found", or finds this system's older copy of it. What the package holds
// in the folders the loader searches for a file is the package's own and
// neither missing nor another package's; a link it holds there is followed
// as it will resolve once installed, to a file of the package, a file of
// this system or nothing. Paths are file-system bytes.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace prereq_inspect {

// The folders the loader searches after those a file names (its system
// search path, as it tells it), without trailing slashes.
std::vector<std::string> loader_folders();

// A path as the kernel takes it, made without the file system: Python's
// lexical rules, but a leading "//" is "/" (the loader opens
// "/$ORIGIN/../lib" as "//usr/bin/../lib", the same folder).
std::string normal_path(const std::string &path);

// /lib/X and /usr/lib/X (likewise bin and sbin) are one file on a merged
// /usr: the path without its "/usr", as a key both spellings share.
std::string merged_usr_key(const std::string &path);

// What a library the loader takes for one of the package's files is once
// the package is installed.
struct Placement {
    enum class Kind {
        Elsewhere,  // the package holds nothing where the loader looks: ldd's answer stands
        Own,        // a file of the package
        System,     // a file of this system, `path`, reached through a link of the package
        Missing,    // a link of the package that leads nowhere
    };
    Kind kind = Kind::Elsewhere;
    std::string path;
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

    // What the library `name` is for `file` once installed. `traced`, the
    // path ldd found it at, stands where it lies in the unpacked package;
    // otherwise the package's entry is the first it holds where the loader
    // looks on behalf of the file: the folders of the file's RUNPATH or
    // RPATH ($ORIGIN taken inside the package), for a library the file does
    // not name itself those of the package's files that name it (it reaches
    // the file through one of them), then the loader's own folders.
    Placement place(const std::string &file, const std::string &name,
                    const std::optional<std::string> &traced = std::nullopt) const;

private:
    struct Needs {
        std::vector<std::string> needed;   // DT_NEEDED
        std::vector<std::string> folders;  // RPATH or RUNPATH folders, as install paths
        std::vector<std::string> rpath;    // RPATH folders, which serve the libraries loaded for it too
    };

    std::string install_path(const std::string &file) const;
    std::optional<std::string> entry_for(const std::string &file, const std::string &name) const;
    // Where an install path's file lies now: in the unpacked package where
    // that holds it, else on this system.
    std::string now(const std::string &path) const;
    // Where an install path leads once installed, the package's links
    // followed; nothing for a loop.
    std::optional<std::string> installed(const std::string &path) const;

    std::string root_;
    std::unordered_set<std::string> held_;                // install paths, /usr merged away
    std::unordered_map<std::string, Needs> needs_;        // by file as named
    std::unordered_map<std::string, std::vector<std::string>> folders_for_;  // library name -> folders naming files use
    std::vector<std::string> loader_folders_;
};

}  // namespace prereq_inspect
