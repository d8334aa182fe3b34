/*
 * Runs a private APT index and the cache folders under a result path, asks that index for a
 * package's version, downloads what meets the checked packages' dependencies, and unpacks the
 * archives with dpkg into one tree. State lives on the Python object self: define_cache_folders
 * sets cache_path, apt_cache and deb_cache; set_private_index sets source_list_path and apt_conf;
 * not_judged adds a dict on first use. apt_conf must be set before madison_command or download
 * splice it into a shell line. download leaves archives in deb_cache/download, clean_current_path
 * moves them into deb_cache, and unzip_deb only unpacks what lies directly in deb_cache.
 */
#include "common/target_release.hpp"

#include <optional>

#include "common/release_index.hpp"
#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/file_system.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace target_release {

namespace {

// After the first import, py::module_::import returns the module already in sys.modules, so
// calling this each time costs a lookup.
py::object os() { return py::module_::import("os"); }

std::string attr_fs(py::handle self, const char *name) { return support::to_fs(self.attr(name)); }

// The size test comes first so compare never gets a start position past the end; for example,
// "a.deb" with ".deb" compares from offset 1.
bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// These three paths are named once so that apt_options, which points APT at them, and
// prepare_private_index, which makes them, always agree.
std::string lists_folder(const std::string &apt_cache) { return apt_cache + "/lists"; }
std::string source_parts_folder(const std::string &apt_cache) { return apt_cache + "/sourceparts"; }
std::string private_config(const std::string &apt_cache) { return apt_cache + "/private-index.conf"; }

// Read after the machine's own configuration, it keeps the private index's
// own cache files (a container image's configuration switches them off, and
// every APT run would build the cache anew, seconds each), takes away the
// update hooks (on a desktop they refresh the software catalogue and signal
// the package daemon) and every index target but the Packages lists the
// checks read: tools such as apt-file add Contents targets, and a mirror
// whose Contents files do not match its Release file would fail the whole
// update. Every other setting stays, proxies included.
const char *const kPrivateConfig =
    "Dir::Cache::pkgcache \"pkgcache.bin\";\n"
    "Dir::Cache::srcpkgcache \"srcpkgcache.bin\";\n"
    "#clear APT::Update::Pre-Invoke;\n"
    "#clear APT::Update::Post-Invoke;\n"
    "#clear APT::Update::Post-Invoke-Success;\n"
    "#clear Acquire::IndexTargets;\n"
    "Acquire::IndexTargets::deb::Packages::MetaKey \"$(COMPONENT)/binary-$(ARCHITECTURE)/Packages\";\n"
    "Acquire::IndexTargets::deb::Packages::flatMetaKey \"Packages\";\n"
    "Acquire::IndexTargets::deb::Packages::ShortDescription \"Packages\";\n"
    "Acquire::IndexTargets::deb::Packages::Description \"$(RELEASE)/$(COMPONENT) $(ARCHITECTURE) Packages\";\n"
    "Acquire::IndexTargets::deb::Packages::flatDescription \"$(RELEASE) Packages\";\n"
    "Acquire::IndexTargets::deb::Packages::Optional \"false\";\n";

// The key and value are quoted together as one shell word, so a cache path holding spaces stays
// one option.
std::string option(const std::string &key, const std::string &value) {
    return "-o " + support::shell_quote(key + "=" + value);
}

py::str cache_folder(py::handle result_path) { return support::format("{}/cache", result_path); }
py::str deb_cache_in(py::handle cache) { return support::format("{}/{}", cache, "deb-cache"); }

}  // namespace

// For a result path "/r", this sets cache_path "/r/cache", apt_cache "/r/cache/apt-cache" and
// deb_cache "/r/cache/deb-cache" on the class.
void define_cache_folders(support::ClassBuilder &cls, py::handle result_path) {
    py::str cache = cache_folder(result_path);
    cls.attr("cache_path", cache);
    cls.attr("apt_cache", support::format("{}/{}", cache, "apt-cache"));
    cls.attr("deb_cache", deb_cache_in(cache));
}

py::str unpacked_tree(py::handle deb_cache) { return support::format("{}/deb", deb_cache); }

// Gives the same text as unpacked_tree(self.deb_cache), "/r/cache/deb-cache/deb" for "/r", without
// needing an object.
py::str unpacked_tree_under(py::handle result_path) { return unpacked_tree(deb_cache_in(cache_folder(result_path))); }

// The list path is worked out and stored first because apt_options embeds it; target_source and
// apt_cache must already be set on self.
void set_private_index(py::handle self) {
    py::object list = source_list_path(self.attr("target_source"));
    self.attr("source_list_path") = list;
    self.attr("apt_conf") = apt_options(list, self.attr("apt_cache"));
}

// A non-empty target_source ending in ".list" is returned as it is. Any other value is taken as a
// name: "foo" becomes <root>/conf/symdiff/apt_config/foo.list, where the root lies three dirname
// steps above the current module's file.
py::object source_list_path(py::handle target_source) {
    if (!py::str("").equal(target_source) && support::truthy(target_source.attr("endswith")(".list")))
        return py::reinterpret_borrow<py::object>(target_source);
    py::object path = support::current_module().attr("__file__");
    py::object dirname = os().attr("path").attr("dirname");
    py::object install_root = dirname(dirname(dirname(path)));
    return support::format("{}/conf/symdiff/apt_config/{}.list", install_root, target_source);
}

