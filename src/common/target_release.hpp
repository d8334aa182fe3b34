// The target release's packages through the private APT index.
//
// The dependency collector and the symbol comparer both look versions up in
// the private index, download archives and unpack them into the package
// cache; they must agree on the options, the folders and every step, so
// those operations live here once. If the two disagreed on a folder, every
// library would be missing from the target tree and no finding made. Each
// takes the object whose `target_source`, `apt_cache`, `apt_conf` and
// `deb_cache` attributes it reads (looked up at call time).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/release_index.hpp"
#include "support/classes.hpp"
#include "support/commands.hpp"

namespace target_release {

namespace py = pybind11;

// The class attributes cache_path (the folder "cache" of `result_path`),
// apt_cache (its private APT cache "apt-cache") and deb_cache (its package
// cache "deb-cache"), in this order, fixed when the class is built.
void define_cache_folders(support::ClassBuilder &cls, py::handle result_path);

// The tree the archives of the package cache `deb_cache` are unpacked into.
py::str unpacked_tree(py::handle deb_cache);

// unpacked_tree() of the package cache under `result_path`.
py::str unpacked_tree_under(py::handle result_path);

// Sets the object's source_list_path (source_list_path() of its
// target_source) and apt_conf (apt_options() of that list and its
// apt_cache), in this order.
void set_private_index(py::handle self);

// The APT source list of the target release: `target_source` itself when it
// names a ".list" file, else the list of that name in the install's
// conf/symdiff/apt_config (the install root is the folder above the package
// folder of the calling module).
py::object source_list_path(py::handle target_source);

// The private option text `apt_conf` for a source list and an APT cache
// folder: the list as the only source, an empty source-parts folder and
// package lists of its own inside the cache folder, so the machine's own
// sources and lists never take part, and a configuration file of the cache
// that clears the machine's update hooks and fetches the Packages lists
// alone. Begins with a blank.
py::str apt_options(py::handle source_list_path, py::handle apt_cache);

// Creates what apt_options names inside `apt_cache`: the empty source-parts
// folder, the lists folder with its partial/ and the configuration file.
void prepare_private_index(py::handle apt_cache);

// "apt-cache madison" over the private index for one package.
py::str madison_command(py::handle self, py::handle deb);

// The version on the first line of a madison listing, "" when there is none.
py::str listed_version(py::handle command);

// listed_version(madison_command(self, deb)).
py::str target_os_deb_version(py::handle self, py::handle deb);

// Where `apt download` runs: a folder of the package cache, never the
// process's working folder.
py::str download_folder(py::handle self);

// Downloads the packages of `wanted` (texts NAME=VERSION) into
// download_folder(self) with one APT run; output captured.
support::Completed download(py::handle self, const py::list &wanted);

// Downloads `wanted` as download() does; only when that one APT run fails is
// each asked for on its own, to tell which failed (what arrived already is
// not fetched again). For each, in order, the run that failed it, or none.
std::vector<std::optional<support::Completed>> download_each(py::handle self, const py::list &wanted);

// Package archives are plain files named *.deb; anything else in a folder
// (an unpacked tree, the download folder, stray links) is left alone.
bool is_archive(const std::string &folder, const std::string &name);

// Records the release's package `package` as not judged on the object, in
// its dict attribute `not_judged` (package -> why; made on first use), and
// logs why: the checks that needed its files judge nothing by it, so the
// driver names it and gives no clean verdict.
void not_judged(py::handle self, py::handle package, const char *why);

// Whether not_judged() recorded `package` on the object.
bool is_not_judged(py::handle self, py::handle package);

// Whether the release's package may be downloaded: one whose archive lies
// outside its repository (outside_repository) is not fetched, and is
// recorded as not judged instead.
bool fetchable(py::handle self, const ReleaseIndex::Package &package);

// The package an archive of the package cache holds, by its file name:
// APT names what it downloads NAME_VERSION_ARCH.deb, and a package name
// has no "_".
py::str archive_package(py::handle archive_name);

// The installed package's Depends field as APT's parser gives it: a list of
// or-groups of (name, version, relation) triples; empty for a package dpkg
// does not know.
py::object declared_depends(py::handle deb);

// How a caller of download_dependencies reports each dependency.
struct DownloadReport {
    // After the error line of a dependency the release does not meet;
    // `dependency` is its text (group_text), `line` that error line.
    std::function<void(py::handle deb, py::handle dependency, py::handle line)> missing;
    // The info line of a failed download up to APT's error output.
    std::function<py::str(py::handle deb, py::handle name)> failure_line;
    // After a download that succeeded; may be empty.
    std::function<void(py::handle deb, py::handle name)> downloaded;
};

// For each package of `deb_depends_dict` (package -> list of or-groups of
// (name, version, relation) triples) and each of its or-groups not judged
// for that package before: finds the release's package that meets it
// (ReleaseIndex::meeting) and logs and reports a dependency the release
// does not meet. Then logs "apt download NAME=VERSION" for each package
// that meets one and is fetchable (once per call, whichever package needs
// it), downloads them and reports how each went; one that fails is also
// recorded as not judged.
void download_dependencies(py::handle self, py::handle deb_depends_dict, const DownloadReport &report);

// Moves the archives downloaded into download_folder(self) to `deb_cache`
// under their own names; a name already there raises.
void clean_current_path(py::handle self);

// Logs that the archive `archive_name` of `package` could not be unpacked,
// with dpkg's message, and records the package as not judged.
void unpack_failed(py::handle self, py::handle archive_name, py::handle package, py::handle message);

// Unpacks every regular .deb file of `deb_cache` into `deb_cache`/deb. One
// that fails (an empty file, a member dpkg-deb refuses) is logged as an
// error naming the archive, with dpkg's message, and its package recorded
// as not judged; the others are still unpacked. The package cache is
// reachable by its owner only and the tree is left inert (no device nodes,
// no set-id bits): dpkg run by root unpacks both.
void unzip_deb(py::handle self);

}  // namespace target_release
