// The way into the dependency check: the option callback that classifies
// what the user named, and the collection run over one package.
#include <sys/stat.h>

#include <vector>

#include "package_check.hpp"
#include "prereq_inspect.hpp"
#include "support/commands.hpp"
#include "support/errors.hpp"
#include "support/file_system.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

namespace {

using support::global;

// The work folder is emptied at every run, so its removal is guarded: it
// must resolve inside the save path, and never to the root, /tmp or another
// top-level folder (a save path of "/" makes it /tmp).
void remove_work_folder(const py::object &tmp_path, const py::object &save_path, const py::object &log) {
    if (!support::inside(save_path, tmp_path) || !support::remove_tree(tmp_path)) {
        py::object resolved = global("os").attr("path").attr("realpath")(tmp_path);
        log.attr("error")(support::format("拒绝删除工作目录 {} ({})", tmp_path, resolved));
        support::raise(PyExc_PermissionError,
                       support::format("refusing to remove the work folder {}: it resolves to {}", tmp_path, resolved));
    }
    log.attr("debug")(support::format("已删除工作目录 {}", tmp_path));
}

// The lines of a package tool's output that names files, decoded with the
// file-system encoding.
py::list output_paths(const std::string &out) {
    py::list paths;
    for (py::handle line : support::split(support::from_fs(out), "\n"))
        if (support::truthy(line)) paths.append(line);
    return paths;
}

std::vector<std::string> fs_paths(const py::list &paths) {
    std::vector<std::string> result;
    for (py::handle path : paths) result.push_back(support::to_fs(path));
    return result;
}

// The files of a package and what it holds: its regular files as the check
// names them, and the install path of every file and link.
struct PackageFiles {
    py::list files;
    std::vector<std::string> entries;
};

// The unpacked package's files, without its own DEBIAN/ folder.
PackageFiles unpacked_files(const py::object &tmp_path) {
    const std::string root = support::to_fs(tmp_path);
    std::vector<std::string> found;
    PackageFiles package;
    support::walk_tree(root, [&](const std::string &relative, const struct stat &info) {
        if (S_ISDIR(info.st_mode) || relative.rfind("DEBIAN/", 0) == 0) return;
        package.entries.push_back("/" + relative);
        if (S_ISREG(info.st_mode)) found.push_back(root + relative);
    });
    for (const std::string &path : found) package.files.append(support::from_fs(path));
    return package;
}

// The files an installed package lists, folders included.
PackageFiles installed_files(const py::object &package_name) {
    PackageFiles package;
    package.files = output_paths(run_tool({"dpkg", "-L", "--", support::to_fs(package_name)}).out);
    package.entries = fs_paths(package.files);
    return package;
}

void log_findings(const py::object &log, const py::object &package_name, const py::object &deb_depends,
                  const py::object &missing_depends, const py::object &apt_file_depend) {
    py::object info = log.attr("info");
    auto mapping_lines = [&](const py::object &mapping, const char *when_empty) {
        if (!support::truthy(mapping)) return void(info(when_empty));
        for (auto item : mapping.attr("items")()) {
            // Libraries no package is known to provide stand under None.
            py::object key = item[py::int_(0)].is_none() ? py::str("未找到对应包") : py::object(item[py::int_(0)]);
            info(support::format("{}: {}", key, item[py::int_(1)]));
        }
    };
    info(support::format(" 软件包: {}", support::basename(package_name)));
    info(" control 文件内依赖");
    if (!support::truthy(deb_depends)) info(" 无依赖");
    for (py::handle name : deb_depends) info(support::format(" {}", name));
    info(" 包内文件的一级依赖 ");
    mapping_lines(missing_depends, "已写入control依赖");
    info(" 包内文件的缺失依赖对应包 ");
    mapping_lines(apt_file_depend, "无缺失或已写入control依赖");
}

}  // namespace

