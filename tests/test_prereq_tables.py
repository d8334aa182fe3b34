"""Orlitz.prereq_tables: controlled bus names and the path standard."""
import re

import pytest

from Orlitz import prereq_tables as tables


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


def test_path_mapping_rows():
    mapping = tables.path_mapping
    keys = list(mapping)
    assert len(keys) == 89 == len(set(keys))
    assert keys[0] == "/usr/share/applications/" and mapping[keys[0]] == "/opt/system/resource/applications/"
    assert keys[17] == "/usr/share/i8n/"
    assert keys[52] == "/usr/share/dbus-1/system.d/"
    assert keys[53] == "/etc/xdg/autostart/" and mapping[keys[53]] == "/opt/system/conf/xdg/autostart/"
    assert keys[61] == "/etc/udev/" and mapping["/etc/udev/"] == "/opt/system/conf/udev/rules.d/"
    assert keys[62:66] == ["/usr/lib/x86_64-linux-gnu/fernlo-extensions/",
                           "/usr/lib/x86_64-linux-gnu/zelta-control-center/",
                           "/usr/lib/x86_64-linux-gnu/zelta-menu/extensions/",
                           "/usr/lib/x86_64-linux-gnu/zelta-shortcut-plugins/"]
    assert keys[66] == "/usr/lib/systemd/" and keys[71] == "/usr/lib/" and keys[88] == "/usr/share/glib-2.0/schemas/"
    assert mapping["/usr/lib/firmware"] == "/opt/system/lib/firmware/"
    assert [k for k in keys if not k.endswith("/")] == ["/usr/lib/firmware"]
    assert all(v.endswith("/") and v.startswith("/opt/system/") for v in mapping.values())
    assert mapping["/usr/share/ppd/"] == mapping["/opt/share/ppd/"] == "/opt/system/resource/ppd/"
    assert mapping["/usr/share/cups/ppd-updaters/"] == "/opt/system/resource/ppd-updaters/"
    # More specific /usr/lib/ keys stand on both sides of the general one.
    lib = keys.index("/usr/lib/")
    assert keys.index("/usr/lib/systemd/") < lib < keys.index("/usr/lib/cups/filter/")


def test_path_categories():
    categories = tables.path_categories
    assert list(categories) == ["applications", "icons", "themes", "fonts", "config", "libraries", "binaries",
                                "docs", "locale", "dbus", "systemd", "cups", "logs", "temp", "firmware", "other"]
    assert categories["other"] == []
    assert categories["config"][0] == "/etc/" and categories["firmware"] == ["/usr/lib/firmware"]
    assert "/usr/share/i8n/" in categories["locale"]

    def classify(path):
        return next((c for c, prefixes in categories.items() if any(path.startswith(p) for p in prefixes)),
                    "other")

    assert classify("/usr/lib/systemd/system/a.service") == "libraries"
    assert classify("/usr/lib/firmware-extra/x") == "libraries"
    assert classify("/opt/app/bin/x") == "other"


def test_tables_are_shared_objects():
    import importlib
    again = importlib.import_module("Orlitz.prereq_tables")
    assert again.path_mapping is tables.path_mapping
