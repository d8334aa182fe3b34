"""Sulvane.pkg_inventory: packages to check, their files, display names and
other vendors' desktop applications, on this machine's packages and on
faked dpkg databases and desktop folders."""
import glob
import os

import pytest

from helpers import RecordingLog, Untruthful, desktop_entry, fake_dpkg_admin, lay_out, run_json

from Sulvane import pkg_inventory
QuendDeb = pkg_inventory.QuendDeb
A = "/usr/share/applications/"
# us-ascii to the `file` probe (it reads the first megabyte only), then bytes that are not
BIG = b"[Desktop Entry]\n" + b"#" * 1_100_000 + b"\nName=Big\xff\n"


@pytest.fixture
def custom_list():
    saved = QuendDeb.custom_list
    yield QuendDeb.custom_list
    QuendDeb.custom_list = saved
    saved.clear()


def regular_files(package):
    with open(f"/var/lib/dpkg/info/{package}.list") as f:
        return [p for p in f.read().strip().splitlines() if os.path.isfile(p)]


def test_module_and_class_shape():
    assert [n for n in vars(pkg_inventory) if not n.startswith("__")] == [
        "os", "subprocess", "desktop_whitelist", "run_command", "QuendDeb"]
    assert QuendDeb.__doc__ == "获取系统内第三方软件包列表" and QuendDeb.custom_list == []
    assert [n for n in vars(QuendDeb) if not n.startswith("__") or n == "__init__"] == [
        "custom_list", "__init__", "get_deb_dict", "get_deb_name", "get_third_app_list", "get_sys_desktop_list"]


def test_inventory_of_this_machines_packages(custom_list):
    custom_list.extend(["dpkg", "no-such-package-quend", "../../../../etc/passwd", ".hidden", "bad\ud800name",
                        "dpkg"])
    log = RecordingLog()
    inv = QuendDeb(log, third_app_flag=False)
    assert inv.deb_list is QuendDeb.custom_list
    assert list(inv.deb_dict) == ["dpkg"] and inv.deb_dict["dpkg"] == regular_files("dpkg")
    assert "/usr/bin/dpkg" in inv.deb_dict["dpkg"] and "/." not in inv.deb_dict["dpkg"]
    assert inv.deb_name == {"dpkg": "dpkg"}                 # no desktop file: its own name
    # names that cannot be packages are reported as not found, never read as paths
    assert log.lines == [("error", f"软件包: {name} 未在系统中找到!")
                         for name in ["no-such-package-quend", "../../../../etc/passwd", ".hidden"]] + [
        # a name no file name can hold is an encoding problem of its list file
        ("error", "Skipping file /var/lib/dpkg/info/bad\ud800name.list due to encoding issues")]
    # the object's list stays the class list object
    QuendDeb.custom_list.append("later")
    assert inv.deb_list[-1] == "later"


def test_multiarch_list_files_need_the_architecture(custom_list):
    lists = sorted(glob.glob("/var/lib/dpkg/info/*:*.list"))
    if not lists:
        pytest.skip("no package here keeps an architecture-qualified file list")
    qualified = os.path.basename(lists[0])[:-len(".list")]
    bare = qualified.split(":")[0]
    custom_list.extend([bare, qualified])
    log = RecordingLog()
    inv = QuendDeb(log, False)
    assert list(inv.deb_dict) == [qualified] and inv.deb_dict[qualified] == regular_files(qualified)
    assert log.lines == [("error", f"软件包: {bare} 未在系统中找到!")]


def test_empty_list_and_false_flag_do_nothing(custom_list):
    log = RecordingLog()
    inv = QuendDeb(log, third_app_flag=0)
    assert inv.deb_list is QuendDeb.custom_list and inv.deb_dict == {} and inv.deb_name == {}
    assert inv._third_app_list == [] and log.lines == []
    with pytest.raises(ValueError, match="no truth value"):
        QuendDeb(log, third_app_flag=Untruthful())


def test_subclass_shadows_custom_list():
    class Mine(QuendDeb):
        custom_list = ["dpkg"]

    inv = Mine(RecordingLog(), False)
    assert inv.deb_list == ["dpkg"] and QuendDeb.custom_list == []


INVENTORY = """
import json, os
from helpers import RecordingLog
from Sulvane.pkg_inventory import QuendDeb
log = RecordingLog()
QuendDeb.custom_list = CUSTOM
inv = QuendDeb(log, FLAG)
listing = os.listdir("/usr/share/applications")
third_first = list(inv._third_app_list)
construct_log = list(log.lines)
inv.get_third_app_list()
print(json.dumps({"deb_list": inv.deb_list, "same_object": inv.deb_list is QuendDeb.custom_list,
                  "deb_dict": inv.deb_dict, "deb_name": inv.deb_name, "third": third_first,
                  "third_again": inv._third_app_list, "candidates": inv.get_sys_desktop_list(),
                  "log": log.lines, "construct_log": construct_log,
                  "listing": listing}))
"""