py::str dpkg_r_deb_to_path(py::object deb_name, py::object target_dir) {
    // dpkg-deb gives its target folder the package's own mode (0755) and,
    // run by root, keeps owners, set-id bits and device nodes: unpacked in
    // place, the tree would hand every user the package's set-uid programs.
    // It is unpacked into a private folder beside the target instead, made
    // inert there and moved into place reachable by its owner only. The
    // target is therefore missing or an empty folder.
    py::object os = global("os");
    const std::string target = support::without_trailing_slashes(support::to_fs(target_dir));
    const py::str private_folder = support::from_fs(target + ".unpacking");
    const py::str tree = support::from_fs(target + ".unpacking/" + target.substr(target.rfind('/') + 1));
    // Run without a shell; the line shown is the command as it runs.
    console_line(py::str("Run dpkg-deb -R -- ") + support::from_fs(support::shell_quote_shown(deb_name)) +
                 py::str(" ") + support::from_fs(support::shell_quote_shown(tree)));
    // A folder of that name is left by an earlier run that was cut short.
    if (support::truthy(os.attr("path").attr("lexists")(private_folder)) && !support::remove_tree(private_folder))
        support::raise(PyExc_PermissionError, support::format("refusing to remove {}", private_folder));
    os.attr("mkdir")(private_folder, 0700);
    try {
        support::Completed done = run_tool({"dpkg-deb", "-R", "--", support::to_fs(deb_name), support::to_fs(tree)});
        if (done.returncode != 0) {
            const std::string &said = done.err.empty() ? done.out : done.err;
            py::str message = support::strip(support::decode(said, support::locale_encoding().c_str(), "replace"));
            support::raise(PyExc_ValueError, support::format("dpkg-deb could not unpack {}: {}", deb_name, message));
        }
        support::make_inert(support::to_fs(tree));
        os.attr("chmod")(tree, 0700);
        os.attr("rename")(tree, support::from_fs(target));
        os.attr("rmdir")(private_folder);
    } catch (...) {
        try {
            support::remove_tree(private_folder);
        } catch (...) {
            // The failure that ended the unpack is the one to report.
        }
        throw;
    }
    return support::format("{}/DEBIAN/control", target_dir);
}

py::object install_or_deb_func(py::object, py::object, py::object deb) {
    if (!support::truthy(deb)) return py::none();
    py::object os_path = global("os").attr("path");
    if (support::truthy(os_path.attr("isdir")(deb))) return py::make_tuple(2, deb);
    if (support::truthy(deb.attr("endswith")(".deb"))) {
        if (support::truthy(os_path.attr("exists")(deb))) return py::make_tuple(1, deb);
        global("red_print")(support::format("{} 软件包不存在，请检查路径是否正确！", deb));
        return py::int_(-1);
    }
    if (!global("apt").attr("Cache")().attr("get")(deb).is_none()) return py::make_tuple(0, deb);
    global("red_print")(support::format("** {} ** 未在系统中找到", deb));
    global("red_print")(py::str("请输入 .deb 结尾的软件包或已安装的软件包"));
    return py::int_(-1);
}

py::object main_for_collect(py::object package, py::object save_path, py::object log, py::object out_put_flag) {
    py::object os = global("os");
    if (!support::exists(save_path)) os.attr("makedirs")(save_path);
    // Absolute, so the guard and every tool see the same folder whatever the
    // working folder is.
    save_path = os.attr("path").attr("abspath")(save_path);
    py::object tmp_path = support::format("{}/tmp/", save_path);
    // A link there counts even when it leads nowhere (the trailing slash
    // would look through it): it is removed itself.
    if (support::truthy(os.attr("path").attr("lexists")(support::format("{}/tmp", save_path))))
        remove_work_folder(tmp_path, save_path, log);
    // Reachable by its owner only: it holds what a package unpacks.
    os.attr("makedirs")(tmp_path, 0700);
    if (package.equal(py::int_(-1))) return py::none();

    auto [install_or_deb, package_name] = support::unpack_pair(package);
    const bool archive = install_or_deb.equal(py::int_(1));
    py::list groups;
    PackageFiles package_files;
    if (archive) {
        py::object control = global("dpkg_r_deb_to_path")(package_name, tmp_path);
        groups = declared_groups_of_control(control);
        package_files = unpacked_files(tmp_path);
    } else {
        groups = declared_groups_of_package(package_name);
        package_files = installed_files(package_name);
    }
    py::list deb_depends = first_alternatives(groups);
    const py::list &deb_file_list = package_files.files;
    global("systemd_service_depend_check")(deb_file_list);

    std::optional<py::str> providers_unknown;
    py::tuple results;
    if (own_function("get_deb_elf_depend")) {
        // The check knows where the package lies and all it declares.
        const std::string root = archive ? support::without_trailing_slashes(support::to_fs(tmp_path)) : "";
        PackageCheck check(PackageReach(root, package_files.entries, fs_paths(deb_file_list)),
                           declared_names(alternative_names(groups)));
        results = check.collect(deb_depends, deb_file_list);
        providers_unknown = check.providers_unknown();
    } else {
        results = global("get_deb_elf_depend")(deb_depends, deb_file_list);
    }
    if (results.size() != 3) support::raise(PyExc_ValueError, "expected 3 results from get_deb_elf_depend");
    py::object missing_depends = results[0], apt_file_depend = results[2];

    if (support::truthy(out_put_flag)) {
        log_findings(log, package_name, deb_depends, missing_depends, apt_file_depend);
        // The answer is incomplete: an error of the run, said once.
        if (providers_unknown) log.attr("error")(*providers_unknown);
    } else if (providers_unknown) {
        console_line(*providers_unknown);
    }
    return py::make_tuple(deb_depends, missing_depends, apt_file_depend);
}

}  // namespace prereq_inspect
