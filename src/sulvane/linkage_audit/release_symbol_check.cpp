// DiffSymCompare's check against the target release: the symbols each
// recorded library provided on this system that its copy in the unpacked
// release lacks, reported for the checked packages' files that lose them,
// and the libraries the upgrade takes away.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/loader_search.hpp"
#include "common/release_index.hpp"
#include "common/tables.hpp"
#include "common/target_release.hpp"
#include "common/unpacked_tree.hpp"
#include "diff_sym_compare.hpp"
#include "linkage_audit.hpp"
#include "support/dpkg.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace {

using diff_sym::item;
using diff_sym::line_set;
using support::contains;
using support::splitlines;

const char *const kSymbolLost = "符号缺失，存在兼容风险";
const char *const kLibraryGone = "链接库缺失";

// The release's copy of a recorded library in the tree, under either
// spelling of a merged /usr: ldd names /lib/... where the release's
// packages ship /usr/lib/..., and the tree has no /lib link of its own.
std::optional<std::string> copy_in_tree(py::handle tree, py::handle path) {
    auto [usr_form, plain_form] = support::merged_usr_spellings(path);
    std::string tree_fs = support::to_fs(tree), usr_fs = support::to_fs(usr_form), plain_fs = support::to_fs(plain_form);
    py::gil_scoped_release unlocked;
    std::optional<std::string> copy = unpacked_tree::installed_path(tree_fs, usr_fs);
    return copy ? copy : unpacked_tree::installed_path(tree_fs, plain_fs);
}

// What a check of the unpacked release knows: the recorded tables, and what
// each recorded library defines on this system and after the upgrade.
class ReleaseCheck {
public:
    explicit ReleaseCheck(py::handle self)
        : self_(py::reinterpret_borrow<py::object>(self)),
          tree_(target_release::unpacked_tree_under(support::global("result_path"))) {
        py::object database = self_.attr("database");
        for (py::handle row : database.attr("select_all")(tables::kSelectTargetLibrarySymbols)) {
            elf_sym_dict[item(row, 0)] = item(row, 1);
            elf_path_dict[item(row, 0)] = item(row, 2);
            if (!recorded_.contains(item(row, 2))) recorded_[item(row, 2)] = item(row, 1);
        }
        py::dict deb_elf_dict, deb_elf_sym_dict;
        for (py::handle row : database.attr("select_all")(tables::kSelectTargetRequires)) {
            deb_elf_dict.attr("setdefault")(item(row, 0), py::list()).attr("append")(item(row, 1));
            deb_elf_sym_dict[item(row, 1)] = splitlines(item(row, 2));
        }
        inverted_deb_elf = self_.attr("build_inverted_index")(deb_elf_dict);
        inverted_elf_sym = self_.attr("build_inverted_index")(deb_elf_sym_dict);
        for (py::handle row : database.attr("select_all")(tables::kSelectTargetLinks)) {
            links_.attr("setdefault")(item(row, 1), py::list()).attr("append")(item(row, 2));
            linking_.attr("setdefault")(item(row, 2), py::list()).attr("append")(item(row, 0));
        }
    }

    const py::str &tree() const { return tree_; }

    // The recorded library's copy in the tree, looked up once.
    std::optional<std::string> copy(py::handle path) {
        auto found = copies_.find(support::to_fs(path));
        if (found != copies_.end()) return found->second;
        std::optional<std::string> copy = copy_in_tree(tree_, path);
        if (!copy && ldd::names_a_loader(support::to_fs(path))) copy = loader_copy(path);
        return copies_[support::to_fs(path)] = copy;
    }

    // Whether the upgrade takes the library away: no copy in the tree,
    // while the release's package that replaces its owner was fetched.
    bool gone(py::handle path) { return !copy(path) && fetched_successor(path); }

