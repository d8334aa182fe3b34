/*
 * Reads Qt facts from libraries, qt.conf files and package file lists for an owner object that
 * supplies `log` and `detect_encoding`, plus the three parse methods once add_parser_methods has
 * run on its class. The parsers run `objdump -p` on a Qt core or plugin library, or read a
 * qt.conf, and give back a version string, a requirement dict, or a QtStatusEnum member or folder.
 * index_packages sorts a package -> files mapping into qt.conf owners and Qt core owners.
 * read_qt_confs, plugin_needs_other_qt, plugins_lacking_qt and set_system_qt_cores then reach the
 * parsers through the owner's attributes, so an override on the owner is what they use.
 * set_system_qt_cores stores its results back on the owner.
 */
#include "qt_parsers.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/errors.hpp"
#include "support/file_system.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace qt {

namespace {

using support::truthy;
// Python-style last element; every caller here passes a list already known to be non-empty.
py::object last(const py::list &items) { return items[py::len(items) - 1]; }

// Runs `objdump -p` on `path` with its untranslated output. When the
// command cannot be started the owner's log gets `failure` filled with the
// path and the error, and false comes back.
bool run_objdump(py::handle owner, py::handle path, const char *failure, support::Completed &done) {
    // The `--` keeps a path that starts with a dash from being read as an option.
    support::Command command = support::argv({"objdump", "-p", "--", support::to_fs(py::str(path))});
    // LC_ALL=C keeps objdump's headings untranslated, which the parsers match by text such as
    // "required from".
    command.env = {{"LC_ALL", "C"}};
    command.err = support::Stream::Discard;
    try {
        done = support::run(command);
        return true;
    } catch (py::error_already_set &e) {
        // Interrupts and other non-ordinary errors propagate; only ordinary failures are handled
        // below.
        if (!support::is_ordinary(e)) throw;
        // A machine without a usable objdump is no failure to report: like a
        // shell's "command not found", every file then simply yields nothing.
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_PermissionError)) {
            // With exit code 127 and empty output, parse_qt_version finds no definition and gives
            // "", and parse_qt_plugins_lib gives None for the nonzero code.
            done = support::Completed{127, "", ""};
            return true;
        }
        owner.attr("log").attr("error")(support::format(failure, path, py::str(e.value())));
        return false;
    }
}

// ASCII only, so the test does not depend on the locale.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// value.strip().strip('"').strip("'")
py::object clean_value(py::handle value) {
    return support::strip(support::strip(support::strip(value), "\""), "'");
}

}  // namespace

py::str parse_qt_version(py::handle owner, py::handle path) {
    // An empty or missing path gives "" without running objdump.
    if (!truthy(path) || !support::exists(path)) return py::str("");
    support::Completed done;
    if (!run_objdump(owner, path, "parse_qt_version 失败: {} ({})", done)) return py::str("");
    // Version definitions with zero flags: the lines that start with a word
    // character and hold " 0x00 ". The last one names the newest version.
    std::string definition;
    size_t start = 0;
    while (start < done.out.size()) {
        size_t end = done.out.find('\n', start);
        if (end == std::string::npos) end = done.out.size();
        std::string line = done.out.substr(start, end - start);
        // Each match overwrites the last, so `definition` ends as the last matching line of the
        // whole output.
        if (!line.empty() && is_word_char(line[0]) && line.find(" 0x00 ") != std::string::npos) definition = line;
        start = end + 1;
    }
    // `definition` is one line at most, so this yields it alone or nothing; its last whitespace
    // field is returned, e.g. "3 0x00 0x0ab1 Qt_5.15" gives "Qt_5.15".
    py::list lines = support::splitlines(support::decode(definition, "utf-8", "replace"));
    if (!py::len(lines)) return py::str("");
    py::list fields = support::split(last(lines));
    if (!py::len(fields)) return py::str("");
    return last(fields);
}

