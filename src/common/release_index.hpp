// The target release's packages as its private APT index lists them.
//
// A dependency of a package that stays is met in the target release by a
// package of that name or by one that provides it, with the version
// relation where one is given, and an or-group by any of its members; a
// package the upgrade replaces gives way to a newer version of its name or
// to a package that replaces and provides it. Asking APT one command per
// name would cost a process for every dependency of every package, so the
// Packages indexes are read once into this table.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace target_release {

namespace py = pybind11;

class ReleaseIndex {
public:
    // A package of the release at one of its versions, with where its
    // archive lies, relative to its repository.
    struct Package {
        py::str name, version;
        std::string filename;
    };

    // Reads the Packages indexes of the private index that `self`'s
    // apt_conf names (those of the machine's architecture and "all").
    explicit ReleaseIndex(py::handle self);

    // The package that meets one or-group (alternatives as triples of name,
    // version and relation): the first alternative met, by the newest
    // version of its name that satisfies the relation, else by a package
    // providing it. Nothing when no alternative is met.
    std::optional<Package> meeting(py::handle group) const;

    // The name of the package that takes the installed package `name` (a
    // ":ARCH" suffix is ignored) at `installed_version` away in the upgrade:
    // a newer version of the same name, else a package that replaces that
    // version and provides the name. Nothing when the package stays as it
    // is (the release lacks it, or offers no newer version).
    std::optional<std::string> successor(const std::string &name, py::handle installed_version) const;

    // The other packages of the release built from the source the package
    // `name` is built from: what a package ships in a folder, another of
    // its source may ship beside it.
    std::vector<std::string> built_beside(const std::string &name) const;

private:
    struct Stanza {
        std::string name, version, replaces, filename, source;
    };
    struct Provided {
        std::size_t stanza;
        std::string version;  // empty for an unversioned Provides
    };

    std::optional<Package> named(const std::string &name, py::handle relation, py::handle version) const;
    std::optional<Package> provided(const std::string &name, py::handle relation, py::handle version) const;

    std::vector<Stanza> stanzas_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
    std::unordered_map<std::string, std::vector<Provided>> providers_;
    // source package -> the names of the packages built from it.
    std::unordered_map<std::string, std::vector<std::string>> by_source_;
};

// The machine's own architecture as APT names it ("amd64").
std::string native_architecture();

// Whether the private index that `self`'s apt_conf names lists a package of
// the machine's own architecture or of every architecture: a source list of
// deb-src lines only, an empty Packages list or one of another architecture
// leaves none, and APT calls such an update a success.
bool lists_native_packages(py::handle self);

// Whether an archive's Filename leaves its repository (".." climbing above
// it): APT would fetch whatever file that names, outside the release.
bool outside_repository(const std::string &filename);

// Each installed package of `debs` -> the name of its successor at its
// installed version, the empty text for one that stays or is not installed.
py::dict successors(const ReleaseIndex &index, py::handle debs);

// A dependency or-group as a Debian field writes it: "a (>= 1) | b".
py::str group_text(py::handle group);

}  // namespace target_release
