/*
 * Reads what a check recorded of Python imports and attributes from a database, works out which
 * installed packages an upgrade to the release would leave with unmet dependencies, and fetches
 * and unpacks release packages so their files can be read. The database helpers read rows through
 * the database's select_all and fold them into dicts keyed by a column. removed_by_upgrade and
 * fetch_packages each build a ReleaseIndex and ask it which package meets a one-alternative group,
 * counting a package only if it has the very name asked. fetch_packages resets its cache folders,
 * downloads into archives and unpacks each archive into tree/PACKAGE, recording every package it
 * could not bring as not judged; installed_file then looks paths up in such a tree.
 */
#include "common/python_release.hpp"

#include <optional>
#include <string>
#include <vector>

#include "common/release_index.hpp"
#include "common/tables.hpp"
#include "common/target_release.hpp"
#include "common/unpacked_tree.hpp"
#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/file_system.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace python_release {

namespace {

using support::truthy;

py::object os() { return py::module_::import("os"); }

// Runs the query through the database's own select_all and returns its rows.
py::list rows(py::handle database, const char *query) { return database.attr("select_all")(query); }

// name -> installed version, for the names dpkg knows.
py::dict installed_versions(const py::list &names) {
    std::vector<support::Command> queries;
    for (py::handle name : names) queries.push_back(support::dpkg::field_line("Version", name).command());
    std::vector<support::TextCompleted> answers = support::run_text_all(queries);
    py::dict versions;
    // Each answer is paired with the name at the same index; a name whose dpkg query fails or
    // prints an empty version is left out.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        py::str version = support::strip(answers[i].out);
        if (answers[i].returncode == 0 && py::len(version)) versions[names[i]] = version;
    }
    return versions;
}

// Whether the release has a package of that very name.
bool release_has(const target_release::ReleaseIndex &index, py::handle name) {
    py::list group;
    // An alternative is a (name, version, relation) tuple; empty version and relation accept the
    // name at any version.
    group.append(py::make_tuple(name, "", ""));
    std::optional<target_release::ReleaseIndex::Package> package = index.meeting(group);
    // A package that meets the group under another name, such as a provider, does not count.
    return package && package->name.equal(name);
}

// After the upgrade, an alternative is met by an installed package of its
// name that the upgrade leaves as it is, at a version the relation allows;
// a name dpkg does not know may be provided by another package, so only a
// name installed as a package of its own is judged at all.
bool met_by_installed(py::handle alternative, const py::dict &installed, const py::dict &replaced) {
    py::object name = alternative[py::int_(0)];
    // A name dpkg has no version for is taken as met, since another package may provide it.
    if (!installed.contains(name)) return true;
    if (truthy(replaced[name])) return false;
    py::object relation = alternative[py::int_(2)];
    // check_dep compares the installed version with alternative[1] under the relation in
    // alternative[2]; an empty relation accepts any version.
    return !truthy(relation) || truthy(py::module_::import("apt_pkg").attr("check_dep")(
                                    installed[name], relation, alternative[py::int_(1)]));
}

// Unpacks each archive of the cache into tree/NAME; an archive that cannot
// be read or unpacked is logged, its package recorded as not judged, and
// left out.
py::dict unpack_each(py::handle cache, py::handle tree, py::handle release) {
    py::dict trees;
    const std::string folder = support::to_fs(cache);
    for (py::handle name : os().attr("listdir")(cache)) {
        const std::string entry = support::to_fs(name);
        if (!target_release::is_archive(folder, entry)) continue;
        py::str archive = support::from_fs(folder + "/" + entry);
        support::TextCompleted fields = support::dpkg::deb_fields(archive, {"Package"});
        py::str package = support::strip(fields.out);
        // The field read failed, so the package name is guessed from the archive's file name for
        // the record.
        if (fields.returncode != 0) {
            target_release::unpack_failed(release, name, target_release::archive_package(name), fields.err);
            continue;
        }
        // An archive whose Package field is empty or not a valid name is skipped without any
        // record.
        if (!support::dpkg::can_be_package_name(package) || py::len(package) == 0) continue;
        py::str target = support::format("{}/{}", tree, package);
        os().attr("makedirs")(target, 0700, py::arg("exist_ok") = true);
        support::Completed done = support::dpkg::unpack(archive, target);
        if (done.returncode == 0)
            trees[package] = target;
        else
            target_release::unpack_failed(release, name, package, support::decode(done.err, "utf-8", "replace"));
    }
    // Runs once after every archive is unpacked, on the whole tree.
    if (support::isdir(tree)) support::make_inert(support::to_fs(tree));
    return trees;
}

}  // namespace

