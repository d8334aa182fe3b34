// The pieces of the collector module, each defined in its own file and wired
// into the module namespace by module.cpp in the module's fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace harvest_payload {

namespace py = pybind11;

// Service files and shell scripts: ServiceInfo and ShellInfo.
void define_service_info(py::module_ &m);
void define_shell_info(py::module_ &m);

// Desktop entries with their programs and icons: DesktopInfo.
void define_desktop_info(py::module_ &m);

// Files the checker may not read, and permission bits: HighPermissionInfo
// and PermissionInfo.
void define_high_permission_info(py::module_ &m);
void define_permission_info(py::module_ &m);

// Configuration files: ConfInfo.
void define_conf_info(py::module_ &m);

// ELF linkage collection: the class ElfInfo.
void define_elf_info(py::module_ &m);

// Qt vocabulary: QtStatusEnum, the core-library tables and the three
// module functions the Qt comparer imports.
void define_qt_helpers(py::module_ &m);

// Qt collection: the class QtInfo.
void define_qt_info(py::module_ &m);

// D-Bus names of ELF files and their libraries: DbusListInfo.
void define_dbus_list_info(py::module_ &m);

// Hard dependencies of systemd units: SystemdStrongDependInfo.
void define_systemd_strong_depend_info(py::module_ &m);

// Python import collection: the class PythonImportInfo and the process-wide
// memo of Python file tests declared right after it.
void define_python_import_info(py::module_ &m);
void define_find_python_file_cached(py::module_ &m);

// Java archive collection: the class JavaJarInfo.
void define_java_jar_info(py::module_ &m);

}  // namespace harvest_payload