    // The files of checked packages whose first-level libraries meet
    // `reference` on this system and no longer after the upgrade; those
    // that reference it only weakly run without it.
    py::list losing(py::handle reference) {
        py::list files;
        auto consider = [&](py::handle listed) {
            if (listed.is_none()) return;
            for (py::handle file : listed) {
                if (support::contains(files, file)) continue;
                if (!weak_.contains(file)) weak_[file] = weak_references(file);
                if (contains(py::object(weak_[file]), reference)) continue;
                if (met(file, reference, false) && !met(file, reference, true)) files.append(file);
            }
        };
        consider(inverted_elf_sym.attr("get")(reference));
        if (versioned(reference)) {
            py::object name = unversioned(reference);
            // Files that reference the name without a version lose it only
            // when no version of it is left.
            consider(inverted_elf_sym.attr("get")(name));
        }
        return files;
    }

    // The packages whose files link the library, each once.
    py::list linking(py::handle path) {
        py::list debs;
        py::object listed = linking_.attr("get")(path);
        if (!listed.is_none())
            for (py::handle deb : listed)
                if (!support::contains(debs, deb)) debs.append(deb);
        return debs;
    }

    py::dict elf_sym_dict, elf_path_dict, inverted_deb_elf, inverted_elf_sym;

private:
    // Whether one of the file's first-level libraries meets `reference`, on
    // this system or after the upgrade.
    bool met(py::handle file, py::handle reference, bool after) {
        py::object libraries = links_.attr("get")(file);
        if (libraries.is_none()) return false;
        for (py::handle library : libraries)
            if (definitions(library, after).meet(reference)) return true;
        return false;
    }

    // What a recorded library defines on this system, or after the
    // upgrade: its copy in the tree, nothing when the upgrade takes it
    // away, and its recorded symbols when it stays as it is.
    const Definitions &definitions(py::handle library, bool after) {
        std::map<std::string, Definitions> &side = after ? after_ : before_;
        const std::string key = support::to_fs(library);
        auto found = side.find(key);
        if (found != side.end()) return found->second;
        Definitions &defined = side[key];
        py::object recorded = recorded_.attr("get")(library, py::str(""));
        if (!after) {
            defined.add(splitlines(recorded));
        } else if (std::optional<std::string> found_copy = copy(library)) {
            defined.add(splitlines(self_.attr("get_nm_provide_res")(support::from_fs(*found_copy))));
        } else if (!gone(library)) {
            defined.add(splitlines(recorded));
        }
        return defined;
    }

    // The archive of the release's package that replaces the owner of
    // the recorded path here, where it was fetched into the package cache
    // and unpacked: the tree tells nothing of a package not judged.
    std::optional<py::str> fetched_successor(py::handle path) {
        const std::string key = support::to_fs(path);
        auto known = successors_.find(key);
        if (known != successors_.end()) return known->second;
        std::optional<py::str> archive;
        py::object owner = support::dpkg::library_owner(path, py::list());
        if (!owner.is_none()) {
            if (!index_) index_.emplace(self_);
            py::list owners;
            owners.append(owner);
            py::object successor = target_release::successors(*index_, owners)[owner];
            if (support::truthy(successor)) archive = fetched(successor);
        }
        return successors_[key] = archive;
    }

    // The archive of `package` in the package cache, unpacked there.
    std::optional<py::str> fetched(py::handle package) {
        if (target_release::is_not_judged(self_, package)) return std::nullopt;
        const std::string prefix = py::str(package).cast<std::string>() + "_";
        py::object deb_cache = self_.attr("deb_cache");
        for (py::handle name : support::global("os").attr("listdir")(deb_cache))
            if (support::startswith(name, prefix.c_str()) && support::endswith(name, ".deb"))
                return support::format("{}/{}", deb_cache, name);
        return std::nullopt;
    }

