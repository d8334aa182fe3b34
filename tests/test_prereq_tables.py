"""Orlitz.prereq_tables: controlled bus names and the path standard."""
import re

from Orlitz import prereq_tables as tables


# The path standard as the distribution publishes it: folders moved by rule,
# then the rows given one by one.

SHARE_FOLDERS = [
    'applications', 'desktop-directories', 'icons', 'pixmaps', 'backgrounds', 'fonts', 'color', 'doc', 'mime',
    'themes', 'config/globaltheme', 'sounds', 'man', 'help', 'gtk-doc', 'zoneinfo', 'locale', 'i8n',
    'help-langpack', 'xgreeters', 'xsessions', 'wayland-sessions', 'thumbnailers', 'file', 'appdata', 'metainfo',
    'terminfo', 'templates', 'config', 'polkit-1', 'xml', 'upstart', 'tabset', 'misc', 'lintian',
    'language-tools', 'info', 'GConf', 'drirc.d', 'doc-base', 'dict', 'common-licenses', 'bug', 'aclocal', 'sgml',
    'keyrings', 'ca-certificates', 'fcitx', 'dbus-1/services', 'dbus-1/system-services', 'dbus-1/interfaces',
    'dbus-1/conf', 'dbus-1/system.d',
]

ETC_FOLDERS = [
    'xdg/autostart', 'dbus-1/system.d', 'dbus-1/session.d', 'ld.so.conf.d', 'sane.d', 'X11/xorg.conf.d',
    'vulkan/icd.d', 'OpenCL/vendors',
]

PLUGIN_FOLDERS = [
    'fernlo-extensions', 'zelta-control-center', 'zelta-menu/extensions', 'zelta-shortcut-plugins',
]

LISTED_ROWS = [
    ('/usr/lib/systemd/', '/opt/system/lib/systemd/'),
    ('/usr/lib/x86_64-linux-gnu/sane/', '/opt/system/lib/sane/'),
    ('/usr/lib/firmware', '/opt/system/lib/firmware/'),
    ('/usr/bin/', '/opt/system/bin/'),
    ('/usr/include/', '/opt/system/include/'),
    ('/usr/lib/', '/opt/system/lib/shared-libs/'),
    ('/usr/lib/x86_64-linux-gnu/qt5/qml/', '/opt/system/lib/qt5/qml/'),
    ('/usr/src/', '/opt/system/resource/dkms/'),
    ('/usr/lib/modules/', '/opt/system/lib/modules/'),
    ('/usr/share/cups/drv/', '/opt/system/resource/cups/drv/'),
    ('/usr/share/cups/fonts/', '/opt/system/resource/cups/fonts/'),
    ('/usr/share/cups/mime/', '/opt/system/resource/cups/mime/'),
    ('/usr/share/cups/model/', '/opt/system/resource/cups/model/'),
    ('/usr/share/cups/ppd-updaters/', '/opt/system/resource/ppd-updaters/'),
    ('/usr/share/cups/usb/', '/opt/system/resource/cups/usb/'),
    ('/usr/lib/cups/backend/', '/opt/system/lib/cups/backend/'),
    ('/usr/lib/cups/driver/', '/opt/system/lib/cups/driver/'),
    ('/usr/lib/cups/filter/', '/opt/system/lib/cups/filter/'),
    ('/usr/share/ppd/', '/opt/system/resource/ppd/'),
    ('/opt/share/ppd/', '/opt/system/resource/ppd/'),
    ('/var/log/', '/opt/system/log/'),
    ('/tmp/', '/opt/system/tmp/'),
    ('/usr/share/glib-2.0/schemas/', '/opt/system/resource/glib-2.0/schemas/'),
]

PATH_MAPPING = ([(f"/usr/share/{f}/", f"/opt/system/resource/{f}/") for f in SHARE_FOLDERS]
                + [(f"/etc/{f}/", f"/opt/system/conf/{f}/") for f in ETC_FOLDERS]
                + [("/etc/udev/", "/opt/system/conf/udev/rules.d/")]
                + [(f"/usr/lib/x86_64-linux-gnu/{f}/", f"/opt/system/lib/{f}/") for f in PLUGIN_FOLDERS]
                + LISTED_ROWS)

PATH_CATEGORIES = [
    ('applications', ['/usr/share/applications/']),
    ('icons', ['/usr/share/icons/', '/usr/share/pixmaps/']),
    ('themes', ['/usr/share/themes/', '/usr/share/backgrounds/']),
    ('fonts', ['/usr/share/fonts/']),
    ('config', ['/etc/', '/etc/xdg/', '/etc/dbus-1/', '/etc/X11/', '/etc/vulkan/', '/etc/OpenCL/', '/etc/udev/', '/etc/sane.d/', '/etc/ld.so.conf.d/']),
    ('libraries', ['/usr/lib/', '/usr/lib/x86_64-linux-gnu/']),
    ('binaries', ['/usr/bin/']),
    ('docs', ['/usr/share/doc/', '/usr/share/man/', '/usr/share/help/', '/usr/share/gtk-doc/', '/usr/share/info/']),
    ('locale', ['/usr/share/locale/', '/usr/share/i8n/', '/usr/share/zoneinfo/']),
    ('dbus', ['/usr/share/dbus-1/']),
    ('systemd', ['/usr/lib/systemd/']),
    ('cups', ['/usr/share/cups/', '/usr/lib/cups/']),
    ('logs', ['/var/log/']),
    ('temp', ['/tmp/']),
    ('firmware', ['/usr/lib/firmware']),
    ('other', []),
]


def test_controlled_bus_names():
    names = tables.dbus_list_set
    assert isinstance(names, set) and len(names) == 50
    assert sum(n.startswith("com.") for n in names) == 38
    assert sum(n.startswith("org.") for n in names) == 12
    for name in names:
        assert 12 <= len(name) <= 42 and 2 <= len(name.split(".")) <= 5, name
    hyphenated = [n for n in names if "-" in n]
    two_part = [n for n in names if len(n.split(".")) == 2]
    assert len(hyphenated) == 1 and two_part
    # Every other name can be found by a scan for dotted letter runs.
    for name in names - set(hyphenated) - set(two_part):
        assert re.fullmatch(r"[A-Za-z]+(\.[A-Za-z]+){2,}", name), name
    assert 0 < sum(n != n.lower() for n in names) < 10


def test_path_mapping_is_the_published_table_in_order():
    assert list(tables.path_mapping.items()) == PATH_MAPPING
    assert len(PATH_MAPPING) == 89


def test_path_categories_are_the_published_table_in_order():
    assert list(tables.path_categories.items()) == PATH_CATEGORIES

    def classify(path):
        return next((c for c, prefixes in tables.path_categories.items() if any(path.startswith(p) for p in prefixes)),
                    "other")

    assert classify("/usr/lib/systemd/system/a.service") == "libraries"
    assert classify("/usr/lib/firmware-extra/x") == "libraries"
    assert classify("/opt/app/bin/x") == "other"


def test_tables_are_shared_objects():
    import importlib
    again = importlib.import_module("Orlitz.prereq_tables")
    assert again.path_mapping is tables.path_mapping