py::object parse_qt_plugins_lib(py::handle owner, py::handle lib) {
    if (!truthy(lib) || !support::exists(lib)) return py::none();
    support::Completed done;
    if (!run_objdump(owner, lib, "parse_qt_plugins_lib 调用 objdump 失败: {} ({})", done)) return py::none();
    // A nonzero exit, including 127 when objdump could not be found, gives None rather than an
    // empty requirement.
    if (done.returncode != 0) return py::none();
    py::list list_require_from;
    py::object require_from = py::str("");
    py::object qt5core_version = py::str("");
    // Every line after "required from LIB:" up to the next such line is a
    // version that the file needs from LIB.
    for (py::handle line : support::splitlines(support::decode(done.out, "utf-8", "replace"))) {
        py::str stripped = support::strip(line);
        if (support::startswith(stripped, "required from")) {
            // The library is the heading's last field without its colon: "required from
            // libQt5Core.so.5:" gives "libQt5Core.so.5". A non-Qt heading is not listed but still
            // ends the previous library's block.
            require_from = support::strip(last(support::split(line)), ":");
            if (support::startswith(require_from, "libQt")) list_require_from.append(require_from);
            continue;
        }
        // Only version lines under a libQt library whose name holds "Core" count; blank lines are
        // skipped.
        if (!truthy(require_from) || !support::startswith(require_from, "libQt") ||
            !support::contains(require_from, "Core") || !truthy(stripped))
            continue;
        py::object version_token = last(support::split(line));
        // The longest token wins, not the highest version: "Qt_5.15" (7 characters) beats "Qt_5.9"
        // (6), a tie keeps the first met, and the private-API tag is never chosen.
        if (!version_token.equal(py::str("Qt_5_PRIVATE_API")) && py::len(version_token) > py::len(qt5core_version))
            qt5core_version = version_token;
    }
    // Built even when no libQt requirement was seen, so every successful run gives a dict with all
    // three keys.
    py::dict requirement;
    requirement["lib"] = lib;
    requirement["require_from"] = list_require_from;
    requirement["qt5core"] = qt5core_version;
    return requirement;
}

py::object parse_qt_conf(py::handle owner, py::handle qt_conf, py::handle status_enum) {
    py::list lines;
    try {
        // Decoding errors are replaced, so only opening or reading the file lands in the handler
        // below.
        py::object encode = owner.attr("detect_encoding")(qt_conf);
        lines = support::with_file(support::open_regular_file(qt_conf, "r", encode, py::str("replace")),
                                   [](py::handle file) { return file.attr("readlines")(); });
    } catch (py::error_already_set &e) {
        if (!support::is_ordinary(e)) throw;
        owner.attr("log").attr("error")(support::format("parse_qt_conf 读取失败 {}: {}", qt_conf, py::str(e.value())));
        return status_enum.attr("NOTHING");
    }

    // The keys are read wherever they stand, in any section; the last line
    // with an "=" wins, an empty value included.
    py::object prefix = py::str("");
    py::object plugins = py::str("");
    for (py::handle line : lines) {
        // The test is on the unstripped line's start, so an indented key is missed and a longer
        // key such as "PrefixPath" is read as Prefix.
        if (support::startswith(line, "Prefix")) {
            py::list parts = support::split(line, "=", 1);
            // Split at the first "=" only, so a value holding "=" stays whole; a line without "="
            // leaves the earlier value.
            if (py::len(parts) == 2) prefix = clean_value(parts[1]);
        }
        if (support::startswith(line, "Plugins")) {
            py::list parts = support::split(line, "=", 1);
            if (py::len(parts) == 2) plugins = clean_value(parts[1]);
        }
    }

    // Without a Plugins value nothing is judged, whatever Prefix says.
    if (!truthy(plugins)) return status_enum.attr("NOTHING");
    py::object folder = support::dirname(qt_conf);
    // A plugins path under /usr/lib counts as the system's plugins and is reported before any
    // folder check.
    bool system_plugins = support::startswith(plugins, "/usr/lib");
    if (truthy(prefix)) {
        // Joined below the qt.conf's own directory even when Prefix is absolute, e.g.
        // /opt/app/bin/qt.conf with Prefix=.. and Plugins=plugins gives /opt/app/bin/../plugins.
        py::object plugins_dir = support::format("{}/{}/{}", folder, prefix, plugins);
        if (system_plugins) return status_enum.attr("SYS_QT_PLUGINS");
        if (support::exists(plugins_dir)) return plugins_dir;
        return status_enum.attr("NO_QT_PLUGINS");
    }
    py::object plugins_dir = support::format("{}/{}", folder, plugins);
    if (system_plugins) return status_enum.attr("SYS_QT_PLUGINS");
    // Without Prefix an absolute Plugins path is returned as it stands, existing or not; a
    // relative one must exist below the qt.conf's directory.
    if (support::startswith(plugins, "/")) return plugins;
    if (!support::exists(plugins_dir)) return status_enum.attr("NO_QT_PLUGINS");
    return plugins_dir;
}