// The text starts with a space so it can follow a command name directly. It points sourceparts,
// sourcelist, Dir::Cache and Dir::State::Lists into the private cache, then names the private
// configuration with -c.
py::str apt_options(py::handle source_list_path, py::handle apt_cache) {
    const std::string cache = support::to_fs(apt_cache);
    return support::from_fs(" " + option("Dir::Etc::sourceparts", source_parts_folder(cache)) + "  " +
                            option("Dir::Etc::sourcelist", support::to_fs(source_list_path)) + "  " +
                            option("Dir::Cache", cache) + "  " +
                            option("Dir::State::Lists", lists_folder(cache)) + "  -c " +
                            support::shell_quote(private_config(cache)));
}

// The sourceparts folder is made but never written by this code, so APT reads no parts but those
// found there. The configuration is replaced on each call, with mode 0644, so it always holds
// kPrivateConfig's current text.
void prepare_private_index(py::handle apt_cache) {
    const std::string cache = support::to_fs(apt_cache);
    py::object makedirs = os().attr("makedirs");
    makedirs(support::from_fs(source_parts_folder(cache)), py::arg("exist_ok") = true);
    makedirs(support::from_fs(lists_folder(cache) + "/partial"), py::arg("exist_ok") = true);
    support::replace_file(support::from_fs(private_config(cache)), kPrivateConfig, 0644);
}

// The package name goes in through value() after operands(), not spliced into the text as the
// options are.
py::str madison_command(py::handle self, py::handle deb) {
    return support::ShellLine("apt-cache madison " + attr_fs(self, "apt_conf")).operands().value(deb).str();
}

// Only the first output line is read, and only its second '|' field, stripped: "  foo | 1.2-3 | …
// Packages" gives "1.2-3". Empty output, or a first line with no '|', gives "". stderr goes to
// this process's own stderr.
py::str listed_version(py::handle command) {
    support::Command cmd = support::shell(support::to_fs(command));
    cmd.err = support::Stream::Inherit;
    py::str text = support::decode(support::run(cmd).out, "utf-8");
    if (py::len(text) == 0) return py::str("");
    py::list fields = support::split(support::split(text, "\n")[0], "|");
    if (fields.size() < 2) return py::str("");
    return support::strip(fields[1]);
}

py::str target_os_deb_version(py::handle self, py::handle deb) { return listed_version(madison_command(self, deb)); }

py::str download_folder(py::handle self) { return support::from_fs(attr_fs(self, "deb_cache") + "/download"); }

// All wanted packages go to one apt download run whose working folder is the download folder,
// where apt download writes its archives; the completion is returned whatever its exit code.
support::Completed download(py::handle self, const py::list &wanted) {
    py::str folder = download_folder(self);
    os().attr("makedirs")(folder, py::arg("exist_ok") = true);
    support::ShellLine line = support::ShellLine("apt download " + attr_fs(self, "apt_conf")).operands();
    for (py::handle package : wanted) line.value(package);
    support::Command cmd = line.command();
    cmd.cwd = support::to_fs(folder);
    return support::run(cmd);
}

// The result has one entry per wanted package, all empty when the batch run succeeds. After a
// failed batch each package is fetched alone, and only failures keep their completion. For three
// packages where only the second fails alone, the result is {empty, completion, empty}.
std::vector<std::optional<support::Completed>> download_each(py::handle self, const py::list &wanted) {
    std::vector<std::optional<support::Completed>> failed(wanted.size());
    if (download(self, wanted).returncode == 0) return failed;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        py::list one;
        one.append(wanted[i]);
        support::Completed done = download(self, one);
        if (done.returncode != 0) failed[i] = std::move(done);
    }
    return failed;
}

// The dict is made on first use. A later reason for the same package overwrites the earlier one,
// while the log keeps every line.
void not_judged(py::handle self, py::handle package, const char *why) {
    if (!py::hasattr(self, "not_judged")) self.attr("not_judged") = py::dict();
    self.attr("not_judged")[package] = py::str(why);
    self.attr("log").attr("error")(support::format("release package {} not judged: {}", package, why));
}

bool is_not_judged(py::handle self, py::handle package) {
    return py::hasattr(self, "not_judged") && support::contains(self.attr("not_judged"), package);
}

// A package whose archive filename is outside the repository is logged, marked not judged and left
// out of the download.
bool fetchable(py::handle self, const ReleaseIndex::Package &package) {
    if (!outside_repository(package.filename)) return true;
    self.attr("log").attr("error")(support::format("{}={}: its archive {} lies outside the repository",
                                                   package.name, package.version, py::str(package.filename)));
    not_judged(self, package.name, "its archive lies outside the repository");
    return false;
}

// Everything before the first underscore: "foo_1.0_amd64.deb" gives "foo", and a name with no
// underscore is returned whole.
py::str archive_package(py::handle archive_name) { return support::split(archive_name, "_", 1)[0]; }

