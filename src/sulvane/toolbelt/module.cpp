// Sulvane.toolbelt: what the other modules share besides the database.
//
// Wiring order is the module's namespace order, which importers and the
// driver see: the folder constants, the command and processor helpers, the
// system desktop scan, the preinstalled whitelist, the base runtime
// libraries, then the virtual-runtime classifier with its type table.
#include "common/desktop_entries.hpp"

#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/module.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"
#include "toolbelt.hpp"

namespace {

namespace py = pybind11;

// Desktop files of the distribution's own applications, its desktop
// environment and file manager, and what it ships preinstalled: none of them
// counts as another vendor's application.
const char *const kDesktopWhitelist[] = {
    // system tools and settings
    "morvik-control-center.desktop", "morvik-system-monitor.desktop", "morvik-system-info.desktop",
    "morvik-terminal.desktop", "morvik-log-viewer.desktop", "morvik-disk-utility.desktop",
    "morvik-boot-maker.desktop", "morvik-device-manager.desktop", "morvik-app-store.desktop",
    "morvik-package-installer.desktop", "morvik-update-manager.desktop", "morvik-backup.desktop",
    "morvik-security-center.desktop", "morvik-activator.desktop", "morvik-feedback.desktop",
    "morvik-manual.desktop", "morvik-font-manager.desktop", "morvik-compressor.desktop",
    "morvik-clipboard.desktop", "morvik-input-method-settings.desktop",
    // media and office tools
    "morvik-editor.desktop", "morvik-calculator.desktop", "morvik-image-viewer.desktop",
    "morvik-album.desktop", "morvik-music.desktop", "morvik-movie.desktop", "morvik-camera.desktop",
    "morvik-screenshot.desktop", "morvik-screen-recorder.desktop", "morvik-voice-note.desktop",
    "morvik-document-viewer.desktop", "morvik-reader.desktop", "morvik-draw.desktop",
    "morvik-calendar.desktop", "morvik-mail.desktop", "morvik-contacts.desktop",
    "morvik-office-writer.desktop", "morvik-office-calc.desktop", "morvik-office-impress.desktop",
    "morvik-browser.desktop", "morvik-home-page.desktop",
    // printer, scanner, remote-desktop and network tools
    "morvik-printer-manager.desktop", "morvik-scanner.desktop", "morvik-remote-assistance.desktop",
    "morvik-remote-desktop.desktop", "morvik-network-tools.desktop",
    // small games
    "morvik-mines.desktop", "morvik-solitaire.desktop", "morvik-link-match.desktop",
    // the desktop environment
    "zelta-launcher.desktop", "zelta-dock.desktop", "zelta-panel.desktop", "zelta-control-center.desktop",
    "zelta-menu.desktop", "zelta-shortcut-viewer.desktop", "zelta-wallpaper-settings.desktop",
    "zelta-screensaver.desktop", "zelta-notification-center.desktop", "zelta-session-logout.desktop",
    "zelta-lock.desktop", "zelta-multitasking.desktop", "zelta-show-desktop.desktop",
    // the file manager
    "fernlo.desktop", "fernlo-computer.desktop", "fernlo-home.desktop", "fernlo-trash.desktop",
    "fernlo-search.desktop",
    // preinstalled from the base distribution
    "debian-xterm.desktop", "debian-uxterm.desktop", "vim.desktop", "python3.11.desktop", "htop.desktop",
    "display-im6.q16.desktop", "gparted.desktop", "system-config-printer.desktop", "simple-scan.desktop",
    "nm-connection-editor.desktop", "im-config.desktop", "fcitx.desktop", "fcitx-configtool.desktop",
    "geany.desktop", "emacs.desktop",
};

// The base runtime libraries. "librt.so.1" stands twice: readers count
// positions, so the duplicate is kept.
const char *const kIgnoreLib[] = {"libc.so.6",       "libdl.so.2",      "libm.so.6",
                                  "librt.so.1",      "librt.so.1",      "libpthread.so.0",
                                  "libutil.so.1",    "libstdc++.so.6",  "libgcc_s.so.1"};

template <size_t N>
py::list text_list(const char *const (&items)[N]) {
    py::list list;
    for (const char *item : items) list.append(item);
    return list;
}

py::str run_command(py::handle command) {
    support::Command cmd = support::shell(support::to_fs(command));
    cmd.inherit_stdin = true;
    return support::run_text(cmd).out;
}

py::str get_package_version(py::handle package_name) {
    py::str line = support::dpkg::field_line("Version", py::str(package_name)).str();
    return support::strip(support::global("run_command")(line));
}

py::str get_cpu_info(py::handle field) {
    for (py::handle line : support::read_lines(support::global("cpu_info_path"))) {
        if (!line.attr("startswith")(field).cast<bool>()) continue;
        py::list pieces = support::split(line, ":");
        return support::strip(pieces[pieces.size() - 1]);
    }
    return py::str("");
}

py::tuple get_desktop_in_sys(py::handle log) {
    py::list deb_list;
    py::dict deb_name;
    for (py::handle name : desktop::candidate_names(support::global("desktop_whitelist"), log)) {
        py::str path = desktop::full_path(name);
        py::str encode = desktop::probe_encoding(path);
        if (encode.cast<std::string>().empty() || encode.equal(py::str("binary"))) encode = py::str("utf-8");
        // One badly encoded third-party file must not end the inventory.
        desktop::skipping_encoding_problems(log, path, [&] {
            py::str content = support::read_text(path, encode.cast<std::string>().c_str());
            if (desktop::marked_no_display(content)) {
                log.attr("info")(support::format("==========discard NoDisplay desktop:{}", name));
                return;
            }
            support::TextCompleted owner = support::dpkg::owner_query(path);
            if (owner.returncode != 0) return;
            py::str deb = support::dpkg::owner_of(owner.out);
            if (deb.equal(py::str("dpkg-query")) || deb_list.contains(deb)) return;
            deb_list.append(deb);
            desktop::scan_display_name(support::read_lines(path, encode.cast<std::string>().c_str()),
                                       desktop::ValueAfter::LastEquals,
                                       [&](py::object value) { deb_name[deb] = value; });
        });
    }
    return py::make_tuple(deb_list, deb_name);
}

}  // namespace

QUEND_MODULE(toolbelt, "Sulvane.toolbelt") {
    py::object os_path = py::module_::import("os").attr("path");
    py::object home = os_path.attr("expanduser")("~");
    m.attr("user_home_dir") = home;
    m.attr("result_path") = os_path.attr("join")(home, ".quend", "Sulvane");
    m.attr("opt_path") = "/opt/quend/Sulvane";
    m.attr("status_file_path") = "/var/lib/dpkg/status";
    m.attr("cpu_info_path") = "/proc/cpuinfo";

    m.def("get_cpu_info", &get_cpu_info, py::arg("field"));
    m.def("get_cpu_model_name", [] { return support::global("get_cpu_info")("model name"); });
    m.def("run_command", &run_command, py::arg("command"));
    m.def("get_package_version", &get_package_version, py::arg("package_name"));
    m.def("get_desktop_in_sys", &get_desktop_in_sys, py::arg("log"));

    m.attr("desktop_whitelist") = text_list(kDesktopWhitelist);
    m.attr("ignore_lib") = text_list(kIgnoreLib);
    toolbelt::define_virtual_app_classifier(m);
}