// Registers the parsers on the class so that the helpers below reach them through the owner's
// attributes; `qt5core_path` is the keyword name Python callers use for the path.
void add_parser_methods(support::ClassBuilder &cls) {
    cls.method(
           "parse_qt_version", [](py::object self, py::object path) { return parse_qt_version(self, path); },
           py::arg("self"), py::arg("qt5core_path"))
        .method(
            "parse_qt_plugins_lib", [](py::object self, py::object lib) { return parse_qt_plugins_lib(self, lib); },
            py::arg("self"), py::arg("lib"))
        .method(
            "parse_qt_conf",
            [](py::object self, py::object qt_conf) {
                // QtStatusEnum is looked up at each call, not at registration.
                return parse_qt_conf(self, qt_conf, support::global("QtStatusEnum"));
            },
            py::arg("self"), py::arg("qt_conf"));
}

namespace {

// Six characters suffice, so "lib.so" itself counts, while versioned names such as "libx.so.1" do
// not.
bool named_lib_so(const std::string &name) {
    return name.size() >= 6 && name.compare(0, 3, "lib") == 0 && name.compare(name.size() - 3, 3, ".so") == 0;
}

}  // namespace

py::list find_plugin_libraries(py::handle folder) {
    // Going through pathlib normalises the folder text: a trailing slash is dropped and an empty
    // folder becomes ".".
    std::string root = support::to_fs(py::str(py::module_::import("pathlib").attr("Path")(folder)));
    // Found paths keep the folder's form: bare relative names under ".", and no doubled slash
    // under "/".
    const std::string text_base = root == "." ? "" : root == "/" ? "/" : root + "/";
    std::vector<std::string> found;
    support::walk_tree(root, [&](const std::string &relative, const struct stat &info) {
        size_t slash = relative.rfind('/');
        std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        // Symbolic links are left out, so alias names that point at a library file are not listed.
        if (!S_ISLNK(info.st_mode) && named_lib_so(name)) found.push_back(text_base + relative);
    });
    py::list paths;
    for (const std::string &path : found) paths.append(support::from_fs(path));
    return paths;
}

PackageIndex index_packages(py::handle deb_info, py::handle major_for_core) {
    PackageIndex index;
    // Every package starts in without_qtconf and leaves it once one of its files is named qt.conf.
    for (py::handle pkg : deb_info) index.without_qtconf.append(pkg);
    for (py::handle item : deb_info.attr("items")()) {
        auto [pkg, files] = support::unpack_pair(item);
        for (py::handle file : files) {
            py::object name = support::basename(file);
            if (name.equal(py::str("qt.conf"))) {
                // The first qt.conf met for a package is kept; later ones are ignored.
                if (!index.qtconf.contains(pkg)) index.qtconf[pkg] = file;
                if (support::contains(index.without_qtconf, pkg)) index.without_qtconf.attr("remove")(pkg);
                continue;
            }
            // `major_for_core` maps a basename to a Qt major or None; only the first core file and
            // the first major per package are kept.
            py::object major = py::reinterpret_borrow<py::object>(major_for_core)(name);
            if (major.is_none()) continue;
            if (!index.qtcore.contains(pkg)) index.qtcore[pkg] = file;
            if (!index.qtcore_major.contains(pkg)) index.qtcore_major[pkg] = major;
        }
    }
    return index;
}

// Fills both maps in place; a package already in either keeps its entry there, so the two may come
// from different sources for one package.
void add_package_files(py::handle deb_info, py::handle deb_base_file, py::handle packages) {
    py::object info = py::reinterpret_borrow<py::object>(deb_info);
    py::object base_files = py::reinterpret_borrow<py::object>(deb_base_file);
    for (py::handle item : packages.attr("items")()) {
        auto [pkg, files] = support::unpack_pair(item);
        if (!support::contains(info, pkg)) info[pkg] = files;
        if (!support::contains(base_files, pkg)) {
            py::list names;
            for (py::handle file : files) names.append(support::basename(file));
            base_files[pkg] = names;
        }
    }
}

// Plain substring tests, so names such as "x.so.5" or "x.sonnet" under a plugins folder both
// match.
bool is_plugin_file(py::handle path) {
    return support::contains(path, "/plugins/") && support::contains(path, ".so");
}

// Anything but "qt4" or "qt6", None included, is taken as Qt 5.
const char *qt_package_of_major(py::handle major) {
    if (major.equal(py::str("qt4"))) return "libqtcore4";
    if (major.equal(py::str("qt6"))) return "libqt6gui6";
    return "libqt5gui5";
}

py::str qt5_core_path() {
    // Built from platform.machine(), e.g. x86_64 gives /usr/lib/x86_64-linux-gnu/libQt5Core.so.5,
    // with no check that the file exists.
    return support::format("/usr/lib/{}-linux-gnu/libQt5Core.so.5", support::global("platform").attr("machine")());
}

