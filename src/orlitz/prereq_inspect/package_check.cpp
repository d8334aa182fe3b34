#include "package_check.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "common/ldd.hpp"
#include "prereq_inspect.hpp"
#include "support/dpkg.hpp"
#include "support/file_system.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

namespace {

using support::contains;
using support::global;

// The value list of `key` in an insertion-ordered mapping, created empty.
py::list list_of(py::dict &mapping, py::handle key) {
    if (!mapping.contains(key)) mapping[key] = py::list();
    return mapping[key];
}

// What get_elf_depends says of one file: the module's own reading keeps the
// symbol versions the file lacks for the check to say once, and every
// library the loader found, whatever its name: the reach tells the
// package's own from this system's copy the loader takes before it. A
// replacement gives its pair.
FileDepends depends_of(py::handle file, py::handle deb_file_names) {
    if (own_function("get_elf_depends")) return file_depends(py::reinterpret_borrow<py::object>(file), py::list());
    py::tuple pair = global("get_elf_depends")(file, deb_file_names);
    FileDepends depends;
    depends.found = pair[0];
    depends.not_found = pair[1];
    return depends;
}

// What the console says, once per kind, of the files whose needs are not
// judged because no loader of their class and machine runs here.
py::str no_loader_line(const elf::Header &header) {
    if (const ldd::LoaderKind *kind = ldd::loader_kind(header))
        return support::format("本系统没有能运行的{}文件加载器 {}，这类文件所需的库未检查", kind->described,
                               kind->path);
    return support::format("本系统没有 ELF{} 机器类型 {} 文件的加载器，这类文件所需的库未检查",
                           header.elf_class == ELFCLASS64 ? 64 : 32, header.machine);
}

}  // namespace

PackageCheck::PackageCheck(PackageReach reach, py::set declared)
    : reach_(std::move(reach)), declared_(std::move(declared)) {}

void PackageCheck::record_dbus(py::dict &findings, py::set &scanned, py::handle path) {
    // A library many files need holds the same names each time.
    if (scanned.contains(path)) return;
    scanned.add(path);
    py::object found = global("dbus_under_control")(path);
    if (!found.is_none() && !findings.contains(path)) findings[path] = found;
}

void PackageCheck::check_file(py::handle file, py::handle deb_file_names) {
    const std::string path = support::to_fs(file);
    if (const std::optional<elf::Header> header = reach_.unloaded(path)) {
        const py::str line = no_loader_line(*header);
        if (kinds_said_.insert(line.cast<std::string>()).second) console_line(line);
        return;
    }
    FileDepends depends = depends_of(file, deb_file_names);
    for (const ldd::MissingVersion &missing : depends.missing_versions) {
        // This system's copy lacks the version, but the file will load the
        // package's own.
        if (!reach_.inside(missing.library) &&
            reach_.place(path, ldd::base_name(missing.library)).kind == Placement::Kind::Own)
            continue;
        // The loader names a file by the path it took to it ("bin/../lib").
        if (versions_said_.emplace(support::merged_usr_key(normal_path(missing.file)), missing.version,
                                   support::merged_usr_key(normal_path(missing.library))).second)
            say_missing_version(missing);
    }
    const ldd::LoaderKind &loader = reach_.loader_of(path);
    for (py::handle lib : depends.found) {
        record_dbus(depends_dbus_, depends_scanned_, lib);
        const std::string lib_path = support::to_fs(lib);
        const std::string name = ldd::base_name(lib_path);
        take(reach_.place(path, name, lib_path), loader, name, lib);
    }
    for (py::handle name : depends.not_found) {
        const std::string wanted = support::to_fs(name);
        take(reach_.place(path, wanted), loader, wanted, name, true);
    }
}

void PackageCheck::take(const Placement &placement, const ldd::LoaderKind &loader, const std::string &name,
                        py::handle found, bool missing) {
    switch (placement.kind) {
        case Placement::Kind::Own: return;
        case Placement::Kind::System: return add_library(support::from_fs(placement.path));
        case Placement::Kind::Missing: missing = true; break;
        case Placement::Kind::Elsewhere: break;
    }
    if (!missing) return add_library(found);
    if (handled_.insert(name + '\0' + loader.path).second) missing_.push_back({name, &loader});
}

