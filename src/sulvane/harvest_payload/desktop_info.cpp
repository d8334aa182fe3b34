// DesktopInfo: the desktop entries the checked packages install, the program
// each entry starts and its icon files, all with checksums, for the desktop
// check after the upgrade. It also tells ElfInfo which program each
// package's entry starts.
//
// An entry's Exec and Icon values are outside input: they reach the look-up
// commands as quoted words and the icon search as a pattern, never as shell
// text, and nothing of an entry is ever run.
#include "harvest_payload.hpp"

#include "common/tables.hpp"
#include "icon_search.hpp"
#include "package_files.hpp"
#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace harvest_payload {

namespace {

using support::truthy;

const char *const kIconFolder = "/usr/share/icons";

// The text after the first "=" of a key line; a line without one keeps the
// value found before.
void take_value(py::handle line, py::object &value) {
    py::list parts = support::split(line, "=", 1);
    if (parts.size() == 2) value = parts[1];
}

py::tuple parse_icon_in_desktop(py::object self, py::object desktop_file) {
    py::object icon = py::str(""), exe = py::str("");
    try {
        for (py::handle line : self.attr("safe_read_lines")(desktop_file)) {
            py::str stripped = support::strip(line);
            if (support::startswith(stripped, "Icon"))
                take_value(line, icon);
            else if (support::startswith(stripped, "Exec"))
                take_value(line, exe);
        }
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        self.attr("log").attr("error")(support::format("parse_icon_in_desktop 失败 {}: {}", desktop_file, error.value()));
    }
    return py::make_tuple(support::strip(icon), support::strip(exe));
}

// The program an Exec value names: a quoted path as it stands, else the
// field that names the program for the usual shapes of the value.
py::object program_word(py::object exe_str) {
    py::list fields = support::split(exe_str);
    if (fields.size() == 2) return fields[0];
    if (fields.size() == 3) {
        for (const char *shell : {"/usr/bin/sh", "sh", "/usr/bin/bash", "bash"})
            if (py::str(fields[0]).equal(py::str(shell))) return fields[1];
        return fields[0];
    }
    return exe_str;
}

// Output of a look-up command without its final line end, which would make
// the stored program a path that never exists.
py::object lookup(py::handle self, const support::ShellLine &line) {
    py::object output = self.attr("run_command")(line.str());
    return output.attr("rstrip")("\n");
}

py::tuple parse_exe_str(py::object self, py::object exe_str) {
    if (support::contains(exe_str, "\"")) {
        Py_ssize_t first = py::cast<Py_ssize_t>(exe_str.attr("index")("\""));
        Py_ssize_t last = py::cast<Py_ssize_t>(exe_str.attr("rindex")("\""));
        py::object exe_path = exe_str[py::slice(first + 1, last, 1)];
        return py::make_tuple(exe_path, self.attr("init_md5sum")(exe_path));
    }
    exe_str = program_word(exe_str);
    if (is_regular_file(exe_str)) return py::make_tuple(exe_str, self.attr("init_md5sum")(exe_str));
    py::object exe_path = lookup(self, support::ShellLine("which").value_words(exe_str));
    if (truthy(exe_path)) return py::make_tuple(exe_path, self.attr("init_md5sum")(exe_path));
    exe_path = lookup(self, support::ShellLine("dpkg -L")
                                .value_words(exe_str)
                                .words("| grep")
                                .value_words(exe_str)
                                .attached("$ |grep -v \"/usr/share\" | grep -v \"/usr/lib\""));
    if (truthy(exe_path)) return py::make_tuple(exe_path, self.attr("init_md5sum")(exe_path));
    return py::make_tuple(py::str(""), py::int_(-1));
}

// Whether each package file begins like an image: reading the first bytes
// of every file is most of the step, so it runs on the workers before the
// walk takes the answers in its order.
std::unordered_map<std::string, bool> image_heads(py::handle self) {
    const std::vector<std::string> files = package_files(self);
    const std::vector<char> images =
        support::map_native<std::string, char>(files, [](const std::string &file) { return sniffs_as_image(file); });
    std::unordered_map<std::string, bool> heads;
    heads.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) heads.emplace(files[i], images[i] != 0);
    return heads;
}

