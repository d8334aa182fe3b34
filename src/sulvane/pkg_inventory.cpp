// Sulvane.pkg_inventory: the packages a run checks, their installed files
// and the names their applications show.
//
// Everything is worked out once, in the constructor: the configured names
// (the class-wide `custom_list`), optionally followed by the packages of
// other vendors' visible applications found through the system's desktop
// entries, then each package's existing regular files from dpkg's file list,
// then each package's display name from its own desktop entries.
#include <optional>
#include <string>
#include <vector>

#include "common/desktop_entries.hpp"
#include "support/classes.hpp"
#include "support/dpkg.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace {

namespace py = pybind11;

void log_error(py::handle self, py::handle text) { self.attr("log").attr("error")(text); }

// The encoding `file` reports for a desktop file, or nothing, after an error
// line, when it cannot tell (an empty file is "binary" to it).
std::optional<std::string> usable_encoding(py::handle self, py::handle path) {
    py::str encoding = desktop::probe_encoding(path);
    std::string name = encoding.cast<std::string>();
    if (!name.empty() && name != "binary") return name;
    log_error(self, support::format("Skipping file {} due to unrecognized encoding: {}", path, encoding));
    return std::nullopt;
}

void get_deb_dict(py::object self) {
    py::object deb_list = self.attr("deb_list");
    if (!support::truthy(deb_list)) return;
    for (py::handle pkg : deb_list) {
        auto not_found = [&] { log_error(self, support::format("软件包: {} 未在系统中找到!", pkg)); };
        // A name that could step out of dpkg's info folder is reported like a
        // package that is not installed and never becomes part of a path.
        if (!support::dpkg::can_be_package_name(pkg)) {
            not_found();
            continue;
        }
        py::str list_path = support::dpkg::file_list_path(pkg);
        py::str text;
        try {
            text = support::read_text(list_path, nullptr, "replace");
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_FileNotFoundError)) {
                not_found();
                continue;
            }
            if (!desktop::is_encoding_problem(e)) throw;
            desktop::log_encoding_skip(self.attr("log"), list_path);
            continue;
        }
        py::list files = support::regular_files(support::splitlines(support::strip(text)));
        self.attr("deb_dict").attr("setdefault")(pkg, files);
    }
}

void get_deb_name(py::object self) {
    py::object deb_name = self.attr("deb_name");
    for (auto item : py::dict(self.attr("deb_dict"))) {
        py::handle pkg = item.first;
        bool have_desktop = false;
        for (py::handle path : item.second) {
            if (!path.attr("startswith")("/usr/share/applications").cast<bool>() ||
                !path.attr("endswith")(".desktop").cast<bool>())
                continue;
            have_desktop = true;
            std::optional<std::string> encoding = usable_encoding(self, path);
            if (!encoding) continue;
            desktop::skipping_encoding_problems(self.attr("log"), path, [&] {
                py::list lines = support::read_lines(path, encoding->c_str(), "replace");
                desktop::scan_display_name(lines, desktop::ValueAfter::FirstEquals,
                                           [&](py::object value) { deb_name[pkg] = value; });
            });
        }
        if (!have_desktop) deb_name[pkg] = pkg;
    }
}

// True when a line after the first hands over to xdg-open: such a launcher
// opens a document or web page rather than an application of its own.
bool opens_through_xdg_open(const py::list &lines) {
    for (size_t i = 1; i < lines.size(); ++i)
        if (support::contains(lines[i], "xdg-open")) return true;
    return false;
}

py::list get_sys_desktop_list(py::object self) {
    py::list desktop_list;
    for (py::handle name : desktop::candidate_names(support::global("desktop_whitelist"), self.attr("log"))) {
        py::str path = desktop::full_path(name);
        std::optional<std::string> encode = usable_encoding(self, path);
        if (!encode) continue;
        desktop::skipping_encoding_problems(self.attr("log"), path, [&] {
            py::str content = support::read_text(path, encode->c_str(), "replace");
            if (desktop::marked_no_display(content)) return;
            if (opens_through_xdg_open(support::splitlines(content))) return;
            desktop_list.append(path);
        });
    }
    return desktop_list;
}

void get_third_app_list(py::object self) {
    for (py::handle path : self.attr("get_sys_desktop_list")()) {
        support::TextCompleted owner = support::dpkg::owner_query(path);
        if (owner.returncode != 0) continue;
        py::str name = support::dpkg::owner_of(owner.out);
        py::object found = self.attr("_third_app_list");
        if (name.equal(py::str("dpkg-query")) || support::contains(found, name)) continue;
        found.attr("append")(name);
    }
}

void init(py::object self, py::object log, py::object third_app_flag) {
    self.attr("log") = log;
    self.attr("_third_app_list") = py::list();
    self.attr("deb_name") = py::dict();
    self.attr("deb_dict") = py::dict();
    self.attr("deb_list") = py::list();
    if (support::truthy(third_app_flag)) {
        self.attr("get_third_app_list")();
        self.attr("deb_list").attr("extend")(self.attr("custom_list"));
        self.attr("deb_list").attr("extend")(self.attr("_third_app_list"));
    } else {
        // The list object itself: later changes to it show through.
        self.attr("deb_list") = self.attr("custom_list");
    }
    self.attr("get_deb_dict")();
    self.attr("get_deb_name")();
}

void define_quend_deb(py::module_ &m) {
    support::ClassBuilder(m, "QuendDeb", py::tuple(), "获取系统内第三方软件包列表")
        .attr("custom_list", py::list())
        .method("__init__", &init, py::arg("self"), py::arg("log"), py::arg("third_app_flag") = true)
        .method("get_deb_dict", &get_deb_dict, py::arg("self"))
        .method("get_deb_name", &get_deb_name, py::arg("self"))
        .method("get_third_app_list", &get_third_app_list, py::arg("self"))
        .method("get_sys_desktop_list", &get_sys_desktop_list, py::arg("self"))
        .build();
}

}  // namespace

QUEND_MODULE(pkg_inventory, "Sulvane.pkg_inventory") {
    m.attr("os") = py::module_::import("os");
    m.attr("subprocess") = py::module_::import("subprocess");
    support::import_names(m, "toolbelt", 1, {"desktop_whitelist", "run_command"});
    define_quend_deb(m);
}
