// The hard dependencies of systemd service units, read one way for the
// collector that records them and for the dependency checker.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace service_units {

namespace py = pybind11;

// Whether a path names a service unit: its text begins with
// "/lib/systemd/system" and ends with ".service" (nothing on disk is
// consulted, so a link below the folder counts and /usr/lib does not).
bool is_service_path(py::handle path);

// Where the value of a dependency line ends.
enum class ValueEnd {
    LineEnd,     // everything after the first "="
    NextEquals,  // up to a second "=" ("Requires=a=b" names a only)
};

// The words named on the hard-dependency lines among `lines` (the unit's
// lines as read): those whose stripped text begins with "Requires",
// "Requisite" or "BindsTo", in any section. Each word once, in the order
// first met. A counting line without "=" names nothing; its stripped text
// is handed to `without_equals` when one is given.
py::list hard_dependencies(py::handle lines, ValueEnd end,
                           const std::function<void(py::handle)> &without_equals = nullptr);

}  // namespace service_units
