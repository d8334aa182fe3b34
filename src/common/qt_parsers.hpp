// Reading what a package's Qt pieces need: the version tag of a Qt core
// library, the Qt libraries and core version a plugin requires, the plugin
// folder a qt.conf names, and the plugin libraries below such a folder.
//
// The Qt collector and the Qt comparer read these the same way, each through
// its own base (`log`, `detect_encoding`) and each answering with the status
// enumeration of its own module, so the owner object and the enumeration are
// passed in.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "support/classes.hpp"

namespace qt {

namespace py = pybind11;

// The last version the core library at `path` defines with zero flags, as
// `objdump -p` lists its definitions; "" when none, when nothing exists at
// the path or when objdump cannot be started (logged through
// `owner.log.error`).
py::str parse_qt_version(py::handle owner, py::handle path);

// {"lib": lib, "require_from": [...], "qt5core": tag}: the libQt* libraries
// the file requires versions from, in objdump's order, and the longest
// version it requires from a Qt core library other than "Qt_5_PRIVATE_API".
// None when nothing exists at `lib`, objdump fails on it or cannot be
// started (the last one logged).
py::object parse_qt_plugins_lib(py::handle owner, py::handle lib);

// The plugin folder a qt.conf names, or a member of `status_enum`
// (SYS_QT_PLUGINS, NO_QT_PLUGINS, NOTHING). The file is opened in the
// encoding `owner.detect_encoding` names; a file that cannot be read is
// logged and gives NOTHING.
py::object parse_qt_conf(py::handle owner, py::handle qt_conf, py::handle status_enum);

// The three parsers above as methods of a class, in that order, reading
// through the object's own base; parse_qt_conf answers with the
// QtStatusEnum of the module that defines the class.
void add_parser_methods(support::ClassBuilder &cls);

// The entries named lib*.so in `folder` and every folder below it, depth
// first, each folder's own entries before its subfolders', in listing order.
// Symbolic links are left out and never followed, the walk stays on the
// folder's file system, and folders that cannot be listed are passed over.
// Paths are in slash form (pathlib's rendering of `folder`, then the names).
py::list find_plugin_libraries(py::handle folder);

// The Qt pieces of the packages under check, found by file name: each
// package's first qt.conf, its first Qt core library and that library's
// major, and the packages without a qt.conf, in package order.
struct PackageIndex {
    py::dict qtconf;        // package -> path of its first qt.conf
    py::dict qtcore;        // package -> path of its first Qt core library
    py::dict qtcore_major;  // package -> major of that library
    py::list without_qtconf;

    // The Qt major of a package: its core library's, else the first that
    // its `files` name (the caller module's get_qt_major_for_file_list).
    py::object major_of(py::handle pkg, py::handle files) const;
};

// `deb_info`: package -> file list; `major_for_core`: the caller's
// get_qt_major_for_core, called with each file's base name.
PackageIndex index_packages(py::handle deb_info, py::handle major_for_core);

// Gives `deb_info` (package -> file list) and `deb_base_file` (package ->
// base names of those files) an entry for each package of `packages` that
// has none yet; existing entries stay.
void add_package_files(py::handle deb_info, py::handle deb_base_file, py::handle packages);

// A path that holds "/plugins/" and ".so": a file to read as a Qt plugin.
bool is_plugin_file(py::handle path);

// The installed package whose version stands for the system's Qt of a
// major ("qt4", "qt5", "qt6"; Qt 5's for anything else).
const char *qt_package_of_major(py::handle major);

// Where the system's Qt 5 core library stands in the folder of the caller
// module's `platform.machine()`.
py::str qt5_core_path();

// Sets the owner's view of the system's Qt core libraries, for the majors of
// the caller module's QT_CORE_LIB_BASENAMES in its order:
// `sys_qt_core_paths`, the path get_system_qt_core_path finds for a major
// when it finds one; `sys_qt_core_versions`, for every major the version
// tag `owner.parse_qt_version` reads from that path ("" without a library);
// and `sys_qt5core_version`, the "qt5" tag.
void set_system_qt_cores(py::handle owner);

// Whether a plugin file of the package (is_plugin_file), in list order,
// needs a Qt version that the installed Qt package of the package's major is
// not: its core tag after "Qt_" equals no part of that version cut at "+".
// The first plugin that decides ends the walk. A plugin whose core tag is
// unknown is logged with `skip_line` (package, file, tag) and passed over;
// a Qt package that is not installed matches every plugin. The major and the
// version come from the caller module's get_qt_major_for_file_list and
// get_package_version.
bool plugin_needs_other_qt(py::handle owner, py::handle pkg, py::handle files, const char *skip_line);

// Each package's first qt.conf that exists, read with `owner.parse_qt_conf`
// in package order: `status(pkg, answer)` for an answer of the caller
// module's QtStatusEnum, `folder(pkg, path)` for a plugin folder that
// exists.
void read_qt_confs(py::handle owner, const PackageIndex &index,
                   const std::function<void(py::handle pkg, py::handle answer)> &status,
                   const std::function<void(py::handle pkg, py::handle path)> &folder);

// The plugin libraries below `folder` (find_plugin_libraries), each read
// with `owner.parse_qt_plugins_lib`, that need a Qt library the package does
// not ship (`shipped`: its files' base names) while their core tag is not
// `system_tag`: `lacking(requirement, library)` for each, the library being
// the first of the reading's "require_from" that is not shipped. With an
// empty `system_tag` the plugins are read all the same and none lacks
// anything.
void plugins_lacking_qt(py::handle owner, py::handle folder, py::handle shipped, py::handle system_tag,
                        const std::function<void(py::handle requirement, py::handle library)> &lacking);

}  // namespace qt
