// PermissionInfo: owner, group and the nine permission bits of the scripts,
// programs and configuration files the other collectors of this run chose,
// for the permission check after the upgrade.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/tables.hpp"
#include "harvest_payload.hpp"
#include "package_files.hpp"
#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace harvest_payload {

namespace {

const mode_t kBits[] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};

// The name the user or group database gives an id, or "unknown" when the
// lookup fails in any way.
template <typename Entry, typename Lookup, typename NameOf>
py::str name_of(Lookup lookup, unsigned id, NameOf name_of_entry) {
    std::vector<char> buffer(4096);
    Entry entry{};
    Entry *found = nullptr;
    int error;
    while ((error = lookup(id, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) buffer.resize(buffer.size() * 2);
    if (error != 0 || !found) return py::str("unknown");
    return support::from_fs(name_of_entry(*found));
}

void collect_info(py::object self) {
    py::object database = self.attr("database");
    py::object rows = database.attr("select_all")(tables::kSelectPermissionFiles);
    for (py::handle row : rows) {
        auto [pkg, path] = support::unpack_pair(row);
        if (!support::exists(path)) {
            self.attr("log").attr("error")(support::format("文件 {} 不存在", path));
            continue;
        }
        std::string fs = support::to_fs(path);
        struct stat info {};
        if (::stat(fs.c_str(), &info) != 0) support::raise_os_error(errno, fs);
        py::list values;
        values.append(pkg);
        values.append(path);
        values.append(name_of<struct passwd>(getpwuid_r, info.st_uid, [](const passwd &p) { return p.pw_name; }));
        values.append(name_of<struct group>(getgrgid_r, info.st_gid, [](const group &g) { return g.gr_name; }));
        for (mode_t bit : kBits) values.append((info.st_mode & bit) ? "YES" : "NO");
        database.attr("insert")(tables::kPermissionBits.insert(), py::tuple(values));
    }
}

}  // namespace

void define_permission_info(py::module_ &m) {
    // No description: the class body holds only the name and the table.
    support::ClassBuilder(m, "PermissionInfo", py::make_tuple(m.attr("BaseDebInfo")))
        .attr("name", py::str("收集可执行文件可执行权限"))
        .attr("table", tables::kPermissionBits.create())
        .init_after_base()
        .method("collect_info", &collect_info, py::arg("self")).build();
}

}  // namespace harvest_payload