    // A loader that programs name by a path its package makes in a
    // maintainer script rather than ships (trixie's libc6-i386 ships
    // /usr/lib32/ld-linux.so.2 and its postinst links /usr/lib/ld-linux.so.2
    // to it): there after the upgrade when the release's package that
    // replaces the path's owner still ships the loader the path leads to
    // here, in the same place. One the release no longer ships is gone.
    std::optional<std::string> loader_copy(py::handle path) {
        const std::optional<py::str> archive = fetched_successor(path);
        if (!archive) return std::nullopt;
        std::unique_ptr<char, decltype(&std::free)> here(::realpath(support::to_fs(path).c_str(), nullptr), &std::free);
        if (!here) return std::nullopt;
        const py::str loader = support::from_fs(here.get());
        if (!ships(*archive, loader)) return std::nullopt;
        return copy_in_tree(tree_, loader);
    }

    // Whether the archive holds a file or link at `path`, under either
    // spelling of a merged /usr (`dpkg-deb -c` names its members "./PATH",
    // a link "./PATH -> TARGET").
    static bool ships(py::handle archive, py::handle path) {
        const support::TextCompleted listed = support::dpkg::deb_contents(archive);
        if (listed.returncode != 0) return false;
        auto [usr_form, plain_form] = support::merged_usr_spellings(path);
        for (py::handle line : support::splitlines(listed.out)) {
            py::list fields = line.attr("split")(py::none(), 5);
            if (fields.size() < 6 || !(support::startswith(fields[0], "-") || support::startswith(fields[0], "l")))
                continue;
            py::str member = py::str(support::split(fields[5], " -> ", 1)[0]);
            if (member.equal(py::str(".") + usr_form) || member.equal(py::str(".") + plain_form)) return true;
        }
        return false;
    }

    py::object self_;
    py::str tree_;
    py::dict recorded_, links_, linking_, weak_;
    std::map<std::string, std::optional<std::string>> copies_;
    std::map<std::string, std::optional<py::str>> successors_;
    std::map<std::string, Definitions> before_, after_;
    std::optional<target_release::ReleaseIndex> index_;
};

// Reports the symbols `elf` provided on this system that the release's copy
// lacks, for each file of a checked package that loses them; a package is
// reported once per library.
void compare_release_copy(py::handle self, ReleaseCheck &check, py::handle elf, const std::string &copy,
                          py::handle usr_text, py::handle lib_text) {
    py::set lost = line_set(check.elf_sym_dict[elf]);
    lost.attr("difference_update")(splitlines(self.attr("get_nm_provide_res")(support::from_fs(copy))));
    py::set reported;
    for (py::handle symbol : lost) {
        py::list files = check.losing(symbol);
        if (files.size() == 0) continue;
        self.attr("log").attr("info")(support::format("{}: {} 缺少{}", files, lib_text, symbol));
        for (py::handle file : files) {
            py::object debs = check.inverted_deb_elf.attr("get")(file);
            if (debs.is_none() || py::len(debs) == 0) continue;
            py::object deb = debs[py::int_(0)];
            if (reported.contains(deb)) continue;
            reported.add(deb);
            append_finding(self, deb, py::str(kSymbolLost), usr_text);
        }
    }
}

}  // namespace

void compare_newosinfo_sys_sym(py::object self) {
    ReleaseCheck check(self);
    for (auto entry : check.elf_sym_dict) {
        py::handle elf = entry.first;
        py::object path = check.elf_path_dict[elf];
        py::str usr_text = support::format("{}/{}", check.tree(), path);
        py::str lib_text = support::format("{}/{}", check.tree(), support::merged_usr_spellings(path).second);
        if (std::optional<std::string> copy = check.copy(path)) {
            compare_release_copy(self, check, elf, *copy, usr_text, lib_text);
        } else if (check.gone(path)) {
            // The soname changed while the package name stayed.
            for (py::handle deb : check.linking(path)) append_finding(self, deb, py::str(kLibraryGone), path);
        } else {
            self.attr("log").attr("info")(support::format("not in the target tree: {}", path));
        }
    }
}

}  // namespace linkage_audit
