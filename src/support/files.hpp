// File helpers for code that reads package files it does not control.
//
// Package trees hold links, FIFOs, devices and folders where a file is
// expected; opening one of those for reading can block for ever or read
// without end. Content is therefore read only from regular files, walks
// never follow links or leave their file system, and files are replaced
// through a temporary file and a rename so a reader never sees half of one.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace support {

namespace py = pybind11;

// Whether a regular file is at the path; links are followed when `follow`.
bool is_regular_file(const std::string &path, bool follow = true);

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

// Opens a regular file for reading without blocking on anything else: a
// FIFO, device or socket fails with EINVAL and a folder with EISDIR
// (SystemCallError); with `follow` false a symbolic link fails with ELOOP.
// The descriptor is blocking again and close-on-exec.
int open_regular(const std::string &path, bool follow = true);

// open(path, mode, encoding=..., errors=..., newline=...) for reading, as
// support::open_file, on a regular file only (open_regular's errors as
// OSError).
py::object open_regular_file(py::handle path, const char *mode = "r", py::object encoding = py::none(),
                             py::object errors = py::none(), py::object newline = py::none(), bool follow = true);

// Walks the tree below `root` depth first: each folder's entries in listing
// order, then its subfolders. `visit` gets the path relative to `root`
// ("name", "sub/name") and the entry's lstat. Symbolic links are reported
// but never followed, folders on another file system are not entered and
// folders that cannot be listed are passed over. Pure native code: call it
// without the GIL where the visitor allows.
void walk_tree(const std::string &root, const std::function<void(const std::string &, const struct stat &)> &visit);

// Whether `path` names `root` or something below it once both are resolved
// the way os.path.realpath resolves (links followed, "..", missing tails
// kept). For paths built from recorded data.
bool inside(py::handle root, py::handle path);

// The path without its trailing slashes, which would make the system
// resolve a link at its end: "tmp/" names the link's target, "tmp" the
// link. "/" stays.
std::string without_trailing_slashes(std::string path);

// The path as an operand of a tool that takes no "--" (find, gio): a
// relative path that would read as an option is written "./path".
std::string as_operand(std::string path);

// Removes the folder tree at `path` unless it resolves to "/", "/tmp" or a
// top-level folder ("/usr", "/home"): returns false, removing nothing, for
// those. A `path` that is a symbolic link (with a trailing "/" or without)
// is removed itself, its target left alone; links inside the tree likewise.
// Folders get their owner's full rights before their entries are removed,
// so a tree holding read-only folders goes for a user without privileges
// too. A failure is SystemCallError (OSError) naming the entry at fault.
bool remove_tree(py::handle path);

// Makes an unpacked package tree inert: device nodes below `root` are
// removed and set-user and set-group bits cleared, links never followed.
// The checks read contents and types, so nothing they need is lost. Throws
// SystemCallError where an entry cannot be changed.
void make_inert(const std::string &root);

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