// A major without a system core gets no path entry but an empty version, so sys_qt_core_versions
// holds every major of QT_CORE_LIB_BASENAMES.
void set_system_qt_cores(py::handle owner) {
    py::dict paths, versions;
    for (py::handle major : support::global("QT_CORE_LIB_BASENAMES")) {
        py::object path = support::global("get_system_qt_core_path")(major);
        if (truthy(path)) {
            paths[major] = path;
            versions[major] = owner.attr("parse_qt_version")(path);
        } else {
            versions[major] = "";
        }
    }
    owner.attr("sys_qt_core_paths") = paths;
    owner.attr("sys_qt_core_versions") = versions;
    owner.attr("sys_qt5core_version") = versions.attr("get")("qt5", "");
}

bool plugin_needs_other_qt(py::handle owner, py::handle pkg, py::handle files, const char *skip_line) {
    bool has_plugin = false;
    for (py::handle file : files) has_plugin = has_plugin || is_plugin_file(file);
    if (!has_plugin) return false;
    // The major is judged once from the whole file list, and the Qt package of that major is the
    // one whose version is compared.
    py::object major = support::global("get_qt_major_for_file_list")(files);
    for (py::handle file : files) {
        if (!is_plugin_file(file)) continue;
        py::object requirement = owner.attr("parse_qt_plugins_lib")(file);
        if (!truthy(requirement)) continue;
        py::object token = requirement.attr("get")("qt5core", "");
        // A plugin with no Core tag, e.g. only the private API or no libQt Core requirement, is
        // logged with pkg, file and token and not judged.
        if (!truthy(token) || !support::contains(token, "Qt_")) {
            owner.attr("log").attr("info")(support::format(skip_line, pkg, file, token));
            continue;
        }
        // What follows the first "Qt_": "Qt_5.15" gives "5.15".
        py::object qt_version = token.attr("partition")("Qt_")[py::int_(2)];
        // Queried per plugin: the answer is the system's as it is now.
        py::object version = support::global("get_package_version")(qt_package_of_major(major));
        // An installed version that cannot be read skips the plugin rather than failing it.
        if (!truthy(version)) continue;
        // The tag must equal a whole "+"-separated part: "5.15" against "5.15.8+dfsg-11" meets
        // "5.15.8" and "dfsg-11", neither equal, so the plugin counts as needing another Qt and
        // true comes back at once.
        if (support::contains(support::split(version, "+"), qt_version)) continue;
        return true;
    }
    return false;
}

// A falsy recorded major, absent or None, falls back to judging the package's file list.
py::object PackageIndex::major_of(py::handle pkg, py::handle files) const {
    py::object major = qtcore_major.attr("get")(pkg);
    return truthy(major) ? major : support::global("get_qt_major_for_file_list")(files);
}

void read_qt_confs(py::handle owner, const PackageIndex &index,
                   const std::function<void(py::handle pkg, py::handle answer)> &status,
                   const std::function<void(py::handle pkg, py::handle path)> &folder) {
    py::object status_enum = support::global("QtStatusEnum");
    // Missing qt.conf files are skipped; an existing directory goes to `folder`, and an absolute
    // path that is no directory goes to neither callback.
    for (auto item : index.qtconf) {
        if (!support::exists(item.second)) continue;
        py::object answer = owner.attr("parse_qt_conf")(item.second);
        if (py::isinstance(answer, status_enum)) {
            status(item.first, answer);
        } else if (support::isdir(answer)) {
            folder(item.first, answer);
        }
    }
}

namespace {

// The first Qt library of a plugin reading's "require_from" that the package
// does not ship, when the plugin's core tag is not `system_tag`; None
// otherwise.
py::object missing_qt_library(py::handle requirement, py::handle shipped, py::handle system_tag) {
    py::object required = requirement.attr("get")("require_from");
    if (!truthy(required) || requirement.attr("get")("qt5core", "").equal(system_tag)) return py::none();
    for (py::handle name : required)
        if (!support::contains(shipped, name)) return py::reinterpret_borrow<py::object>(name);
    return py::none();
}

}  // namespace

void plugins_lacking_qt(py::handle owner, py::handle folder, py::handle shipped, py::handle system_tag,
                        const std::function<void(py::handle requirement, py::handle library)> &lacking) {
    for (py::handle entry : find_plugin_libraries(folder)) {
        py::object requirement = owner.attr("parse_qt_plugins_lib")(entry);
        // Without a system tag nothing is judged, so every plugin is passed over.
        if (!truthy(requirement) || !truthy(system_tag)) continue;
        py::object missing = missing_qt_library(requirement, shipped, system_tag);
        // `lacking` gets the requirement dict, whose "lib" key names the plugin, and the first
        // missing library.
        if (!missing.is_none()) lacking(requirement, missing);
    }
}

}  // namespace qt