def inventory(tmp_path, desktops, packages, custom, flag):
    apps = tmp_path / "applications"
    lay_out(apps, desktops)
    admin = fake_dpkg_admin(tmp_path, packages)
    snippet = INVENTORY.replace("CUSTOM", repr(custom)).replace("FLAG", repr(flag))
    return run_json(snippet, binds={"/usr/share/applications": apps, "/var/lib/dpkg": admin})


def test_file_lists_keep_existing_regular_files(tmp_path):
    root = tmp_path / "root"
    (root / "dir").mkdir(parents=True)
    (root / "file").write_text("x")
    (root / "trail ").write_text("x")
    (root / "plain").write_text("x")
    (root / "link-file").symlink_to(root / "file")
    (root / "link-dir").symlink_to(root / "dir")
    (root / "dangling").symlink_to(root / "gone")
    r = str(root)
    lines = ["/.", r, f"{r}/dir", f"{r}/file", f"{r}/link-file", f"{r}/link-dir", f"{r}/gone", f"{r}/dangling",
             f"{r}/trail ", f"{r}/plain ", f"{r}/file", f"{r}/plain "]
    out = inventory(tmp_path, {}, {"alpha": lines, "empty": [], "nolist": None},
                    ["alpha", "empty", "nolist", "alpha"], False)
    assert out["deb_dict"] == {"alpha": [f"{r}/file", f"{r}/link-file", f"{r}/trail ", f"{r}/file",
                                         f"{r}/plain"],  # the last line's blank goes with the strip
                               "empty": []}
    assert out["deb_name"] == {"alpha": "alpha", "empty": "empty"}
    assert out["construct_log"] == [["error", "软件包: nolist 未在系统中找到!"]]


def test_display_names(tmp_path):
    desktops = {
        "zhfirst.desktop": desktop_entry("Name[zh_CN]=中文\nName=Plain\n"),
        "plainzh.desktop": desktop_entry("Name=Plain\nName[zh_CN]= 中文 \n"),
        "action.desktop": desktop_entry("Name=Main\n", "[Desktop Action new]\nName[zh_CN]=动作\n"),
        "actionfirst.desktop": "[Desktop Action new]\nName=Act\n",
        "other-group.desktop": desktop_entry("", "[Other Group]\nName=FromOther\n"),
        "emptyzh.desktop": desktop_entry("Name=P\nName[zh_CN]=\n"),
        "equals.desktop": desktop_entry("Name= a=b \n"),
        "two-a.desktop": desktop_entry("Name[zh_CN]=甲\n"), "two-b.desktop": desktop_entry("Name=Second\n"),
        "keep-a.desktop": desktop_entry("Name[zh_CN]=甲\n"), "keep-b.desktop": desktop_entry("Comment=none\n"),
        "empty.desktop": "",
        "unknown.desktop": b"[Desktop Entry]\nName=A\x85\x90\x81b\n",
        "barekey.desktop": desktop_entry("Name=Good\nName\nName[zh_CN]=Never\n"),
        "indented.desktop": desktop_entry("  Name=Indented\n"),
        "big.desktop": BIG,
        "readme.txt": "Name=Text\n",
    }
    (tmp_path / "applications" / "sub").mkdir(parents=True)
    (tmp_path / "applications" / "sub" / "s.desktop").write_text(desktop_entry("Name=Sub\n"))
    one = {name.split(".")[0]: [A + name] for name in desktops if name[:4] not in ("two-", "keep")}
    packages = dict(one, two=[A + "two-a.desktop", A + "two-b.desktop"],
                    keep=[A + "keep-a.desktop", A + "keep-b.desktop"], sub=[A + "sub/s.desktop"],
                    readme=[A + "readme.txt"], nodesk=[])
    out = inventory(tmp_path, desktops, packages, list(packages), False)
    assert out["deb_name"] == {
        "zhfirst": "中文", "plainzh": "中文", "action": "Main", "other-group": "FromOther", "emptyzh": "",
        "equals": "a=b", "barekey": "Good", "big": "Big\ufffd", "readme": "readme", "two": "Second",
        "keep": "甲", "sub": "Sub", "nodesk": "nodesk"}
    assert sorted(out["construct_log"]) == [
        ["error", f"Skipping file {A}barekey.desktop due to encoding issues"],
        ["error", f"Skipping file {A}empty.desktop due to unrecognized encoding: binary"],
        ["error", f"Skipping file {A}unknown.desktop due to encoding issues"]]