bool is_archive(const std::string &folder, const std::string &name) {
    return ends_with(name, ".deb") && support::is_regular_file(folder + "/" + name, false);
}

// apt_pkg.parse_src_depends turns the Depends field into a list of or-groups, each a list of
// (name, version, relation) tuples.
py::object declared_depends(py::handle deb) {
    support::Command command = support::dpkg::field_line("Depends", deb).command();
    return py::module_::import("apt_pkg").attr("parse_src_depends")(support::output_text(command));
}

void download_dependencies(py::handle self, py::handle deb_depends_dict, const DownloadReport &report) {
    py::object log = self.attr("log");
    std::optional<ReleaseIndex> index;
    std::vector<std::pair<py::object, ReleaseIndex::Package>> wanted;  // (package needing it, what meets it)
    // Keyed by (name, version) across all packages, so a package that meets dependencies of two
    // debs is downloaded once and tied only to the first deb that asked.
    py::set fetched;
    for (py::handle package : deb_depends_dict.attr("items")()) {
        py::object deb = package[py::int_(0)];
        py::list judged;
        for (py::handle group : package[py::int_(1)]) {
            // A group repeated within one package's list is judged once.
            if (support::contains(judged, group)) continue;
            judged.append(group);
            // The index is built only when the first group needs it, so an input with no groups
            // never builds one.
            if (!index) index.emplace(self);
            std::optional<ReleaseIndex::Package> meeting = index->meeting(group);
            if (!meeting) {
                py::str dependency = group_text(group);
                py::str line = support::format("在目标源中未找到包：{} 的 {} 依赖", deb, dependency);
                log.attr("error")(line);
                report.missing(deb, dependency, line);
                continue;
            }
            py::tuple key = py::make_tuple(meeting->name, meeting->version);
            if (fetched.contains(key)) continue;
            fetched.add(key);
            if (fetchable(self, *meeting)) wanted.emplace_back(deb, *meeting);
        }
    }
    // Nothing met is fetched, so no apt download runs.
    if (wanted.empty()) return;
    py::list all;
    for (const auto &[deb, meeting] : wanted) {
        py::str text = support::format("{}={}", meeting.name, meeting.version);
        log.attr("info")(py::str("apt download ") + text);
        all.append(text);
    }
    // The downloads run once for all wanted packages; failed[i] lines up with wanted[i].
    const std::vector<std::optional<support::Completed>> failed = download_each(self, all);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto &[deb, meeting] = wanted[i];
        // A failure is logged with the report's line and apt's stderr, and the meeting package is
        // marked not judged; a success is reported only when the report carries a downloaded
        // callback.
        if (failed[i]) {
            log.attr("info")(report.failure_line(deb, meeting.name) + support::decode(failed[i]->err, "utf-8"));
            not_judged(self, meeting.name, "it could not be downloaded");
        } else if (report.downloaded) {
            report.downloaded(deb, meeting.name);
        }
    }
}

// Only regular files ending in ".deb" move up into deb_cache, where unzip_deb looks for them;
// other entries stay, and a missing download folder means nothing to do.
void clean_current_path(py::handle self) {
    py::str folder = download_folder(self);
    const std::string folder_fs = support::to_fs(folder);
    if (!support::isdir(folder)) return;
    py::object move = py::module_::import("shutil").attr("move");
    py::object deb_cache = self.attr("deb_cache");
    for (py::handle name : os().attr("listdir")(folder)) {
        const std::string name_fs = support::to_fs(name);
        if (is_archive(folder_fs, name_fs)) move(support::from_fs(folder_fs + "/" + name_fs), deb_cache);
    }
}

// The log line carries the message as given, and the package is marked not judged.
void unpack_failed(py::handle self, py::handle archive_name, py::handle package, py::handle message) {
    self.attr("log").attr("error")(support::format("ERROR: 解压安装包{}失败:", archive_name) + py::str(message));
    not_judged(self, package, "its archive could not be unpacked");
}

// What dpkg unpacked stays behind the owner-only package cache until the
// tree is inert. An archive that fails half-way may leave part of its files
// in the tree; its package is named as not judged all the same.
void unzip_deb(py::handle self) {
    py::object deb_cache = self.attr("deb_cache");
    const std::string cache = support::to_fs(deb_cache);
    py::str target = unpacked_tree(deb_cache);
    os().attr("chmod")(deb_cache, 0700);
    for (py::handle name : os().attr("listdir")(deb_cache)) {
        const std::string name_fs = support::to_fs(name);
        if (!is_archive(cache, name_fs)) continue;
        // Every archive is unpacked into the same tree in listdir's order; a failed one is
        // reported and the loop goes on to the next.
        support::Completed done = support::dpkg::unpack(support::from_fs(cache + "/" + name_fs), target);
        if (done.returncode != 0)
            unpack_failed(self, name, archive_package(name), support::decode(done.err, "utf-8", "replace"));
    }
    // When no archive produced the tree there is nothing to make inert.
    if (support::isdir(target)) support::make_inert(support::to_fs(target));
}

}  // namespace target_release
