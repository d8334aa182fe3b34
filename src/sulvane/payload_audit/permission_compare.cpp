// PermissionCompare: the recorded owner, group and permission bits of the
// packages' scripts, programs and configuration files against the files.
#include <sys/stat.h>

#include "common/tables.hpp"
#include "payload_audit.hpp"
#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/text.hpp"

namespace payload_audit {

namespace {

// The nine bits in column order, with the text that reports a change.
struct Bit {
    // Tested against st_mode: a set bit reads "YES", a clear one "NO".
    mode_t mask;
    const char *change;
};
// The order must follow the row's bit columns: compare_row pairs kBits[i] with row column 4+i,
// after package, file, owner and group.
const Bit kBits[] = {
    {S_IRUSR, "所有者读权限从 {0} 变为 {1}"}, {S_IWUSR, "所有者写权限从 {0} 变为 {1}"},
    {S_IXUSR, "所有者执行权限从 {0} 变为 {1}"}, {S_IRGRP, "组读权限从 {0} 变为 {1}"},
    {S_IWGRP, "组写权限从 {0} 变为 {1}"}, {S_IXGRP, "组执行权限从 {0} 变为 {1}"},
    {S_IROTH, "其他用户读权限从 {0} 变为 {1}"}, {S_IWOTH, "其他用户写权限从 {0} 变为 {1}"},
    {S_IXOTH, "其他用户执行权限从 {0} 变为 {1}"},
};

// pwd.getpwuid(id).pw_name or grp.getgrgid(id).gr_name; "unknown" for an id
// without an entry, as the collector recorded it.
py::object account_name(const char *module, const char *lookup, const char *field, unsigned id) {
    try {
        return support::global(module).attr(lookup)(id).attr(field);
    } catch (py::error_already_set &error) {
        // Only errors that support::is_ordinary accepts become "unknown"; any other error is
        // raised again.
        if (!support::is_ordinary(error)) throw;
        return py::str("unknown");
    }
}

struct stat stat_of(py::handle file) {
    std::string path = support::to_fs(file);
    struct stat info {};
    // A failed stat becomes a Python OS error that is not caught here, so it leaves is_XRW and
    // ends the whole check at that file.
    if (::stat(path.c_str(), &info) != 0) support::raise_os_error(errno, path);
    return info;
}

void compare_row(py::handle self, py::handle row) {
    py::object deb = row[py::int_(0)], file = row[py::int_(1)];
    // A missing file gets its own finding and an error line, and no permission comparison.
    if (!exists(file)) {
        append_finding(self, deb, py::str("脚本文件丢失"), file);
        self.attr("log").attr("error")(support::format("脚本文件丢失: {0}", file));
        return;
    }
    struct stat info = stat_of(file);
    // Eleven values in row order from column 2: owner name, group name, then one YES or NO per
    // bit. For example, mode 0754 gives YES YES YES, YES NO YES, YES NO NO.
    py::object current[11] = {account_name("pwd", "getpwuid", "pw_name", info.st_uid),
                              account_name("grp", "getgrgid", "gr_name", info.st_gid)};
    const char *changes_text[11] = {"所有者从 {0} 变为 {1}", "组从 {0} 变为 {1}"};
    for (int i = 0; i < 9; ++i) {
        current[2 + i] = py::str((info.st_mode & kBits[i].mask) ? "YES" : "NO");
        changes_text[2 + i] = kBits[i].change;
    }
    py::list changes;
    // The comparison is between Python objects, so a stored value matches only when it equals the
    // current text exactly; each mismatch adds one "from stored to current" text.
    for (int i = 0; i < 11; ++i) {
        py::object stored = row[py::int_(2 + i)];
        if (stored.not_equal(current[i])) changes.append(support::format(changes_text[i], stored, current[i]));
    }
    // All the changes of one file are joined with commas into a single finding, and a file with
    // none adds nothing.
    if (changes.size() > 0)
        append_finding(self, deb, py::str("文件权限变更"), support::format("{0}: {1}", file, py::str(", ").attr("join")(changes)));
}

// Runs compare_row on every recorded permission row in turn.
py::object is_XRW(py::object self) {
    for (py::handle row : select_all(self, tables::kSelectPermissionBits)) compare_row(self, row);
    return py::none();
}

}  // namespace

void define_permission_compare(py::module_ &m) {
    support::ClassBuilder cls = audit_class(m, "PermissionCompare", "permission", "文件权限检测");
    cls.method("is_XRW", &is_XRW, py::arg("self"));
    guarded_compare_info(cls, "is_XRW");
    cls.build();
}

}  // namespace payload_audit