def test_other_vendors_applications(tmp_path):
    desktops = {
        "third.desktop": desktop_entry("Name=Third\n"),
        "third-two.desktop": desktop_entry("Name=Third too\n"),
        "xdg.desktop": "[Desktop Entry]\nName=Web\nExec=xdg-open https://example.invalid\n",
        "xdgfirst.desktop": "# xdg-open stays unseen on the first line\n[Desktop Entry]\nName=F\n",
        "hidden.desktop": desktop_entry("Name=H\n", "NoDisplay=true\n"),
        "hiddenkey.desktop": desktop_entry("Name=K\n", "Hidden=true\n"),     # only NoDisplay counts
        ".dotted.desktop": desktop_entry("Name=D\n"),                         # dot files are listed too
        "empty.desktop": "",
        "unknown.desktop": b"[Desktop Entry]\nName=A\x85\x90\x81b\n",
        "big.desktop": BIG,
        "orphan.desktop": desktop_entry("Name=O\n"),
        "vim.desktop": desktop_entry("Name=Listed\n"),
        "selfowned.desktop": desktop_entry("Name=S\n"),
        "notes.txt": desktop_entry("Name=N\n"),
    }
    owner = {"third.desktop": "thirdapp", "third-two.desktop": "thirdapp", "xdg.desktop": "web",
             "xdgfirst.desktop": "firstline", "hidden.desktop": "hidden", "empty.desktop": "empty",
             "unknown.desktop": "unknown", "big.desktop": "big", "vim.desktop": "vim",
             "selfowned.desktop": "dpkg-query", "notes.txt": "notes", "hiddenkey.desktop": "hiddenkey",
             ".dotted.desktop": "dotted"}
    packages = {}
    for name, pkg in owner.items():
        packages.setdefault(pkg, []).append(A + name)
    out = inventory(tmp_path, desktops, packages, ["configured", "thirdapp"], True)
    order = [n for n in out["listing"] if n in ("third.desktop", "third-two.desktop", "xdgfirst.desktop",
                                                   "big.desktop", "orphan.desktop", "selfowned.desktop",
                                                   "hiddenkey.desktop", ".dotted.desktop")]
    assert out["candidates"] == [A + n for n in order]
    # Each owner once, in the folder's order of its first candidate; no owner
    # for the orphan, and dpkg-query's own name is never a package.
    third = out["third"]
    assert sorted(third) == ["big", "dotted", "firstline", "hiddenkey", "thirdapp"]
    assert third == sorted(third, key=lambda deb: min(order.index(n) for n in order if owner.get(n) == deb))
    assert out["third_again"] == third
    assert out["deb_list"] == ["configured", "thirdapp"] + third and not out["same_object"]
    assert list(out["deb_dict"]) == ["thirdapp"] + [p for p in third if p != "thirdapp"]
    errors = sorted(line for line in out["log"] if "未在系统中找到" not in line[1])
    # the scan runs three times here (constructor, second call, candidates)
    assert errors == sorted(3 * [["error", f"Skipping file {A}empty.desktop due to unrecognized encoding: binary"],
                                 ["error", f"Skipping file {A}unknown.desktop due to encoding issues"]])
    assert ["error", "软件包: configured 未在系统中找到!"] in out["log"]


def test_true_flag_without_other_vendors_copies_the_list(tmp_path):
    out = inventory(tmp_path, {"vim.desktop": desktop_entry("Name=V\n")}, {"vim": [A + "vim.desktop"]}, ["vim"], True)
    assert out["deb_list"] == ["vim"] and not out["same_object"] and out["third"] == []
    assert out["deb_name"] == {"vim": "V"} and out["log"] == []


def test_odd_entries_of_the_desktop_folder_are_passed_over(tmp_path):
    apps = tmp_path / "applications"
    lay_out(apps, {"good.desktop": desktop_entry("Name=Good\n"), "caf\udce9.desktop": desktop_entry("Name=Cafe\n")})
    os.mkfifo(apps / "fifo.desktop")
    (apps / "folder.desktop").mkdir()
    (apps / "dangling.desktop").symlink_to(tmp_path / "missing")
    (apps / "loop.desktop").symlink_to(apps / "loop.desktop")
    admin = fake_dpkg_admin(tmp_path, {"goodpkg": [A + "good.desktop"]})
    snippet = INVENTORY.replace("CUSTOM", "[]").replace("FLAG", "True")
    # The unowned non-UTF-8 name comes back in dpkg's error output.
    out = run_json(snippet, binds={"/usr/share/applications": apps, "/var/lib/dpkg": admin}, timeout=60)
    assert out["third"] == ["goodpkg"] and out["deb_name"] == {"goodpkg": "Good"}
    assert sorted(out["construct_log"]) == [["error", f"Skipping {A}{name}.desktop: not a regular file"]
                                            for name in ["dangling", "fifo", "folder", "loop"]]