void PackageCheck::add_library(py::handle lib) {
    if (handled_.insert(support::merged_usr_key(support::to_fs(lib))).second) libraries_.append(lib);
}

py::dict PackageCheck::owners(py::handle deb_depend_list) const {
    py::dict missing_depend_dict;
    const bool own = own_function("dpkg_S_file");
    py::list owners = own ? support::dpkg::library_owners(libraries_, declared_) : py::list();
    for (size_t i = 0; i < libraries_.size(); ++i) {
        py::handle lib = libraries_[i];
        py::object owner = own ? py::object(owners[i]) : global("dpkg_S_file")(lib, deb_depend_list);
        if (!owner.is_none()) list_of(missing_depend_dict, owner).append(lib);
    }
    return missing_depend_dict;
}

py::dict PackageCheck::providers(py::handle deb_depend_list) {
    py::dict apt_file_depend_dict;
    // Each name once, in the order first met.
    std::vector<std::string> names;
    for (const Missing &missing : missing_)
        if (std::find(names.begin(), names.end(), missing.name) == names.end()) names.push_back(missing.name);
    if (!own_function("apt_file_search")) {
        for (const std::string &name : names) {
            py::object provider = global("apt_file_search")(support::from_fs(name), deb_depend_list);
            if (!provider.is_none()) list_of(apt_file_depend_dict, provider).append(support::from_fs(name));
        }
        return apt_file_depend_dict;
    }
    ProviderSearch search = search_providers(names);
    providers_unknown_ = search.unknown;
    std::map<const ldd::LoaderKind *, std::vector<std::string>> folders;
    const auto declared = [this](py::handle package) { return declared_.contains(package); };
    for (const Missing &missing : missing_) {
        // Listed under None when no package is known to provide it; for
        // each kind of file that lacks it, the package that ships it where
        // that kind's loader looks.
        py::object provider = py::none();
        const auto found = search.offers.find(missing.name);
        if (!search.unknown && found != search.offers.end()) {
            if (!folders.count(missing.loader)) folders[missing.loader] = loader_folders(*missing.loader);
            const Offers &offers = found->second;
            if (offers.covered(folders[missing.loader], declared)) continue;
            provider = offers.provider(folders[missing.loader]);
        }
        py::list listed = list_of(apt_file_depend_dict, provider);
        const py::str name = support::from_fs(missing.name);
        if (!contains(listed, name)) listed.append(name);
    }
    return apt_file_depend_dict;
}

py::tuple PackageCheck::collect(py::object deb_depend_list, py::object deb_file_list) {
    py::list deb_file_names;
    py::list elf_files;
    for (py::handle file : deb_file_list) {
        deb_file_names.append(support::basename(file));
        py::object file_type = global("parse_file_type")(file);
        if (py::str("lib").equal(file_type) || py::str("exe").equal(file_type)) elf_files.append(file);
    }
    // The loader runs for the files whose trace the files leave in doubt go
    // on the cores at once, ahead of the walk, which takes their answers.
    std::vector<std::string> asked;
    if (own_function("get_elf_depends"))
        for (py::handle file : elf_files)
            if (!reach_.unloaded(support::to_fs(file))) asked.push_back(support::to_fs(file));
    {
        const ldd::WalkAhead ahead(std::move(asked));
        for (py::handle file : elf_files) {
            console_line(support::format("检查包内{}依赖...", file));
            record_dbus(deb_dbus_, deb_scanned_, file);
            check_file(file, deb_file_names);
        }
    }
    py::dict dbus_control_dict;
    dbus_control_dict["deb"] = deb_dbus_;
    dbus_control_dict["depends"] = depends_dbus_;
    py::dict missing_depend_dict = owners(deb_depend_list);
    return py::make_tuple(missing_depend_dict, dbus_control_dict, providers(deb_depend_list));
}

}  // namespace prereq_inspect
