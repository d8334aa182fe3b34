#include "package_reach.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <sstream>
#include <system_error>

#include "common/elf_reader.hpp"
#include "common/ldd.hpp"

namespace prereq_inspect {

namespace {

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The folders of a RUNPATH or RPATH text as install paths: $ORIGIN is the
// folder of the file's install path. An entry with another token ($LIB,
// $PLATFORM) or a relative one (taken from the working folder of whoever
// starts the program) names no folder of the package.
std::vector<std::string> search_folders(const std::string &text, const std::string &origin) {
    std::vector<std::string> folders;
    std::istringstream entries(text);
    for (std::string entry; std::getline(entries, entry, ':');) {
        for (const std::string token : {"${ORIGIN}", "$ORIGIN"})
            for (size_t at = entry.find(token); at != std::string::npos; at = entry.find(token, at + origin.size()))
                entry.replace(at, token.size(), origin);
        if (starts_with(entry, "/") && entry.find('$') == std::string::npos) folders.push_back(ldd::normpath(entry));
    }
    return folders;
}

}  // namespace

std::string merged_usr_key(const std::string &path) { return starts_with(path, "/usr/") ? path.substr(4) : path; }

std::vector<std::string> loader_folders() {
    struct utsname machine {};
    std::vector<std::string> folders;
    if (::uname(&machine) == 0) {
        const std::string triplet = std::string(machine.machine) + "-linux-gnu";
        folders = {"/lib/" + triplet, "/usr/lib/" + triplet};
    }
    folders.insert(folders.end(), {"/lib", "/usr/lib"});
    return folders;
}

PackageReach::PackageReach(std::string root, const std::vector<std::string> &entries,
                           const std::vector<std::string> &files)
    : root_(std::move(root)), loader_folders_(loader_folders()) {
    for (const std::string &entry : entries) held_.insert(merged_usr_key(ldd::normpath(entry)));
    for (const std::string &file : files) {
        elf::Dynamic dynamic;
        try {
            elf::Image image(file);
            if (!image.is_elf()) continue;
            dynamic = image.dynamic();
        } catch (const std::system_error &) {
            continue;
        }
        const std::string origin = ldd::dirname(install_path(file));
        Needs needs;
        needs.needed = dynamic.needed;
        // A RUNPATH makes the loader pass over the RPATH.
        if (dynamic.runpath) {
            needs.folders = search_folders(*dynamic.runpath, origin);
        } else if (dynamic.rpath) {
            needs.folders = needs.rpath = search_folders(*dynamic.rpath, origin);
        }
        for (const std::string &name : needs.needed) {
            std::vector<std::string> &folders = folders_for_[name];
            folders.insert(folders.end(), needs.folders.begin(), needs.folders.end());
        }
        needs_[file] = std::move(needs);
    }
}

bool PackageReach::inside(const std::string &path) const {
    return !root_.empty() && starts_with(path, root_ + "/");
}

std::string PackageReach::install_path(const std::string &file) const {
    return inside(file) ? file.substr(root_.size()) : file;
}

bool PackageReach::holds_in(const std::vector<std::string> &folders, const std::string &name) const {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string &folder) {
        return held_.count(merged_usr_key(ldd::normpath(folder + "/" + name))) > 0;
    });
}

bool PackageReach::holds(const std::string &file, const std::string &name) const {
    if (name.empty() || name.find('/') != std::string::npos) return false;
    if (holds_in(loader_folders_, name)) return true;
    const auto own = needs_.find(file);
    if (own == needs_.end()) return false;
    const Needs &needs = own->second;
    if (std::find(needs.needed.begin(), needs.needed.end(), name) != needs.needed.end())
        return holds_in(needs.folders, name);
    const auto naming = folders_for_.find(name);
    return holds_in(needs.rpath, name) || (naming != folders_for_.end() && holds_in(naming->second, name));
}

}  // namespace prereq_inspect