py::dict recorded_imports(py::handle database) {
    py::dict all_result;
    for (py::handle row : rows(database, tables::kSelectPythonImports)) {
        // Only rows whose fourth column is the empty string are kept; a row ('a', 'b', 'x\ny', '')
        // gives result['a']['b'] == ['x', 'y'], and an empty third column gives an empty list.
        if (!py::str("").equal(row[py::int_(3)])) continue;
        py::object text = row[py::int_(2)];
        py::list names = truthy(text) ? py::list(support::split(text, "\n")) : py::list();
        all_result.attr("setdefault")(row[py::int_(0)], py::dict())[row[py::int_(1)]] = names;
    }
    return all_result;
}

py::dict imported_files(py::handle database) {
    py::dict files;
    py::set seen;
    for (py::handle row : rows(database, tables::kSelectPythonImports)) {
        // Unlike recorded_imports, every row is read whatever its fourth column holds.
        for (py::handle line : support::splitlines(row[py::int_(2)])) {
            if (!support::contains(line, "|")) continue;
            py::list parts = support::split(line, "|", 1);
            py::tuple key = py::make_tuple(parts[1], parts[0]);
            // A line 'a|b' adds 'a' under 'b' once per pair; a line with nothing after the first
            // '|' is skipped, and 'a|b|c' files 'a' under 'b|c'.
            if (!truthy(parts[1]) || seen.contains(key)) continue;
            seen.add(key);
            files.attr("setdefault")(parts[1], py::list()).attr("append")(parts[0]);
        }
    }
    return files;
}

py::dict attribute_names(py::handle database) {
    py::dict names;
    for (py::handle row : rows(database, tables::kSelectPythonAttributes)) {
        if (!truthy(row)) continue;
        py::object file = support::strip(row[py::int_(0)]);
        if (!truthy(file)) continue;
        py::object attr = row[py::int_(1)];
        // A file listed in two rows keeps the names of the later row.
        names[file] = truthy(attr) ? support::splitlines(support::strip(attr)) : py::list();
    }
    return names;
}

py::list removed_by_upgrade(py::handle release, py::handle debs) {
    target_release::ReleaseIndex index(release);
    py::dict replacing = target_release::successors(index, debs);
    py::list removed;
    for (py::handle deb : debs) {
        // A package with a successor in the release, or a package of its own name there, is not
        // counted as removed.
        if (truthy(replacing[deb]) || release_has(index, deb)) continue;
        py::list groups, names;
        for (py::handle group : target_release::declared_depends(deb)) {
            // Only dependency groups the release cannot meet are checked against the installed
            // system.
            if (index.meeting(group)) continue;
            groups.append(group);
            for (py::handle alternative : group) names.append(alternative[py::int_(0)]);
        }
        if (groups.size() == 0) continue;
        // Installed versions and their successors are asked once per package, for all names in its
        // unmet groups together.
        py::dict installed = installed_versions(names);
        py::dict replaced = target_release::successors(index, installed.attr("keys")());
        for (py::handle group : groups) {
            bool met = false;
            for (py::handle alternative : group) met = met || met_by_installed(alternative, installed, replaced);
            // One group with no alternative met is enough; the break keeps the package from being
            // listed twice.
            if (!met) {
                removed.append(deb);
                break;
            }
        }
    }
    return removed;
}

