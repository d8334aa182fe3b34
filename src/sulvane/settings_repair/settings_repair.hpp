// The pieces of the repair module, each defined in its own file and wired
// into the module namespace by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace settings_repair {

namespace py = pybind11;

void define_third_conf(py::module_ &m);
void define_fix_jar(py::module_ &m);
void define_fix_sys_conf(py::module_ &m);

// One file to put back as recorded. Each value is fetched when the rule
// needs it, so a driver's record is read the way the restoration reads it.
struct Record {
    std::function<py::object()> path;
    std::function<py::object()> content;
    std::function<py::object()> checksum;
    std::function<py::object()> mode;
};

// Where the records come from, which settles how a restore treats them.
enum class Origin {
    // Rows the configuration collector recorded with the checksum of the
    // file's bytes: the content is written back only when its bytes give
    // that checksum, and a failed write of a missing file is logged as a
    // failed content repair.
    Collected,
    // Records the driver hands over: the content is written as handed and
    // every failure reaches the caller.
    Driver,
};

// Writes the recorded content back when the file is gone or changed, and
// sets the recorded permission bits when only they differ.
void restore(py::handle self, const Record &record, Origin origin);

}  // namespace settings_repair
