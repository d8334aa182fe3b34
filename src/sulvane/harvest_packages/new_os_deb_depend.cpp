// NewOsDebDepend: builds a private APT index of the target release, then
// records each checked package's dependencies, first-level libraries and
// their symbols for the symbol comparison, which reads the four tables back
// and downloads from the same index.
//
// Class body order: the driver-set attributes, the cache folders fixed at
// import, the four table texts, then the methods in declaration order.
#include "harvest_packages.hpp"

#include <unistd.h>

#include "common/release_index.hpp"
#include "common/tables.hpp"
#include "common/target_release.hpp"
#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace harvest_packages {

namespace {

using support::global;
using support::truthy;

// A folder emptied of an earlier run's content, or created with its parents.
// Returns whether it existed. A cache setting that names "/", /tmp or a
// top-level folder is refused rather than emptied.
bool recreate_folder(py::handle path) {
    py::object os = global("os");
    bool existed = truthy(os.attr("path").attr("exists")(path));
    if (existed && !support::remove_tree(path))
        support::raise(PyExc_ValueError, "refusing to empty " + support::repr(path));
    os.attr("makedirs")(path);
    return existed;
}

// Whether the source list names at least one source: a missing, unreadable
// or empty list (comments and blank lines only) would give an update that
// "succeeds" with no target packages at all.
bool names_a_source(py::handle source_list_path) {
    try {
        for (py::handle line : support::read_lines(source_list_path, "utf-8", "replace")) {
            py::str text = support::strip(line);
            if (py::len(text) && !support::startswith(text, "#")) return true;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    return false;
}

// ---- frame: constructor, entry, tables, private index ------------------------

void init(const support::ClassRef &cls, py::object self, py::args args, py::kwargs kwargs) {
    support::super(cls, self).attr("__init__")(*args, **kwargs);
    self.attr("deb_depend") = py::dict();
    target_release::set_private_index(self);
}

bool has_no_target(py::handle self) { return py::str("").equal(self.attr("target_source")); }

py::object run(py::object self) {
    if (has_no_target(self)) return py::none();
    self.attr("create_table")();
    self.attr("collect_info")();
    self.attr("database").attr("commit")();
    return py::none();
}

py::object create_table(py::object self) {
    py::object create = self.attr("database").attr("create_table");
    for (const char *name : {"table", "table_sym", "table_require", "table_depend"}) create(self.attr(name));
    return py::none();
}

py::object collect_info(py::object self) {
    if (has_no_target(self)) return py::none();
    if (truthy(self.attr("apt_init")())) self.attr("get_deb_elf_depend")();
    return py::none();
}

py::object apt_init(py::object self) {
    py::object apt_cache = self.attr("apt_cache");
    if (recreate_folder(apt_cache))
        self.attr("log").attr("info")("原先有缓存目录，删除apt缓存目录，重新创建apt缓存目录成功");
    else
        self.attr("log").attr("info")("原先没有缓存目录，创建apt缓存目录成功");
    target_release::prepare_private_index(apt_cache);
    return self.attr("apt_update")();
}

// APT's own account of a failed update, for the log and the person running
// the check: its error output, else what it printed.
py::str apt_message(const support::Completed &done) {
    py::str message = support::strip(support::decode(done.err.empty() ? done.out : done.err, "utf-8", "replace"));
    return py::len(message) ? message : py::str(support::format("apt exited with status {}", done.returncode));
}

// Root needs no sudo; otherwise sudo reads the password from its standard
// input, so it never appears on a command line or in a log.
py::object apt_update(py::object self) {
    if (!names_a_source(self.attr("source_list_path"))) {
        self.attr("log").attr("error")(support::format("{} 中没有可用的软件源", self.attr("source_list_path")));
        self.attr("log").attr("error")("更新软件源失败，请检查源地址是否正确, 跳过该项检查");
        return py::bool_(false);
    }
    const bool root = ::geteuid() == 0;
    support::Command command = support::shell(std::string(root ? "" : "sudo -S ") + "apt " +
                                              support::to_fs(self.attr("apt_conf")) + " update");
    if (!root) command.input = support::to_fs(self.attr("password")) + "\n";
    support::Completed done = support::run(command);
    py::object failure;
    if (done.returncode != 0)
        failure = apt_message(done);
    else if (!target_release::lists_native_packages(self))
        // APT calls it a success, and every check would find the release empty.
        failure = support::format("{} 中没有本机架构（{}）的软件包", self.attr("source_list_path"),
                                  py::str(target_release::native_architecture()));
    if (failure) {
        self.attr("log").attr("error")(failure);
        self.attr("log").attr("error")("更新软件源失败，请检查源地址是否正确, 跳过该项检查");
        return py::bool_(false);
    }
    self.attr("log").attr("info")("软件源配置成功");
    return py::bool_(true);
}

py::object deb_cache_init(py::object self) {
    recreate_folder(self.attr("deb_cache"));
    return py::none();
}

// The backup name carries the list's base name: a `.list` target is a path,
// whose folders would otherwise become folders of the new name.
py::object apt_quit(py::object self) {
    py::object now = global("time").attr("strftime")("%y%m%d-%H%M");
    py::object apt_cache = self.attr("apt_cache");
    py::object source = support::basename(self.attr("target_source"));
    global("os").attr("rename")(apt_cache, support::format("{}-{}-{}", apt_cache, source, now));
    return py::none();
}

py::object new_os_deb_version(py::object self, py::object deb) {
    py::str command = target_release::madison_command(self, deb);
    self.attr("log").attr("debug")(py::str("Run ") + command);
    return target_release::listed_version(command);
}

// For the driver, which hands the target-release checks only the packages
// that stay as they are: their files are the ones left after the upgrade.
py::object new_os_deb_successors(py::object self, py::object debs) {
    return target_release::successors(target_release::ReleaseIndex(self), debs);
}

// ---- dependency and first-level library recording ------------------------------

py::object get_deb_depend(py::object, py::object deb) { return target_release::declared_depends(deb); }

py::object dpkg_S_file(py::object, py::object so_name, py::object deb_depends_name) {
    return support::dpkg::library_owner(so_name, deb_depends_name);
}

// Every package that links a library gets its owner as a dependency of its
// own, so each is judged on its own; the owner of each library is asked for
// once per run.
py::object get_deb_elf_depend(py::object self) {
    self.attr("deb_cache_init")();
    py::object database = self.attr("database");
    py::object insert = database.attr("insert");
    py::dict owners, sym_elf, deb_depends_dict;
    py::list no_names;
    py::str empty("");

    for (auto item : self.attr("deb_dict").attr("items")()) {
        py::object deb = item[py::int_(0)], deb_file_list = item[py::int_(1)];
        self.attr("log").attr("info")(support::format("正在获取{}的依赖", deb));
        py::object depends = self.attr("get_deb_depend")(deb);
        deb_depends_dict[deb] = depends;
        py::list deb_depends_only_name, deb_file_name_list;
        for (py::handle group : depends) deb_depends_only_name.append(group[py::int_(0)][py::int_(0)]);
        for (py::handle file : deb_file_list) deb_file_name_list.append(support::basename(file));
        py::set seen_here;

        for (py::handle file : deb_file_list) {
            py::object file_type = self.attr("parse_file_type")(file);
            if (!py::str("lib").equal(file_type) && !py::str("exe").equal(file_type)) continue;
            insert(tables::kNewOsRequireInfo.insert(),
                   py::make_tuple(deb, file, self.attr("get_nm_require_res")(file)));
            py::object file_depend_so = self.attr("get_elf_depends")(file, deb_file_name_list);
            if (!truthy(file_depend_so)) continue;
            for (py::handle so : file_depend_so) {
                if (seen_here.contains(so)) continue;
                seen_here.add(so);
                if (!owners.contains(so)) owners[so] = self.attr("dpkg_S_file")(so, no_names);
                py::object owner = owners[so];
                if (truthy(owner) && !support::contains(deb_depends_only_name, owner)) {
                    py::list owner_group;
                    owner_group.append(py::make_tuple(owner, empty, empty));
                    deb_depends_dict[deb].attr("append")(owner_group);
                }
            }
            for (py::handle so : file_depend_so) {
                if (!sym_elf.contains(so)) sym_elf[so] = self.attr("get_nm_provide_res")(so);
                insert(tables::kNewOsInfo.insert(), py::make_tuple(deb, file, so, self.attr("get_so_name")(so), empty));
            }
        }
    }
    for (auto item : sym_elf)
        insert(tables::kNewOsSymInfo.insert(), py::make_tuple(item.first, support::basename(item.first),
                                                              self.attr("get_so_name")(item.first), item.second));
    self.attr("save_deb_depends_to_db")(deb_depends_dict);
    return py::none();
}

py::object save_deb_depends_to_db(py::object self, py::object deb_depends_dict) {
    py::object insert = self.attr("database").attr("insert");
    for (auto item : deb_depends_dict.attr("items")()) {
        py::object deb = item[py::int_(0)];
        for (py::handle group : item[py::int_(1)])
            for (py::handle alternative : group) {
                py::tuple values = support::unpack(alternative, 3);
                insert(tables::kNewOsDependInfo.insert(), py::make_tuple(deb, values[0], values[1], values[2]));
            }
    }
    return py::none();
}

// ---- target package download ----------------------------------------------------

// Each dependency's outcome is recorded, the table made with the first
// record; a failed download records nothing.
py::object download_deb_depends(py::object self, py::object deb_depends_dict) {
    bool outcome_table_ready = false;
    auto record = [&](py::handle deb, py::handle name, int state) {
        py::object database = self.attr("database");
        if (!outcome_table_ready) database.attr("create_table")(tables::kNewOsDownloadInfo.create_if_missing());
        outcome_table_ready = true;
        database.attr("insert")(tables::kNewOsDownloadInfo.insert(), py::make_tuple(deb, name, state, state));
    };
    target_release::DownloadReport report;
    report.missing = [&](py::handle deb, py::handle dependency, py::handle) { record(deb, dependency, 0); };
    report.failure_line = [](py::handle, py::handle) { return py::str("下载安装包失败:"); };
    report.downloaded = [&](py::handle deb, py::handle name) { record(deb, name, 1); };
    target_release::download_dependencies(self, deb_depends_dict, report);
    return py::none();
}

}  // namespace

void define_new_os_deb_depend(py::module_ &m, py::object base) {
    support::ClassBuilder cls(m, "NewOsDebDepend", py::make_tuple(base));
    cls.attr("target_source", py::str(""));
    cls.attr("password", py::str(""));
    target_release::define_cache_folders(cls, m.attr("result_path"));
    cls.attr("table", tables::kNewOsInfo.create());
    cls.attr("table_sym", tables::kNewOsSymInfo.create());
    cls.attr("table_require", tables::kNewOsRequireInfo.create());
    cls.attr("table_depend", tables::kNewOsDependInfo.create());

    const support::ClassRef self_class = cls.self_class();
    cls.method(
        "__init__",
        [self_class](py::object self, py::args args, py::kwargs kwargs) { init(self_class, self, args, kwargs); },
        py::arg("self"));
    cls.method("run", &run, py::arg("self"));
    cls.method("create_table", &create_table, py::arg("self"));
    cls.method("collect_info", &collect_info, py::arg("self"));
    cls.method("get_deb_elf_depend", &get_deb_elf_depend, py::arg("self"),
               py::doc("获取需要检测的deb包的Depends依赖，及包内elf文件的一级依赖且该依赖不在软件包内。"));
    cls.method("save_deb_depends_to_db", &save_deb_depends_to_db, py::arg("self"), py::arg("deb_depends_dict"));
    cls.method("download_deb_depends", &download_deb_depends, py::arg("self"), py::arg("deb_depends_dict"));
    cls.method("deb_cache_init", &deb_cache_init, py::arg("self"));
    cls.method(
        "clean_current_path", [](py::object self) { target_release::clean_current_path(self); }, py::arg("self"));
    cls.method(
        "unzip_deb", [](py::object self) { target_release::unzip_deb(self); }, py::arg("self"),
        py::doc("解压deb包"));
    cls.method("apt_quit", &apt_quit, py::arg("self"));
    cls.method("apt_init", &apt_init, py::arg("self"));
    cls.method("apt_update", &apt_update, py::arg("self"));
    cls.method("new_os_deb_version", &new_os_deb_version, py::arg("self"), py::arg("deb"));
    cls.method("get_deb_depend", &get_deb_depend, py::arg("self"), py::arg("deb"));
    cls.method("dpkg_S_file", &dpkg_S_file, py::arg("self"), py::arg("so_name"), py::arg("deb_depends_name"));
    cls.method(
        "target_os_deb_version",
        [](py::object self, py::object deb) { return target_release::target_os_deb_version(self, deb); },
        py::arg("self"), py::arg("deb"));
    // For the driver, after the methods the class has always had.
    cls.method("new_os_deb_successors", &new_os_deb_successors, py::arg("self"), py::arg("debs"),
               py::doc("Each installed package -> the target release's package that replaces it in the upgrade "
                       "(a newer version of its name, or one that replaces and provides it); \"\" where it stays."));
    cls.build();
}

}  // namespace harvest_packages
