#include "package_reach.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/elf_reader.hpp"
#include "common/ldd.hpp"
#include "common/loader_search.hpp"
#include "common/unpacked_tree.hpp"

namespace prereq_inspect {

namespace {

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The folders of a RUNPATH or RPATH text as install paths: $ORIGIN is the
// folder of the file's install path. A folder that depends on more than the
// package (a relative one, another substitution) is none of the package's.
std::vector<std::string> install_folders(const std::string &text, const std::string &origin) {
    std::vector<std::string> folders;
    for (const ldd::SearchFolder &folder : ldd::search_folders(text, origin))
        if (folder.known) folders.push_back(normal_path(folder.path));
    return folders;
}

bool is_regular(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string normal_path(const std::string &path) {
    std::string normal = ldd::normpath(path);
    if (starts_with(normal, "//")) normal.erase(0, 1);
    return normal;
}

std::string merged_usr_key(const std::string &path) { return starts_with(path, "/usr/") ? path.substr(4) : path; }

std::vector<std::string> loader_folders() {
    std::vector<std::string> folders = ldd::system_folders(ldd::kLoader64);
    for (std::string &folder : folders)
        if (folder.size() > 1) folder.pop_back();
    return folders;
}

PackageReach::PackageReach(std::string root, const std::vector<std::string> &entries,
                           const std::vector<std::string> &files)
    : root_(std::move(root)), loader_folders_(loader_folders()) {
    for (const std::string &entry : entries) held_.insert(merged_usr_key(normal_path(entry)));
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
            needs.folders = install_folders(*dynamic.runpath, origin);
        } else if (dynamic.rpath) {
            needs.folders = needs.rpath = install_folders(*dynamic.rpath, origin);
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

std::optional<std::string> PackageReach::entry_for(const std::string &file, const std::string &name) const {
    std::vector<const std::vector<std::string> *> lists;
    const auto own = needs_.find(file);
    if (own != needs_.end()) {
        const Needs &needs = own->second;
        if (std::find(needs.needed.begin(), needs.needed.end(), name) != needs.needed.end()) {
            lists.push_back(&needs.folders);
        } else {
            lists.push_back(&needs.rpath);
            const auto naming = folders_for_.find(name);
            if (naming != folders_for_.end()) lists.push_back(&naming->second);
        }
    }
    lists.push_back(&loader_folders_);
    for (const std::vector<std::string> *folders : lists)
        for (const std::string &folder : *folders) {
            const std::string path = normal_path(folder + "/" + name);
            if (held_.count(merged_usr_key(path))) return path;
        }
    return std::nullopt;
}

std::string PackageReach::now(const std::string &path) const {
    if (root_.empty()) return path;
    struct stat info {};
    for (const std::string &spelling : {path, starts_with(path, "/usr/") ? path.substr(4) : "/usr" + path})
        if (::lstat((root_ + spelling).c_str(), &info) == 0) return root_ + spelling;
    return path;
}

std::optional<std::string> PackageReach::installed(const std::string &path) const {
    using unpacked_tree::Step;
    return unpacked_tree::followed(path, [&](const std::string &next) {
        // Only the package's own links are followed: past them the path is
        // this system's, named as the package names it.
        const std::string source = now(next);
        const bool own = root_.empty() ? held_.count(merged_usr_key(next)) > 0 : source != next;
        if (!own) return Step{};
        const Step step = unpacked_tree::step_at(source);
        return step.kind == Step::Kind::Missing ? Step{} : step;
    });
}

Placement PackageReach::place(const std::string &file, const std::string &name,
                              const std::optional<std::string> &traced) const {
    std::optional<std::string> entry;
    if (traced && inside(*traced))
        entry = install_path(normal_path(*traced));
    else if (!name.empty() && name.find('/') == std::string::npos)
        entry = entry_for(file, name);
    if (!entry) return {};
    const std::optional<std::string> reached = installed(*entry);
    if (!reached) return {Placement::Kind::Missing, ""};
    if (held_.count(merged_usr_key(*reached)) && is_regular(now(*reached))) return {Placement::Kind::Own, ""};
    // What the package does not hold is this system's, reached as it is.
    if (now(*reached) == *reached && is_regular(*reached)) return {Placement::Kind::System, *reached};
    return {Placement::Kind::Missing, ""};
}

}  // namespace prereq_inspect
