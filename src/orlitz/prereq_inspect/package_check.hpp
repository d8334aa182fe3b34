// One dependency check of a package's files: the libraries its ELF files
// need, which undeclared installed packages own them and which packages
// would provide those this system lacks.
//
// The module's functions that do the work per file, per library and per
// name are looked up when the check runs, so a driver's or a test's
// replacement is called as it stands. The module's own owner and provider
// lookups are asked once for all the libraries instead, after the walk: each
// dpkg -S and each apt-file search reads a whole database, and one run per
// library made them most of a check.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "package_reach.hpp"

namespace prereq_inspect {

namespace py = pybind11;

class PackageCheck {
public:
    // `reach`: where the package's own libraries will be; `declared`: the
    // names whose owner or provider the package declares (every
    // alternative of its relations and what they provide).
    PackageCheck(PackageReach reach, py::set declared);

    // The triple of get_deb_elf_depend for the package's files.
    py::tuple collect(py::object deb_depend_list, py::object deb_file_list);

    // Why the providers of the libraries this system lacks are unknown (no
    // apt-file data, apt-file failed), said once; nothing when apt-file
    // answered or nothing was missing.
    const std::optional<py::str> &providers_unknown() const { return providers_unknown_; }

private:
    void check_file(py::handle file, py::handle deb_file_names);
    // Takes a library the loader of `loader`'s kind found for a file
    // (`found`, its path as ldd gives it), or `name` it did not find
    // (`missing`), as what it is once the package is installed.
    void take(const Placement &placement, const ldd::LoaderKind &loader, const std::string &name, py::handle found,
              bool missing = false);
    void add_library(py::handle lib);
    void record_dbus(py::dict &findings, py::set &scanned, py::handle path);
    py::dict owners(py::handle deb_depend_list) const;
    py::dict providers(py::handle deb_depend_list);

    PackageReach reach_;
    py::set declared_;
    py::dict deb_dbus_, depends_dbus_;
    py::set deb_scanned_, depends_scanned_;
    // A library no package file finds, with the loader that looked for it.
    struct Missing {
        std::string name;
        const ldd::LoaderKind *loader;
    };
    // The libraries and missing names in the order first met; a library
    // once under either spelling of a merged /usr, a name once per loader.
    py::list libraries_;
    std::vector<Missing> missing_;
    std::set<std::string> handled_;
    std::set<std::tuple<std::string, std::string, std::string>> versions_said_;
    std::set<std::string> kinds_said_;
    std::optional<py::str> providers_unknown_;
};

}  // namespace prereq_inspect
