// The Python side of the file helpers: paths handed over by the interpreter
// (str, surrogate escapes kept), on top of the native ones of
// file_system.hpp.
//
// Content is read only from regular files, removals never follow links, and
// files are replaced through a temporary file and a rename so a reader never
// sees half of one.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "file_system.hpp"

namespace support {

namespace py = pybind11;

// stat (or lstat) of many paths at once, without the GIL: `ok` false where
// the call failed or the path holds a NUL byte.
struct FileStat {
    bool ok = false;
    struct stat info {};
};
std::vector<FileStat> stat_all(const std::vector<std::string> &paths, bool follow = true);

// The items of `paths` (str) at which a regular file is, links followed, in
// their order.
py::list regular_files(const py::list &paths);

// md5sum_field (file_system.hpp) of every path, on the workers: the first
// field that `md5sum PATH` prints, empty where it prints nothing.
py::list md5sum_fields(const py::list &paths);

// open(path, mode, encoding=..., errors=..., newline=...) for reading, as
// support::open_file, on a regular file only (open_regular's errors as
// OSError).
py::object open_regular_file(py::handle path, const char *mode = "r", py::object encoding = py::none(),
                             py::object errors = py::none(), py::object newline = py::none(), bool follow = true);

// Whether `path` names `root` or something below it once both are resolved
// the way os.path.realpath resolves (links followed, "..", missing tails
// kept). For paths built from recorded data.
bool inside(py::handle root, py::handle path);

// The two spellings of a path on a merged /usr (merged_usr_key): the path
// with "/usr" in front and without it.
std::pair<py::str, py::str> merged_usr_spellings(py::handle path);

// Removes the folder tree at `path` unless it resolves to "/", "/tmp" or a
// top-level folder ("/usr", "/home"): returns false, removing nothing, for
// those. A `path` that is a symbolic link (with a trailing "/" or without)
// is removed itself, its target left alone; links inside the tree likewise.
// Folders get their owner's full rights before their entries are removed,
// so a tree holding read-only folders goes for a user without privileges
// too. A failure is SystemCallError (OSError) naming the entry at fault.
bool remove_tree(py::handle path);

// Writes `data` to `path` with permission bits `mode` through a temporary
// file in the same folder and a rename: readers see the old file or the new
// one, never a part. The temporary file is gone on every failure. With
// `keep_owner` the new file gets the owner and group of the file it
// replaces, as a rewrite in place would leave them.
void replace_file(py::handle path, const std::string &data, unsigned mode, bool keep_owner = false);

// The permission bits open() gives a file it creates: 0666 less the
// process's umask. For files replaced where a plain write used to make them.
unsigned new_file_mode();

}  // namespace support
