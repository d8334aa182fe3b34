#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "errors.hpp"
#include "text.hpp"

namespace support {

bool is_regular_file(const std::string &path, bool follow) {
    struct stat info;
    if (path.find('\0') != std::string::npos) return false;
    int r = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return r == 0 && S_ISREG(info.st_mode);
}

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

int open_regular(const std::string &path, bool follow) {
    if (path.find('\0') != std::string::npos) throw_errno(EINVAL, path);
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) throw_errno(errno, path);
    struct stat info;
    int err = 0;
    if (::fstat(fd, &info) != 0)
        err = errno;
    else if (S_ISDIR(info.st_mode))
        err = EISDIR;
    else if (!S_ISREG(info.st_mode))
        err = EINVAL;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err) {
        ::close(fd);
        throw_errno(err, path);
    }
    return fd;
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
            return open_regular(fs, follow);
        } catch (const SystemCallError &error) {
            raise_os_error(error.code().value(), fs);
        }
    });
    return py::module_::import("io").attr("open")(path, mode, -1, encoding, errors, newline, true, opener);
}

namespace {

void walk_folder(const std::string &folder, const std::string &relative, dev_t device,
                 const std::function<void(const std::string &, const struct stat &)> &visit) {
    DIR *handle = ::opendir(folder.c_str());
    if (!handle) return;
    std::vector<std::string> names;
    while (struct dirent *entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(handle);

    const std::string base = folder == "/" ? "/" : folder + "/";
    const std::string relative_base = relative.empty() ? "" : relative + "/";
    std::vector<std::string> subfolders;
    for (const std::string &name : names) {
        struct stat info;
        if (::lstat((base + name).c_str(), &info) != 0) continue;
        visit(relative_base + name, info);
        if (S_ISDIR(info.st_mode) && info.st_dev == device) subfolders.push_back(name);
    }
    for (const std::string &name : subfolders) walk_folder(base + name, relative_base + name, device, visit);
}

}  // namespace

void walk_tree(const std::string &root, const std::function<void(const std::string &, const struct stat &)> &visit) {
    struct stat info;
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    walk_folder(root, "", info.st_dev, visit);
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
    int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) throw_errno(errno, path);
    try {
        remove_entries(folder, path);
    } catch (...) {
        ::close(folder);
        throw;
    }
    ::close(folder);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) throw_errno(errno, path);
}

// Removes every entry of the open folder `folder` (named `path`), depth
// first, never following a link.
void remove_entries(int folder, const std::string &path) {
    int listing = ::dup(folder);
    DIR *handle = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!handle) {
        int err = errno;
        if (listing >= 0) ::close(listing);
        throw_errno(err, path);
    }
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

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string as_operand(std::string path) {
    if (!path.empty() && path[0] == '-') path.insert(0, "./");
    return path;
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

void make_inert(const std::string &root) {
    std::vector<std::string> devices;
    std::vector<std::pair<std::string, mode_t>> set_id;
    walk_tree(root, [&](const std::string &relative, const struct stat &info) {
        if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
            devices.push_back(root + "/" + relative);
        else if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_ISUID | S_ISGID)))
            set_id.emplace_back(root + "/" + relative, info.st_mode & 07777 & ~(S_ISUID | S_ISGID));
    });
    for (const std::string &device : devices)
        if (::unlink(device.c_str()) != 0) throw_errno(errno, device);
    for (const auto &[file, mode] : set_id)
        if (::fchmodat(AT_FDCWD, file.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(errno, file);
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
            size_t written = 0;
            while (!err && written < data.size()) {
                ssize_t n = ::write(fd, data.data() + written, data.size() - written);
                if (n < 0 && errno != EINTR) err = errno;
                if (n > 0) written += static_cast<size_t>(n);
            }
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
