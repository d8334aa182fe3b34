// Orlitz.prereq_tables: the data of the dependency check.
//
// Three module-level tables, created in this order: the controlled system
// D-Bus names, the path standard's relocation mapping and its path
// categories. Readers walk the two dictionaries in insertion order, so the
// order of the rows is part of the data.
#include "support/module.hpp"

namespace {

namespace py = pybind11;

// Well-known bus names of the distribution's own system services whose use
// by other packages is controlled.
const char *const kControlledBusNames[] = {
    "com.morvik.daemon.Accounts",       "com.morvik.daemon.airplane",       "com.morvik.daemon.appearance",
    "com.morvik.daemon.audio",          "com.morvik.daemon.authenticate",   "com.morvik.daemon.bluetooth",
    "com.morvik.daemon.display",        "com.morvik.daemon.grubconf",       "com.morvik.daemon.InputDevices",
    "com.morvik.daemon.network",        "com.morvik.daemon.passwdconf",     "com.morvik.daemon.power",
    "com.morvik.daemon.soundeffect",    "com.morvik.daemon.systeminfo",     "com.morvik.daemon.timedated",
    "com.morvik.daemon.daemon",         "com.morvik.daemon.fprintd",        "com.morvik.daemon.imageeffect",
    "com.morvik.daemon.apps",           "com.morvik.daemon.gesture",        "com.morvik.session.startmanager",
    "com.morvik.session.notification",  "com.morvik.session.ScreenSaver",   "com.morvik.session.clipboard",
    "com.morvik.session.wallpaper",     "com.morvik.session.launcher",      "com.morvik.session.dock",
    "com.morvik.lastore",               "com.morvik.lastore.Smartmirror",   "com.morvik.defender.hmiscreen",
    "com.morvik.defender.netcheck",     "com.morvik.sync.daemon",           "com.morvik.license.activator",
    "com.morvik.filemanager.daemon",    "com.morvik.appstore.installer",    "com.morvik.system.power.manager",
    "com.morvik.pkg-manager",           "com.morvikos",                     "org.morvik.security.integrity",
    "org.morvik.security.accessctl",    "org.morvik.security.usec.daemon",  "org.morvik.update.manager",
    "org.morvik.update.backup",         "org.morvik.printer.manager",       "org.morvik.scanner.manager",
    "org.morvik.device.control",        "org.morvik.device.usbguard",       "org.morvik.boot.maker",
    "org.morvik.kernel.modules",        "org.morvik.network.firewall",
};

// Folders moved as a whole from one root to another (rows built by rule).
struct FolderRule {
    // The root the rule's folders sit under. Both roots end in a slash, because each row is built
    // by plain string concatenation with no separator added.
    const char *old_root;
    const char *new_root;
    // Folders relative to both roots, with no slash at either end. A folder may hold an inner
    // slash, as "dbus-1/services" does, which gives a row two levels deep. The order of the
    // folders is the order of their rows.
    std::vector<const char *> folders;
};

const FolderRule kShareRule = {
    "/usr/share/", "/opt/system/resource/",
    {"applications", "desktop-directories", "icons", "pixmaps", "backgrounds", "fonts", "color", "doc", "mime",
     "themes", "config/globaltheme", "sounds", "man", "help", "gtk-doc", "zoneinfo", "locale", "i8n",
     "help-langpack", "xgreeters", "xsessions", "wayland-sessions", "thumbnailers", "file", "appdata", "metainfo",
     "terminfo", "templates", "config", "polkit-1", "xml", "upstart", "tabset", "misc", "lintian",
     "language-tools", "info", "GConf", "drirc.d", "doc-base", "dict", "common-licenses", "bug", "aclocal", "sgml",
     "keyrings", "ca-certificates", "fcitx", "dbus-1/services", "dbus-1/system-services", "dbus-1/interfaces",
     "dbus-1/conf", "dbus-1/system.d"}};

const FolderRule kEtcRule = {"/etc/", "/opt/system/conf/",
                             {"xdg/autostart", "dbus-1/system.d", "dbus-1/session.d", "ld.so.conf.d", "sane.d",
                              "X11/xorg.conf.d", "vulkan/icd.d", "OpenCL/vendors"}};

// Plugin folders under the x86_64 library folder. For example, "zelta-menu/extensions" maps
// "/usr/lib/x86_64-linux-gnu/zelta-menu/extensions/" to "/opt/system/lib/zelta-menu/extensions/".
const FolderRule kPluginRule = {
    "/usr/lib/x86_64-linux-gnu/", "/opt/system/lib/",
    {"fernlo-extensions", "zelta-control-center", "zelta-menu/extensions", "zelta-shortcut-plugins"}};

// Rows taken exactly as written, each an old prefix and its new one. They are added after every
// rule row, in the order listed here.
const std::pair<const char *, const char *> kFixedRows[] = {
    {"/usr/lib/systemd/", "/opt/system/lib/systemd/"},
    {"/usr/lib/x86_64-linux-gnu/sane/", "/opt/system/lib/sane/"},
    {"/usr/lib/firmware", "/opt/system/lib/firmware/"},
    {"/usr/bin/", "/opt/system/bin/"},
    {"/usr/include/", "/opt/system/include/"},
    {"/usr/lib/", "/opt/system/lib/shared-libs/"},
    {"/usr/lib/x86_64-linux-gnu/qt5/qml/", "/opt/system/lib/qt5/qml/"},
    {"/usr/src/", "/opt/system/resource/dkms/"},
    {"/usr/lib/modules/", "/opt/system/lib/modules/"},
    {"/usr/share/cups/drv/", "/opt/system/resource/cups/drv/"},
    {"/usr/share/cups/fonts/", "/opt/system/resource/cups/fonts/"},
    {"/usr/share/cups/mime/", "/opt/system/resource/cups/mime/"},
    {"/usr/share/cups/model/", "/opt/system/resource/cups/model/"},
    {"/usr/share/cups/ppd-updaters/", "/opt/system/resource/ppd-updaters/"},
    {"/usr/share/cups/usb/", "/opt/system/resource/cups/usb/"},
    {"/usr/lib/cups/backend/", "/opt/system/lib/cups/backend/"},
    {"/usr/lib/cups/driver/", "/opt/system/lib/cups/driver/"},
    {"/usr/lib/cups/filter/", "/opt/system/lib/cups/filter/"},
    {"/usr/share/ppd/", "/opt/system/resource/ppd/"},
    {"/opt/share/ppd/", "/opt/system/resource/ppd/"},
    {"/var/log/", "/opt/system/log/"},
    {"/tmp/", "/opt/system/tmp/"},
    {"/usr/share/glib-2.0/schemas/", "/opt/system/resource/glib-2.0/schemas/"},
};

// Each category name with the path prefixes that belong to it. "other" has no prefixes, and one
// prefix may lie under another, as "/etc/xdg/" lies under "/etc/".
const std::pair<const char *, std::vector<const char *>> kCategories[] = {
    {"applications", {"/usr/share/applications/"}},
    {"icons", {"/usr/share/icons/", "/usr/share/pixmaps/"}},
    {"themes", {"/usr/share/themes/", "/usr/share/backgrounds/"}},
    {"fonts", {"/usr/share/fonts/"}},
    {"config",
     {"/etc/", "/etc/xdg/", "/etc/dbus-1/", "/etc/X11/", "/etc/vulkan/", "/etc/OpenCL/", "/etc/udev/",
      "/etc/sane.d/", "/etc/ld.so.conf.d/"}},
    {"libraries", {"/usr/lib/", "/usr/lib/x86_64-linux-gnu/"}},
    {"binaries", {"/usr/bin/"}},
    {"docs", {"/usr/share/doc/", "/usr/share/man/", "/usr/share/help/", "/usr/share/gtk-doc/", "/usr/share/info/"}},
    {"locale", {"/usr/share/locale/", "/usr/share/i8n/", "/usr/share/zoneinfo/"}},
    {"dbus", {"/usr/share/dbus-1/"}},
    {"systemd", {"/usr/lib/systemd/"}},
    {"cups", {"/usr/share/cups/", "/usr/lib/cups/"}},
    {"logs", {"/var/log/"}},
    {"temp", {"/tmp/"}},
    {"firmware", {"/usr/lib/firmware"}},
    {"other", {}},
};

// Adds one row per folder. For the share rule, "icons" gives the row "/usr/share/icons/" ->
// "/opt/system/resource/icons/". A key already in the dict keeps its original place and only takes
// the new value, so a repeated folder adds no second row.
void add_rule_rows(py::dict &mapping, const FolderRule &rule) {
    for (const char *folder : rule.folders)
        mapping[py::str(std::string(rule.old_root) + folder + "/")] = py::str(std::string(rule.new_root) + folder + "/");
}

// Published as dbus_list_set, the name dbus_under_control looks up to intersect with the strings
// an ELF file holds. As a set it drops repeated names and keeps no order.
py::set controlled_bus_names() {
    py::set names;
    for (const char *name : kControlledBusNames) names.add(py::str(name));
    return names;
}

// Rows go in this order: the share folders, the /etc folders, the udev row, the plugin folders,
// then the fixed rows. Readers see them in that same order.
py::dict relocation_mapping() {
    py::dict mapping;
    add_rule_rows(mapping, kShareRule);
    // The /etc rule has no "udev" folder, so the row added just below is the only one for
    // "/etc/udev/".
    add_rule_rows(mapping, kEtcRule);
    // udev rules land one level deeper than the /etc rule would put them.
    mapping["/etc/udev/"] = "/opt/system/conf/udev/rules.d/";
    add_rule_rows(mapping, kPluginRule);
    for (const auto &row : kFixedRows) mapping[py::str(row.first)] = py::str(row.second);
    return mapping;
}

// Keeps the order of kCategories. Each value is a fresh list of str built from the prefixes, so
// the "other" category gets an empty list.
py::dict path_categories() {
    py::dict categories;
    for (const auto &category : kCategories) {
        py::list prefixes;
        for (const char *prefix : category.second) prefixes.append(prefix);
        categories[py::str(category.first)] = prefixes;
    }
    return categories;
}

}  // namespace

// Builds the three tables once, when the module is imported, and stores them as attributes of the
// module m.
QUEND_MODULE(prereq_tables, "Orlitz.prereq_tables") {
    m.attr("dbus_list_set") = controlled_bus_names();
    m.attr("path_mapping") = relocation_mapping();
    m.attr("path_categories") = path_categories();
}
