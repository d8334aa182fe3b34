// The restoration rule shared by the package and system configuration
// repairs, and the file operations it needs.
//
// A restore runs as root on files in system folders, from records that were
// read out of a database. So a file is replaced through a new file in its
// own folder and a rename (a reader never sees it half written), a symbolic
// link at the path is never followed (it could lead anywhere), the existing
// file's owner and group are kept, only a plain octal mode is applied, so
// no set-user or set-group bit comes from anywhere but the record, and
// what is written is exactly the recorded bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "settings_repair.hpp"
#include "support/errors.hpp"
#include "support/pyops.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace settings_repair {

namespace {

[[noreturn]] void refuse(int err, const char *why, py::handle path) {
    PyErr_SetObject(PyExc_OSError, py::make_tuple(err, why, path).ptr());
    throw py::error_already_set();
}

// The recorded mode as permission bits. Only a text of octal digits that
// fits the permission bits is accepted: a recorded "-1", a radix prefix, a
// sign or a number would otherwise be read as something never recorded.
mode_t plain_mode(py::handle mode) {
    std::string digits = PyUnicode_Check(mode.ptr()) ? py::str(mode).cast<std::string>() : std::string();
    bool plain = !digits.empty() && digits.find_first_not_of("01234567") == std::string::npos;
    unsigned long value = plain && digits.size() <= 8 ? std::strtoul(digits.c_str(), nullptr, 8) : ~0UL;
    if (value > 07777) support::raise(PyExc_ValueError, "not a plain octal permission mode: " + support::repr(mode));
    return static_cast<mode_t>(value);
}

// The path for system calls, once it is sure that a regular file or
// nothing is there: a link is never followed and a special file never
// replaced.
std::string restorable(py::handle path) {
    std::string target;
    if (!support::fs_path(path, target)) support::raise(PyExc_ValueError, "embedded null byte");
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) != 0) {
        if (errno != ENOENT) support::raise_os_error(errno, target);
    } else if (S_ISLNK(existing.st_mode)) {
        refuse(ELOOP, "symbolic link not followed", path);
    } else if (!S_ISREG(existing.st_mode)) {
        refuse(EINVAL, "not a regular file", path);
    }
    return target;
}

void set_mode(py::handle path, mode_t mode) {
    std::string target = restorable(path);
    // No-follow here too, so a link put in place after the look is refused.
    if (::fchmodat(AT_FDCWD, target.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) support::raise_os_error(errno, target);
}

void log(py::handle self, const char *level, const char *message, py::handle path) {
    self.attr("log").attr(level)(support::format(message, path));
}

// The bytes to write: stored bytes as they are; any other value as its
// text in the locale's encoding, as text mode "w" writes it, with surrogate
// escapes turned back into the bytes they stand for. Collected content
// must give back the recorded checksum: a record read with replacement
// characters, an empty (NULL) content or bytes of another file would
// otherwise silently become the file.
std::string recorded_bytes(const Record &record, Origin origin) {
    py::object content = record.content();
    std::string data = PyBytes_Check(content.ptr()) ? std::string(py::bytes(content))
                                                    : support::encode(py::str(content), support::locale_encoding().c_str(),
                                                                      "surrogateescape");
    if (origin == Origin::Collected) {
        py::object digest = py::module_::import("hashlib").attr("md5")(py::bytes(data)).attr("hexdigest")();
        if (!digest.equal(record.checksum()))
            support::raise(PyExc_ValueError, "the recorded content does not give the recorded checksum");
    }
    return data;
}

// The existing file's owner and group are kept, as a rewrite in place
// would keep them.
void rewrite(const Record &record, Origin origin) {
    std::string data = recorded_bytes(record, origin);
    mode_t mode = plain_mode(record.mode());
    py::object path = record.path();
    restorable(path);
    support::replace_file(path, data, mode, true);
}

}  // namespace

void restore(py::handle self, const Record &record, Origin origin) {
    if (!support::exists(record.path())) {
        log(self, "info", "{}文件内容修复", record.path());
        if (origin == Origin::Driver) return rewrite(record, origin);
        try {
            rewrite(record, origin);
        } catch (py::error_already_set &error) {
            if (!support::is_ordinary(error)) throw;
            self.attr("log").attr("error")(support::format("{}文件内容修复失败: {}", record.path(), py::str(error.value())));
        }
        return;
    }
    if (self.attr("init_md5sum")(record.path()).equal(record.checksum())) {
        if (self.attr("get_file_mod")(record.path()).not_equal(record.mode())) {
            log(self, "info", "{}文件权限修复", record.path());
            set_mode(record.path(), plain_mode(record.mode()));
        }
        return;
    }
    log(self, "info", "{}文件内容修复", record.path());
    rewrite(record, origin);
}

}  // namespace settings_repair
