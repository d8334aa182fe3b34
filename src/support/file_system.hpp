// File helpers for native code that reads package files it does not
// control, on any thread and without the interpreter.
//
// Package trees hold links, FIFOs, devices and folders where a file is
// expected; opening one of those for reading can block for ever or read
// without end. Content is therefore read only from regular files, and walks
// never follow links or leave their file system. python_files.hpp builds
// the interpreter-facing helpers on these.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor.hpp"

namespace support {

// What makes a file the file it was: device, inode, size and change times.
std::string file_identity(const struct stat &info);

// Whether a regular file is at the path; links are followed when `follow`.
bool is_regular_file(const std::string &path, bool follow = true);

// Opens `path` (relative to the open folder `folder`) for reading without
// waiting on it: the open of a FIFO without a writer or of a device does not
// block. The descriptor stays non-blocking and is close-on-exec; it is none,
// with errno set, when the open fails (with `follow` false, also at a
// symbolic link). Callers find out what they opened before reading
// (is_regular).
Descriptor open_nonblocking(int folder, const std::string &path, bool follow = true);
inline Descriptor open_nonblocking(const std::string &path, bool follow = true) {
    return open_nonblocking(AT_FDCWD, path, follow);
}

// Whether the file open at `fd` is a regular file; its size in `size` when
// it is and `size` is given.
bool is_regular(int fd, off_t *size = nullptr);

// Whether the file open at `fd` begins with `head`; a file that cannot be
// read does not.
bool begins_with(int fd, std::string_view head);

// Opens a regular file for reading without blocking on anything else: a
// FIFO, device or socket fails with EINVAL and a folder with EISDIR
// (SystemCallError); with `follow` false a symbolic link fails with ELOOP.
// The descriptor is blocking again and close-on-exec.
Descriptor open_regular(const std::string &path, bool follow = true);

// Opens a regular file for appending, as open_regular does for reading,
// creating it (mode 0666 less the umask) when missing; never through a
// symbolic link at the path (ELOOP): what the process writes lands in no
// file that someone else put a link to.
Descriptor open_appending(const std::string &path);

// Writes all of `data` to `fd`: 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// The first field that `md5sum PATH` prints for the file at `path`: its
// MD5 digest in lower-case hexadecimal, with a backslash in front where
// md5sum escapes the name (it holds a backslash, a line feed or a carriage
// return). Empty where md5sum prints nothing, as for a file that cannot be
// read; a FIFO or device is not read at all and counts as such a file.
std::string md5sum_field(const std::string &path);

// One entry of a folder listing: its name and the type the listing gives
// (a DT_ value; DT_UNKNOWN where the file system does not tell).
struct FolderEntry {
    std::string name;
    unsigned char type;
};

// The entries of a folder in listing order, without "." and "..": nothing
// when the folder cannot be opened. The folder is closed before this
// returns, so a deep walk holds no listing open.
std::optional<std::vector<FolderEntry>> list_folder(const std::string &folder);

// Walks the tree below `root` depth first: each folder's entries in listing
// order, then its subfolders. `visit` gets the path relative to `root`
// ("name", "sub/name") and the entry's lstat. Symbolic links are reported
// but never followed, folders on another file system are not entered and
// folders that cannot be listed are passed over.
void walk_tree(const std::string &root, const std::function<void(const std::string &, const struct stat &)> &visit);

// The path without its trailing slashes, which would make the system
// resolve a link at its end: "tmp/" names the link's target, "tmp" the
// link. "/" stays.
std::string without_trailing_slashes(std::string path);

// /lib/X and /usr/lib/X (likewise bin and sbin) name one file on a merged
// /usr: the path without its "/usr", a key both spellings share; "/usr" in
// front of it is the other spelling. A path that does not begin with
// "/usr/" is the key as it stands.
std::string merged_usr_key(const std::string &path);

// The path as an operand of a tool that takes no "--" (find, gio): a
// relative path that would read as an option is written "./path".
std::string as_operand(std::string path);

// Makes an unpacked package tree inert: device nodes below `root` are
// removed and set-user and set-group bits cleared, links never followed.
// The checks read contents and types, so nothing they need is lost. Throws
// SystemCallError where an entry cannot be changed.
void make_inert(const std::string &root);

}  // namespace support