py::dict fetch_packages(py::handle release, py::handle names, py::handle earlier) {
    target_release::ReleaseIndex index(release);
    py::list wanted, wanted_names;
    for (py::handle name : names) {
        if (!earlier.is_none() && support::contains(earlier, name)) continue;
        py::list group;
        group.append(py::make_tuple(name, "", ""));
        std::optional<target_release::ReleaseIndex::Package> package = index.meeting(group);
        // Only an exact-name package the release can fetch is asked for, pinned as name=version.
        if (!package || !package->name.equal(name) || !target_release::fetchable(release, *package)) continue;
        wanted.append(support::format("{}={}", name, package->version));
        wanted_names.append(name);
    }
    py::str cache = support::format("{}/python-release", release.attr("cache_path"));
    // The archives of each fetch have a folder of their own, emptied first;
    // the trees of an earlier fetch of the check are still being read.
    py::str archives = support::format("{}/archives", cache);
    // The first fetch, with earlier None, clears the whole cache, trees included; a later one
    // clears only archives, so the makedirs of archives below, without exist_ok, finds it gone
    // either way.
    py::str doomed = earlier.is_none() ? cache : archives;
    if (support::isdir(doomed)) support::remove_tree(doomed);
    os().attr("makedirs")(cache, 0700, py::arg("exist_ok") = true);
    os().attr("makedirs")(archives, 0700);
    // The folders are reset even when nothing is wanted, so no archives from an earlier fetch
    // remain.
    if (wanted.size() == 0) return py::dict();
    py::object fetcher = py::module_::import("types").attr("SimpleNamespace")(
        py::arg("apt_conf") = release.attr("apt_conf"), py::arg("deb_cache") = archives);
    // failed has one entry per wanted item, set only where that download failed, so its index
    // matches wanted and wanted_names.
    const std::vector<std::optional<support::Completed>> failed = target_release::download_each(fetcher, wanted);
    for (std::size_t i = 0; i < failed.size(); ++i) {
        if (!failed[i]) continue;
        release.attr("log").attr("info")(support::format("apt download {} 失败: ", wanted[i]) +
                                         support::decode(failed[i]->err, "utf-8"));
        target_release::not_judged(release, wanted_names[i], "it could not be downloaded");
    }
    target_release::clean_current_path(fetcher);
    // Every archive in the folder is unpacked and keyed by its own Package field, not by the name
    // that was asked for.
    py::dict trees = unpack_each(archives, support::format("{}/tree", cache), release);
    // An archive that arrived under another name, or none at all.
    for (std::size_t i = 0; i < failed.size(); ++i)
        if (!failed[i] && !trees.contains(wanted_names[i]) && !target_release::is_not_judged(release, wanted_names[i]))
            target_release::not_judged(release, wanted_names[i], "no archive of it arrived");
    return trees;
}

py::dict built_beside(py::handle release, py::handle names) {
    target_release::ReleaseIndex index(release);
    py::dict beside;
    for (py::handle name : names) {
        py::list others;
        // The index is asked by plain string, and each answer is turned back into a Python str.
        for (const std::string &other : index.built_beside(py::str(name).cast<std::string>()))
            others.append(py::str(other));
        beside[name] = others;
    }
    return beside;
}

py::dict owners_here(py::handle paths) {
    std::vector<std::string> asked;
    for (py::handle path : paths) asked.push_back(support::to_fs(path));
    // Each path is converted to a file-system string before the owners are asked for all paths at
    // once.
    return support::dpkg::path_owners(asked);
}

py::object installed_file(py::handle tree, py::handle path) {
    // Both paths become plain strings while the GIL is still held, because no Python object may be
    // touched once it is released below.
    std::string tree_fs = support::to_fs(tree), path_fs = support::to_fs(path);
    std::optional<std::string> found;
    {
        py::gil_scoped_release unlocked;
        found = unpacked_tree::installed_path(tree_fs, path_fs);
        // A match that is not a regular file is dropped, so the caller gets None for it.
        if (found && !support::is_regular_file(*found, false)) found.reset();
    }
    return found ? py::object(support::from_fs(*found)) : py::object(py::none());
}

}  // namespace python_release
