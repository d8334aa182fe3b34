/*
 * Low-level file access for package trees, done with plain system calls. Reads go through
 * open_nonblocking, then a type check (is_regular, or regular_only inside open_regular and
 * open_appending), so a FIFO or device never stalls the open and is never read. walk_tree lists
 * each folder fully before lstat-ing its entries and recursing; make_inert builds on it. The
 * remaining helpers shape path strings and file identities.
 */
#include "file_system.hpp"

#include <dirent.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "system_error.hpp"

namespace support {

bool is_regular_file(const std::string &path, bool follow) {
    struct stat info;
    // A NUL would cut the C string short and make stat look at a shorter path, so such a path
    // counts as no file.
    if (path.find('\0') != std::string::npos) return false;
    int r = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return r == 0 && S_ISREG(info.st_mode);
}

Descriptor open_nonblocking(int folder, const std::string &path, bool follow) {
    return Descriptor(::openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
}

bool is_regular(int fd, off_t *size) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (size) *size = info.st_size;
    return true;
}

bool begins_with(int fd, std::string_view head) {
    std::string found(head.size(), '\0');
    // pread reads from offset 0 without moving the file offset; a short read or an error (-1)
    // fails the size test, so a file shorter than `head` does not begin with it.
    return ::pread(fd, found.data(), found.size(), 0) == static_cast<ssize_t>(head.size()) && found == head;
}

namespace {

// The descriptor of an open that did not wait, once it is known to be a
// regular file, blocking again.
Descriptor regular_only(Descriptor fd, const std::string &path) {
    // errno still holds the failure of the open that made `fd`.
    if (!fd) throw_errno(errno, path);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) throw_errno(errno, path);
    if (S_ISDIR(info.st_mode)) throw_errno(EISDIR, path);
    if (!S_ISREG(info.st_mode)) throw_errno(EINVAL, path);
    // O_NONBLOCK is cleared only once the file is known to be regular, so later reads wait
    // normally.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) throw_errno(errno, path);
    return fd;
}

}  // namespace

Descriptor open_regular(const std::string &path, bool follow) {
    if (path.find('\0') != std::string::npos) throw_errno(EINVAL, path);
    return regular_only(open_nonblocking(path, follow), path);
}

Descriptor open_appending(const std::string &path) {
    if (path.find('\0') != std::string::npos) throw_errno(EINVAL, path);
    // O_NONBLOCK keeps a FIFO at the path from stalling the open before regular_only rejects it
    // with EINVAL.
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
    return regular_only(Descriptor(::open(path.c_str(), flags, 0666)), path);
}

int write_all(int fd, std::string_view data) {
    for (size_t written = 0; written < data.size();) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        // An interrupted write is retried; any other failure returns its errno at once, with part
        // of the data perhaps already written.
        if (n < 0 && errno != EINTR) return errno;
        if (n > 0) written += static_cast<size_t>(n);
    }
    return 0;
}

std::string md5sum_field(const std::string &path) {
    if (path.find('\0') != std::string::npos) return "";
    Descriptor fd = open_nonblocking(path);
    if (!fd || !is_regular(fd.get())) return "";
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || !EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr)) return "";
    std::vector<unsigned char> chunk(1 << 16);
    for (ssize_t got; (got = ::read(fd.get(), chunk.data(), chunk.size())) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return "";
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char kHex[] = "0123456789abcdef";
    // md5sum marks an escaped name with a leading backslash on the line, so the field begins with
    // one for such a path.
    std::string field = path.find_first_of("\\\n\r") == std::string::npos ? "" : "\\";
    for (unsigned int i = 0; i < length; ++i) {
        // Each digest byte becomes two hex digits, high nibble first: byte 0x3c gives "3c", so an
        // MD5 digest of 16 bytes gives 32 digits.
        field += kHex[digest[i] >> 4];
        field += kHex[digest[i] & 15];
    }
    return field;
}

std::optional<std::vector<FolderEntry>> list_folder(const std::string &folder) {
    DIR *handle = ::opendir(folder.c_str());
    if (!handle) return std::nullopt;
    std::vector<FolderEntry> entries;
    while (struct dirent *entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") entries.push_back({std::move(name), entry->d_type});
    }
    ::closedir(handle);
    return entries;
}

namespace {

void walk_folder(const std::string &folder, const std::string &relative, dev_t device,
                 const std::function<void(const std::string &, const struct stat &)> &visit) {
    std::optional<std::vector<FolderEntry>> entries = list_folder(folder);
    if (!entries) return;

    // For the root "/" the base stays "/", so a child reads "/etc" and not "//etc".
    const std::string base = folder == "/" ? "/" : folder + "/";
    const std::string relative_base = relative.empty() ? "" : relative + "/";
    std::vector<std::string> subfolders;
    for (const FolderEntry &entry : *entries) {
        struct stat info;
        // An entry that vanished between listing and lstat is passed over.
        if (::lstat((base + entry.name).c_str(), &info) != 0) continue;
        visit(relative_base + entry.name, info);
        // lstat reports a link to a folder as a link, so it is never entered; the device test
        // keeps mounts below the root unentered.
        if (S_ISDIR(info.st_mode) && info.st_dev == device) subfolders.push_back(entry.name);
    }
    // Subfolders are walked only after every entry of this folder has been visited.
    for (const std::string &name : subfolders) walk_folder(base + name, relative_base + name, device, visit);
}

}  // namespace

void walk_tree(const std::string &root, const std::function<void(const std::string &, const struct stat &)> &visit) {
    struct stat info;
    // stat here follows a link at `root` itself; only links below it are left alone.
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    walk_folder(root, "", info.st_dev, visit);
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "/usr/lib/x" gives "/lib/x"; "/usr" itself has no "/usr/" prefix and stays as it is.
std::string merged_usr_key(const std::string &path) { return path.compare(0, 5, "/usr/") == 0 ? path.substr(4) : path; }

std::string as_operand(std::string path) {
    // "-x" becomes "./-x"; absolute paths start with "/" and stay unchanged.
    if (!path.empty() && path[0] == '-') path.insert(0, "./");
    return path;
}

void make_inert(const std::string &root) {
    std::vector<std::string> devices;
    std::vector<std::pair<std::string, mode_t>> set_id;
    // Entries are collected first and changed after the walk, so no folder is altered while it is
    // being listed.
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

std::string file_identity(const struct stat &info) {
    std::string id;
    // Each part is followed by ':', so parts 1 and 23 ("1:23:") never read as 12 and 3 ("12:3:");
    // both times include nanoseconds.
    for (long long part : {static_cast<long long>(info.st_dev), static_cast<long long>(info.st_ino),
                           static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtim.tv_sec),
                           static_cast<long long>(info.st_mtim.tv_nsec), static_cast<long long>(info.st_ctim.tv_sec),
                           static_cast<long long>(info.st_ctim.tv_nsec)})
        id += std::to_string(part) + ':';
    return id;
}

}  // namespace support
