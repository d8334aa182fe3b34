// The recorded Python imports and the target release's Python packages, for
// the comparison of recorded Python imports against the target release.
//
// The driver hands the attribute scan what the import scan recorded, and
// builds the comparer's target-release tables from the packages that own the
// imported files: the release's packages are fetched through the private
// APT index (common/target_release) into a package cache of their own and
// unpacked one tree per package, so that each package's files are known.
// Each function that takes `release` reads its `apt_conf`, `cache_path` and
// `log` attributes (looked up at call time): the target-release collector
// whose private index is up to date.
#pragma once

#include <pybind11/pybind11.h>

namespace python_release {

namespace py = pybind11;

// package -> (file -> imported names) of the import scan's rows of
// PYTHONIMPORTINFO, the files that parsed: the shape the attribute scan
// takes. Read before the attribute scan adds its own rows.
py::dict recorded_imports(py::handle database);

// Owning package -> the imported files that the attribute scan's lines name
// for it, each once, in the order first met; lines without an owner are
// left out.
py::dict imported_files(py::handle database);

// Imported file -> the names recorded for it in PYTHONATTRINFO, both
// stripped, as the comparison reads them; a later row for a file replaces
// an earlier one.
py::dict attribute_names(py::handle database);

// The installed packages of `debs` that the upgrade removes: the release
// has none of that name and none that replaces it, and a dependency is met
// neither by the release nor by an installed package the upgrade leaves as
// it is (python3 (<< 3.12) once python3 moves to 3.13). A dependency that
// may be met by a package providing it on this system counts as met.
py::list removed_by_upgrade(py::handle release, py::handle debs);

// Fetches the release's packages named in `names` at their newest versions
// and unpacks each into a tree of its own; returns name -> that tree for
// each package fetched and unpacked. A name the release lacks is left out;
// so is one that cannot be fetched (its archive outside the repository, a
// failed download) or unpacked, which is logged and recorded as not judged
// on `release` (target_release::not_judged). The package cache
// ("python-release" in `cache_path`) is emptied first and left inert;
// where `earlier` holds the trees an earlier fetch of the same check gave
// (name -> tree), they stay, and a name among them is not fetched again.
py::dict fetch_packages(py::handle release, py::handle names, py::handle earlier);

// Each package of `names` -> the other packages of the release built from
// its source (none for a package the release lacks).
py::dict built_beside(py::handle release, py::handle names);

// Every package of this system that ships each path of `paths`: path ->
// their names, for the paths dpkg knows (support::dpkg::path_owners).
py::dict owners_here(py::handle paths);

// The regular file the install path `path` of a package unpacked into
// `tree` stands for once the release is installed
// (unpacked_tree::installed_path), as a path in the tree; None when none
// is there.
py::object installed_file(py::handle tree, py::handle path);

}  // namespace python_release
