// Reading the system's desktop entries: the pieces that the module scan of
// toolbelt and the package inventory share. Built once as a library that
// both modules link; `run_command` below is looked up among the calling
// module's own globals (each module has its own copy of the support layer's
// current module), as each module's Python would do.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>


namespace desktop {

namespace py = pybind11;

inline constexpr const char *kFolder = "/usr/share/applications";

// The entries of the desktop folder that end in "desktop" and are not in the
// whitelist, as bare names in listing order. Listing errors propagate.
// Entries that are no regular file (a FIFO, a folder, a dangling link or a
// link loop) are left out with an error line through `log`: reading one
// would block the scan or end it.
py::list candidate_names(py::handle whitelist, py::handle log);

// kFolder + "/" + name.
py::str full_path(py::handle name);

// What `file` reports as the file's text encoding, stripped ("" or "binary"
// when it cannot tell).
py::str probe_encoding(py::handle path);

// Whether the file's text holds "NoDisplay=true" anywhere: a plain,
// case-sensitive test, so the key in a comment counts and "= true" does not.
bool marked_no_display(py::handle content);

// The failures that count as an encoding problem of one file, which is then
// skipped with a log line: a text that does not decode or encode, or a codec
// name the interpreter does not know (LookupError, which IndexError shares).
bool is_encoding_problem(const py::error_already_set &e);

// The error line of a file skipped for an encoding problem.
void log_encoding_skip(py::handle log, py::handle path);

// Runs `body` for one file; an encoding problem skips the file with its
// error line, any other failure propagates.
template <typename Body>
void skipping_encoding_problems(py::handle log, py::handle path, Body &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!is_encoding_problem(e)) throw;
        log_encoding_skip(log, path);
    }
}

// How a name line's value is taken: the text after the last "=" (the module
// scan) or after the first one (the inventory, which fails with IndexError
// on a line without "=").
enum class ValueAfter { LastEquals, FirstEquals };

// Walks desktop-file lines for the application's display name: a line
// starting "Name[zh_CN]" wins and ends the walk, other "Name" lines replace
// the value, and a "[Desktop" group header other than the main one ends it.
// Each value is handed to `set_name` as soon as it is found, so a failure on
// a later line keeps what was already taken.
void scan_display_name(py::handle lines, ValueAfter rule, const std::function<void(py::object)> &set_name);

}  // namespace desktop
