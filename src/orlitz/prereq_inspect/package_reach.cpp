#include "package_reach.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/ldd.hpp"
#include "common/unpacked_tree.hpp"
#include "support/file_system.hpp"

namespace prereq_inspect {

namespace {

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// What the search reads of a library of this system: no folders of its own.
const elf::Dynamic kNoFolders;

// Whether the ELF shared object at `path` is a program (DF_1_PIE), which
// the loader refuses to load as a library (_dl_map_object_from_fd).
bool is_program(const std::string &path) {
    try {
        return elf::Image(path).dynamic().pie;
    } catch (const std::system_error &) {
        return false;
    }
}

}  // namespace

std::string normal_path(const std::string &path) {
    std::string normal = ldd::normpath(path);
    if (starts_with(normal, "//")) normal.erase(0, 1);
    return normal;
}

std::vector<std::string> loader_folders(const ldd::LoaderKind &kind) {
    std::vector<std::string> folders = ldd::system_folders(kind.path);
    for (std::string &folder : folders)
        if (folder.size() > 1) folder.pop_back();
    return folders;
}

PackageReach::PackageReach(std::string root, const std::vector<std::string> &entries,
                           const std::vector<std::string> &files)
    : root_(std::move(root)) {
    for (const std::string &entry : entries) held_.insert(support::merged_usr_key(normal_path(entry)));
    for (const std::string &file : files) {
        Object object;
        const std::optional<elf::Header> header = ldd::head_of(AT_FDCWD, file).header;
        if (!header) continue;
        try {
            object.dynamic = elf::Image(file).dynamic();
        } catch (const std::system_error &) {
            continue;
        }
        object.header = *header;
        object.kind = ldd::loader_kind(*header);
        object.origin = ldd::dirname(install_path(file));
        // The loader is asked where it searches once per kind, about the
        // first file of that kind should it need a program to tell.
        if (object.kind && !object.dynamic.needed.empty() && !loaders_.count(object.kind)) {
            Loader &loader = loaders_[object.kind];
            loader.runs = ldd::loader_runs(object.kind->path);
            if (loader.runs) loader.places = ldd::LoaderPlaces(*object.kind).now(file);
        }
        objects_.emplace(file, std::move(object));
    }
}

const ldd::LoaderKind &PackageReach::loader_of(const std::string &file) const {
    const auto known = objects_.find(file);
    return known != objects_.end() && known->second.kind ? *known->second.kind : ldd::kLoader64;
}

std::optional<elf::Header> PackageReach::unloaded(const std::string &file) const {
    const auto known = objects_.find(file);
    if (known == objects_.end() || known->second.dynamic.needed.empty()) return std::nullopt;
    const Object &object = known->second;
    if (object.kind && loaders_.at(object.kind).runs) return std::nullopt;
    return object.header;
}

bool PackageReach::inside(const std::string &path) const {
    return !root_.empty() && starts_with(path, root_ + "/");
}

std::string PackageReach::install_path(const std::string &file) const {
    return inside(file) ? file.substr(root_.size()) : file;
}

std::string PackageReach::now(const std::string &path) const {
    if (root_.empty()) return path;
    struct stat info {};
    const std::string key = support::merged_usr_key(path);
    for (const std::string &spelling : {path, path == key ? "/usr" + key : key})
        if (::lstat((root_ + spelling).c_str(), &info) == 0) return root_ + spelling;
    return path;
}

std::optional<std::string> PackageReach::installed(const std::string &path) const {
    using unpacked_tree::Step;
    return unpacked_tree::followed(path, [&](const std::string &next) {
        // Only the package's own links are followed: past them the path is
        // this system's, named as the package names it.
        const std::string source = now(next);
        const bool own = root_.empty() ? held_.count(support::merged_usr_key(next)) > 0 : source != next;
        if (!own) return Step{};
        const Step step = unpacked_tree::step_at(source);
        return step.kind == Step::Kind::Missing ? Step{} : step;
    });
}

std::optional<Placement> PackageReach::at(const ldd::LoaderKind &kind, const std::string &path) const {
    // A loop of the package's links opens as nothing does.
    const std::optional<std::string> reached = installed(path);
    if (!reached) return std::nullopt;
    const std::string file = now(*reached);
    switch (ldd::candidate_at(kind, file)) {
        case ldd::Candidate::Missing:
        case ldd::Candidate::PassedOver: return std::nullopt;
        case ldd::Candidate::Refused:
        case ldd::Candidate::Stalls: return Placement{Placement::Kind::Missing, ""};
        case ldd::Candidate::SharedObject:
            if (is_program(file)) return Placement{Placement::Kind::Missing, ""};
            break;
        case ldd::Candidate::Unsure: break;  // the library is what stands there, whatever the loader makes of it
    }
    const bool own = held_.count(support::merged_usr_key(*reached)) > 0;
    return Placement{own ? Placement::Kind::Own : Placement::Kind::System, *reached};
}

Placement PackageReach::found(const ldd::LoaderKind &kind, const ldd::Requester &requester,
                              const std::string &name) const {
    const std::shared_ptr<const ldd::Places> &places = loaders_.at(&kind).places;
    if (!places) return {};
    const std::string key = std::string(kind.path) + '\0' + ldd::search_key(requester) + '\0' + name;
    if (const auto known = found_.find(key); known != found_.end()) return known->second;
    Placement placement{Placement::Kind::Missing, ""};
    const ldd::Searched searched = ldd::search(*places, requester, name, [&](const std::string &path) {
        const std::optional<Placement> there = at(kind, path);
        if (there) placement = *there;
        return there.has_value();
    });
    if (searched == ldd::Searched::Unsure) placement = {};
    return found_.emplace(key, placement).first->second;
}

// The loader's breadth-first walk (_dl_map_object_deps) over the objects
// the package holds, all of the file's kind (the search passes over
// others): what this system's libraries need is this system's.
// A name is kept with the first object to ask for it, where the loader
// maps it; one it does not find there it looks for again on behalf of the
// next, which is not followed here.
const PackageReach::Tree &PackageReach::tree(const std::string &file, const Object &object) const {
    if (const auto known = trees_.find(file); known != trees_.end()) return known->second;
    Tree &tree = trees_[file];
    tree.objects.push_back({&object.dynamic, object.origin, nullptr});
    std::unordered_set<std::string> walked = {file};
    for (std::size_t next = 0; next < tree.objects.size(); ++next) {
        const ldd::Requester &asking = tree.objects[next];
        for (const std::string &name : asking.dynamic->needed) {
            if (name.find('/') != std::string::npos || !tree.askers.emplace(name, &asking).second) continue;
            const Placement placement = found(*object.kind, asking, name);
            if (placement.kind != Placement::Kind::Own) continue;
            const auto loaded = objects_.find(now(placement.path));
            if (loaded == objects_.end() || !walked.insert(loaded->first).second) continue;
            tree.objects.push_back({&loaded->second.dynamic, loaded->second.origin, &asking});
        }
    }
    return tree;
}

Placement PackageReach::place(const std::string &file, const std::string &name,
                              const std::optional<std::string> &traced) const {
    // A file the reach could not read, a name the loader opens as a path
    // and a file no loader here loads are the loader's alone.
    const auto known = objects_.find(file);
    if (known == objects_.end() || name.empty() || name.find('/') != std::string::npos) return {};
    const Object &object = known->second;
    const auto loader = object.kind ? loaders_.find(object.kind) : loaders_.end();
    if (loader == loaders_.end() || !loader->second.runs) return {};
    const std::vector<std::string> &needed = object.dynamic.needed;
    Placement placement;
    if (std::find(needed.begin(), needed.end(), name) != needed.end()) {
        placement = found(*object.kind, {&object.dynamic, object.origin, nullptr}, name);
    } else {
        const Tree &walked = tree(file, object);
        const auto asker = walked.askers.find(name);
        const ldd::Requester system_library{&kNoFolders, "", &walked.objects.front()};
        placement = found(*object.kind, asker != walked.askers.end() ? *asker->second : system_library, name);
    }
    if (placement.kind == Placement::Kind::Elsewhere && traced && inside(*traced))
        return at(*object.kind, install_path(normal_path(*traced))).value_or(Placement{Placement::Kind::Missing, ""});
    return placement;
}

}  // namespace prereq_inspect
