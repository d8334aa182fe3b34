#include "python_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "errors.hpp"
#include "pyops.hpp"
#include "system_error.hpp"
#include "text.hpp"
#include "workers.hpp"

namespace support {

std::vector<FileStat> stat_all(const std::vector<std::string> &paths, bool follow) {
    std::vector<FileStat> results(paths.size());
    py::gil_scoped_release nogil;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string &p = paths[i];
        if (p.find('\0') != std::string::npos) continue;
        int r = follow ? ::stat(p.c_str(), &results[i].info) : ::lstat(p.c_str(), &results[i].info);
        results[i].ok = r == 0;
    }
    return results;
}

py::list regular_files(const py::list &paths) {
    std::vector<std::string> fs_paths;
    fs_paths.reserve(paths.size());
    for (py::handle path : paths) fs_paths.push_back(to_fs(path));
    std::vector<FileStat> stats = stat_all(fs_paths);
    py::list kept;
    for (size_t i = 0; i < stats.size(); ++i)
        if (stats[i].ok && S_ISREG(stats[i].info.st_mode)) kept.append(paths[i]);
    return kept;
}

py::list md5sum_fields(const py::list &paths) {
    std::vector<std::string> fs_paths;
    for (py::handle path : paths) fs_paths.push_back(to_fs(path));
    py::list fields;
    for (const std::string &field : map_native<std::string, std::string>(fs_paths, md5sum_field))
        fields.append(py::str(field));
    return fields;
}

py::object open_regular_file(py::handle path, const char *mode, py::object encoding, py::object errors,
                             py::object newline, bool follow) {
    const std::string fs = to_fs(path);
    // io.open would turn a NUL byte into ValueError; a path that cannot name
    // a file fails like every other unopenable path.
    if (fs.find('\0') != std::string::npos) raise_os_error(EINVAL, fs);
    // The descriptor is made by io.open's opener, so the file object owns it
    // from its first moment: a failure later in io.open (an unknown
    // encoding) closes it there once, and nothing here closes it again.
    py::cpp_function opener([fs, follow](py::handle, int) {
        try {
            return open_regular(fs, follow).release();
        } catch (const SystemCallError &error) {
            raise_os_error(error.code().value(), fs);
        }
    });
    return py::module_::import("io").attr("open")(path, mode, -1, encoding, errors, newline, true, opener);
}

namespace {
py::object real_path(py::handle path) { return py::module_::import("os").attr("path").attr("realpath")(path); }
}  // namespace

bool inside(py::handle root, py::handle path) {
    std::string real_root = to_fs(real_path(root));
    std::string real = to_fs(real_path(path));
    if (real == real_root) return true;
    if (real_root != "/") real_root += "/";
    return real.compare(0, real_root.size(), real_root) == 0;
}

namespace {

void remove_entries(int folder, const std::string &path);

// Removes the folder `name` of the folder `parent` (AT_FDCWD: a path), named
// `path` in errors, with everything in it. It is opened without following a
// link, its owner given every right on it first where one is missing:
// entries of a read-only folder cannot be removed, and a folder without read
// or search rights cannot even be listed. A failed change of mode shows in
// the open or the removals that follow.
void remove_folder(int parent, const std::string &name, const std::string &path, mode_t mode) {
    if ((mode & S_IRWXU) != S_IRWXU)
        ::fchmodat(parent, name.c_str(), (mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
    Descriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) throw_errno(errno, path);
    remove_entries(folder.get(), path);
    folder.reset();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) throw_errno(errno, path);
}

// Removes every entry of the open folder `folder` (named `path`), depth
// first, never following a link.
void remove_entries(int folder, const std::string &path) {
    Descriptor listing(::dup(folder));
    DIR *handle = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!handle) throw_errno(errno, path);
    listing.release();  // closedir closes it
    std::vector<std::string> names;
    while (struct dirent *entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(handle);
    for (const std::string &name : names) {
        const std::string child = path + "/" + name;
        struct stat info;
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(errno, child);
        if (S_ISDIR(info.st_mode))
            remove_folder(folder, name, child, info.st_mode);
        else if (::unlinkat(folder, name.c_str(), 0) != 0)
            throw_errno(errno, child);
    }
}

}  // namespace

std::pair<py::str, py::str> merged_usr_spellings(py::handle path) {
    py::str key = from_fs(merged_usr_key(to_fs(path)));
    return {py::str("/usr") + key, key};
}

bool remove_tree(py::handle path) {
    std::string real = to_fs(real_path(path));
    // "/", and "/x" for any x: the root, /tmp and every top-level folder.
    if (real.find('/', 1) == std::string::npos) return false;
    const std::string fs = without_trailing_slashes(to_fs(path));
    py::gil_scoped_release nogil;
    struct stat info;
    if (::lstat(fs.c_str(), &info) != 0) throw_errno(errno, fs);
    if (S_ISLNK(info.st_mode)) {
        if (::unlink(fs.c_str()) != 0) throw_errno(errno, fs);
        return true;
    }
    if (!S_ISDIR(info.st_mode)) throw_errno(ENOTDIR, fs);
    remove_folder(AT_FDCWD, fs, fs, info.st_mode);
    return true;
}

void replace_file(py::handle path, const std::string &data, unsigned mode, bool keep_owner) {
    const std::string target = to_fs(path);
    std::string temp = target + ".XXXXXX";
    int err = 0;
    {
        py::gil_scoped_release nogil;
        struct stat old;
        bool chown_needed = keep_owner && ::lstat(target.c_str(), &old) == 0 &&
                            (old.st_uid != ::geteuid() || old.st_gid != ::getegid());
        int fd = ::mkstemp(temp.data());
        if (fd < 0) {
            err = errno;
        } else {
            err = write_all(fd, data);
            // Owner first: a change of owner clears set-id bits.
            if (!err && chown_needed && ::fchown(fd, old.st_uid, old.st_gid) != 0) err = errno;
            if (!err && ::fchmod(fd, mode) != 0) err = errno;
            if (!err && ::fsync(fd) != 0) err = errno;
            if (::close(fd) != 0 && !err) err = errno;
            if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
            if (err) ::unlink(temp.c_str());
        }
    }
    if (err) raise_os_error(err, target);
}

unsigned new_file_mode() {
    // Read from the process status: setting the umask to learn it would
    // race with other threads creating files.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return 0666 & ~static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    return 0644;
}

}  // namespace support
