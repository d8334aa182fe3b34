// The comparers of recorded package files, each defined in its own file and
// wired into the module namespace by module.cpp in the module's order, and
// what they share beyond the comparer contract.
#pragma once

#include <pybind11/pybind11.h>

#include "common/comparers.hpp"
#include "support/classes.hpp"
#include "support/pyops.hpp"

namespace payload_audit {

namespace py = pybind11;

using comparers::append_finding;
using comparers::label;
using comparers::mark;

void define_conf_file_compare(py::module_ &m);
void define_service_file_compare(py::module_ &m);
void define_permission_compare(py::module_ &m);
void define_desktop_compare(py::module_ &m);
void define_missing_elf_tar_compare(py::module_ &m);
void define_dbus_under_control(py::module_ &m);
void define_python_import_compare(py::module_ &m);

// A comparer class with its constructor, ready for its worker.
support::ClassBuilder audit_class(py::module_ &m, const char *class_name, const char *name, const char *description);

// compare_info() that runs `worker` only with a result database and without
// target-release library data: the checks of installed files have nothing
// to compare in a target-release run.
void guarded_compare_info(support::ClassBuilder &cls, const char *worker);

// The two verdicts of the checks of recorded files. `kind` starts their log
// lines ("conf" gives "conf_change ..." and "conf_lost ..."), `label` their
// findings ("配置文件" gives "配置文件改变" and "配置文件缺失").
struct RecordedFiles {
    const char *kind;
    const char *label;
};
// The file is there but no longer the one recorded.
void report_changed(py::handle self, const RecordedFiles &files, py::handle deb, py::handle file);
// Nothing vouches for the file the package shipped: it is gone, or was
// recorded without a checksum. Also logged as an error.
void report_lost(py::handle self, const RecordedFiles &files, py::handle deb, py::handle file);

// self.database.select_all(sql).
py::object select_all(py::handle self, const char *sql);

// os.path.exists semantics: links followed, a dangling link is missing.
inline bool exists(py::handle path) { return support::exists(path); }

}  // namespace payload_audit