void get_icon(py::object self) {
    py::dict icon_in_deb = self.attr("icon_in_deb");
    for (py::handle pkg : self.attr("deb_dict")) icon_in_deb.attr("setdefault")(pkg, py::list());
    const std::unordered_map<std::string, bool> heads = image_heads(self);
    for_each_readable_file(self, [&](py::handle pkg, py::handle path) {
        const auto head = heads.find(support::to_fs(path));
        bool image = (head != heads.end() ? head->second : sniffs_as_image(support::to_fs(path))) ||
                     support::endswith(path, ".svg") || support::endswith(path, ".ico");
        if (image) icon_in_deb.attr("setdefault")(pkg, py::list()).attr("append")(path);
    });
}

py::object try_find_icon(py::object, py::object icon_name) {
    auto found = find_matching_files(kIconFolder, support::to_fs(py::str(icon_name)));
    if (!found || found->empty()) return py::none();
    py::list paths;
    for (const std::string &path : *found) paths.append(support::from_fs(path));
    return paths;
}

// "path md5" lines of the entry's icon files: the package's own images that
// contain the icon name, else what the system icon search finds.
py::str icon_text(py::handle self, py::handle pkg, py::object icon) {
    py::list lines;
    auto add = [&](py::handle path) {
        lines.append(support::format("{} {}\n", path, self.attr("init_md5sum")(path)));
    };
    if (truthy(icon)) {
        py::str name = support::strip(icon);
        for (py::handle path : self.attr("icon_in_deb").attr("get")(pkg, py::list()))
            if (support::contains(path, name)) add(path);
    }
    if (lines.empty()) {
        py::object found = self.attr("try_find_icon")(icon);
        if (!found.is_none())
            for (py::handle path : found) add(path);
    }
    return support::strip(py::str("").attr("join")(lines));
}

void get_deb_desktop(py::object self) {
    py::object database = self.attr("database");
    py::object exec_map = support::global("ElfInfo").attr("_desktop_exec_map");
    for (py::handle item : self.attr("deb_dict").attr("items")()) {
        auto [pkg, files] = support::unpack_pair(item);
        for (py::handle desktop : files) {
            if (!support::endswith(desktop, ".desktop") || !support::startswith(desktop, "/usr/share/applications"))
                continue;
            py::object desktop_md5 = self.attr("init_md5sum")(desktop);
            auto [icon, exe] = support::unpack_pair(self.attr("parse_icon_in_desktop")(desktop));
            auto [exe_path, exe_md5] = support::unpack_pair(self.attr("parse_exe_str")(exe));
            exec_map[pkg] = truthy(exe_path) ? exe_path : exe;
            py::str icons = icon_text(self, pkg, icon);
            database.attr("insert")(tables::kDesktopInfo.insert(),
                                    py::make_tuple(pkg, desktop, desktop_md5, exe_path, exe_md5, icons));
        }
    }
}

}  // namespace

void define_desktop_info(py::module_ &m) {
    support::collector_class(m, "DesktopInfo", m.attr("BaseDebInfo"), "desktop-icon",
                             "收集升级前应用桌面文件及图标文件信息", tables::kDesktopInfo.create())
        .init_after_base([](py::object self) { self.attr("icon_in_deb") = py::dict(); })
        .method("parse_icon_in_desktop", &parse_icon_in_desktop, py::arg("self"), py::arg("desktop_file"))
        .method("parse_exe_str", &parse_exe_str, py::arg("self"), py::arg("exe_str"))
        .method("get_deb_desktop", &get_deb_desktop, py::arg("self"))
        .method("get_icon", &get_icon, py::arg("self"))
        .method("try_find_icon", &try_find_icon, py::arg("self"), py::arg("icon_name"))
        .method(
            "collect_info",
            [](py::object self) {
                self.attr("get_icon")();
                self.attr("get_deb_desktop")();
            },
            py::arg("self"))
        .build();
}

}  // namespace harvest_payload
