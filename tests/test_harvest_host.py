"""Sulvane.harvest_host: the host facts collector (on this machine and with
the distribution's files faked in a private mount namespace) and the D-Bus
policy-file collector."""
import json
import os
import sqlite3
import subprocess

import pytest

from helpers import RecordingLog, fresh_layout, lscpu_model_name, run_in_namespace
from Sulvane import harvest_host as hh
from Sulvane.sqlstore import MorvikUpGradeDataBase

BUILD = "/etc/morvik-build"
VERSION = "/etc/morvik-version/morvik-system-version.conf"


def rows(path, table):
    with sqlite3.connect(path) as conn:
        return conn.execute(f"SELECT * FROM {table}").fetchall()


@pytest.fixture
def db(tmp_path):
    database = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    yield database
    database.close()


def test_module_namespace_and_classes():
    layout = fresh_layout("Sulvane.harvest_host")
    assert layout["names"] == ["platform", "os", "get_package_version", "get_cpu_model_name", "BaseCollect",
                               "SysInfo", "DbusInfo"]
    assert layout["classes"] == {
        "SysInfo": {"bases": ["Sulvane.groundwork.BaseCollect"],
                    "body": ["name", "SQL", "table", "__init__", "get_morvik_info", "get_base_lib_version",
                             "get_hardware_info", "collect_info"]},
        "DbusInfo": {"bases": ["Sulvane.groundwork.BaseCollect"],
                     "body": ["name", "description", "table", "__init__", "collect_info"]},
    }
    assert (hh.SysInfo.name, hh.SysInfo.SQL) == ("收集系统信息", "insert into SYSINFO (field, value) values (?, ?)")
    assert hh.SysInfo.table == "\n    CREATE TABLE SYSINFO(\n    field   TEXT    NOT NULL,\n    value   TEXT    NOT NULL);"
    assert (hh.DbusInfo.name, hh.DbusInfo.description) == ("dbusinfo", "获取dbus列表")
    assert hh.DbusInfo.table == ("\n    CREATE TABLE DBUSINFO(\n    dbusname    TEXT    NOT NULL,\n"
                                 "    filepath    TEXT    NOT NULL,\n    information TEXT    NOT NULL);")


def test_constructors_hand_everything_to_the_collector_base():
    expected = {"database": "db", "log": "log", "deb_dict": {"p": []}, "deb_name": {}}
    for cls in (hh.SysInfo, hh.DbusInfo):
        assert vars(cls("db", "log", deb_dict={"p": []})) == expected
        with pytest.raises(TypeError):
            cls()


# ---- SysInfo ----------------------------------------------------------------------


def machine_facts():
    """The facts as this machine's own tools give them."""
    def tool(*argv):
        return subprocess.run(argv, capture_output=True, text=True).stdout.strip()

    return [("Glibc", tool("dpkg-query", "-W", "-f=${Version}", "libc6")),
            ("Qt", tool("dpkg-query", "-W", "-f=${Version}", "libqt5gui5")),
            ("Kernel_Release", tool("uname", "-r")), ("Arch", tool("uname", "-m")),
            ("System_Bit", tool("getconf", "LONG_BIT") + "bit"), ("Cpu", lscpu_model_name())]


@pytest.mark.skipif(os.path.exists(BUILD) or os.path.exists(VERSION), reason="this machine has the distribution files")
def test_host_facts_of_this_machine(db, tmp_path):
    log = RecordingLog()
    hh.SysInfo(db, log).run()
    assert rows(tmp_path / "result.db", "SYSINFO") == machine_facts()
    assert log.lines == [("error", f"{BUILD} 文件不存在"), ("error", f"{VERSION} 文件不存在")]
    assert ("Arch", "x86_64") in machine_facts() and ("System_Bit", "64bit") in machine_facts()


def namespaced_facts(tmp_path, build=None, version=None, cpuinfo=None):
    """Runs SysInfo twice with the distribution files faked over /etc;
    `build` may be bytes, None (absent) or "folder"."""
    upper = tmp_path / "etc-upper"
    upper.mkdir()
    if build == "folder":
        (upper / "morvik-build").mkdir()
    elif build is not None:
        (upper / "morvik-build").write_bytes(build)
    if version is not None:
        (upper / "morvik-version").mkdir()
        (upper / "morvik-version" / "morvik-system-version.conf").write_bytes(version)
    binds = {}
    if cpuinfo is not None:
        (tmp_path / "cpuinfo").write_text(cpuinfo)
        binds["/proc/cpuinfo"] = tmp_path / "cpuinfo"
    out = run_in_namespace(f"""
        import json, sqlite3
        from helpers import RecordingLog
        from Sulvane import harvest_host as hh
        from Sulvane.sqlstore import MorvikUpGradeDataBase
        db = MorvikUpGradeDataBase.create({str(tmp_path / "r.db")!r})
        log = RecordingLog()
        hh.SysInfo(db, log).run()
        first = sqlite3.connect({str(tmp_path / "r.db")!r}).execute("SELECT * FROM SYSINFO").fetchall()
        hh.SysInfo(db, log).collect_info()
        db.commit()
        second = sqlite3.connect({str(tmp_path / "r.db")!r}).execute("SELECT * FROM SYSINFO").fetchall()
        print(json.dumps({{"rows": first, "twice": second, "log": log.lines}}))
    """, overlays={"/etc": upper}, binds=binds)
    info = json.loads(out.stdout)
    assert info["twice"] == info["rows"] * 2
    return [tuple(row) for row in info["rows"]], [tuple(line) for line in info["log"]]


def test_distribution_files_are_stored_as_read(tmp_path):
    stored, log = namespaced_facts(tmp_path, build=b"build 1051\r\nline two\r\n", version=b"")
    assert stored == [("morvik-build", "build 1051\nline two\n"), ("morvik-version", "")] + machine_facts()
    assert log == []


def test_a_missing_build_file_is_logged(tmp_path):
    stored, log = namespaced_facts(tmp_path, version=b"[Version]\nMajor=25\n", cpuinfo="processor\t: 0\n")
    assert stored == [("morvik-version", "[Version]\nMajor=25\n")] + machine_facts()[:-1] + [("Cpu", "")]
    assert log == [("error", f"{BUILD} 文件不存在")] * 2


@pytest.mark.parametrize("build", ["folder", b"\xff\xfe broken"])
def test_an_unreadable_build_file_is_logged_and_passed_over(tmp_path, build):
    stored, log = namespaced_facts(tmp_path, build=build, version=b"v\n")
    assert stored == [("morvik-version", "v\n")] + machine_facts()
    assert len(log) == 2 and log[0] == log[1]
    assert log[0][0] == "error" and log[0][1].startswith(f"{BUILD} 文件读取失败: ")


def test_hardware_rows_wait_for_every_value(db, tmp_path, monkeypatch):
    def unreadable():
        raise PermissionError(13, "Permission denied", "/proc/cpuinfo")

    monkeypatch.setattr(hh, "get_cpu_model_name", unreadable)
    monkeypatch.setattr(hh, "get_package_version", lambda name: {"libc6": "2.36-9"}.get(name, ""))
    collector = hh.SysInfo(db, RecordingLog())
    collector.create_table()
    with pytest.raises(PermissionError):
        collector.get_base_lib_version()
        collector.get_hardware_info()
    db.commit()
    assert rows(tmp_path / "result.db", "SYSINFO") == [("Glibc", "2.36-9"), ("Qt", "")]


# ---- DbusInfo ---------------------------------------------------------------------


def walk_rows(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(".conf"):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    found.append((name, path, f.read()))
    return found


def test_policy_files_in_walk_order(db, tmp_path):
    root = tmp_path / "dbus-1"
    (root / "system.d").mkdir(parents=True)
    (root / "x.conf" / "deeper").mkdir(parents=True)
    (root / "system.conf").write_text("<busconfig/>\n")
    (root / "system.d" / "a.conf").write_bytes(b"\xef\xbb\xbfline one\r\nline two\rend")
    (root / "system.d" / "empty.conf").write_text("")
    (root / "system.d" / ".conf").write_text("dot\n")
    for odd in ("a.conf.bak", "a.CONF", "a.conf~"):
        (root / "system.d" / odd).write_text("no\n")
    (root / "x.conf" / "deeper" / "inner.conf").write_text("inner\n")
    (root / "system.d" / "b.conf").symlink_to(root / "system.conf")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "hidden.conf").write_text("not entered\n")
    (root / "linked").symlink_to(outside)

    collector = hh.DbusInfo(db, RecordingLog())
    collector.create_table()
    collector.collect_info(str(root))
    db.commit()

    stored = rows(tmp_path / "result.db", "DBUSINFO")
    assert stored == walk_rows(str(root))
    by_path = {path: text for _, path, text in stored}
    assert by_path[f"{root}/system.d/a.conf"] == "\ufeffline one\nline two\nend"
    assert by_path[f"{root}/system.d/b.conf"] == "<busconfig/>\n"
    assert by_path[f"{root}/system.d/empty.conf"] == ""
    assert {os.path.basename(p) for p in by_path} == {"system.conf", "a.conf", "b.conf", "empty.conf", ".conf",
                                                       "inner.conf"}
    hh.DbusInfo(db, RecordingLog()).collect_info(str(root))
    db.commit()
    assert rows(tmp_path / "result.db", "DBUSINFO") == stored * 2


def test_odd_policy_files_are_logged_and_passed_over(db, tmp_path):
    root = tmp_path / "dbus-1"
    root.mkdir()
    (root / "good.conf").write_text("good\n")
    (root / "broken.conf").write_bytes(b"bad \xff byte\n")
    (root / "dangling.conf").symlink_to(tmp_path / "absent")
    os.mkfifo(root / "pipe.conf")
    log = RecordingLog()
    collector = hh.DbusInfo(db, log)
    collector.create_table()
    collector.collect_info(root_dir=str(root))
    assert db.select_all("SELECT * FROM DBUSINFO") == [("good.conf", f"{root}/good.conf", "good\n")]
    assert sorted(text.split(" 文件读取失败: ")[0] for _, text in log.lines) == [
        f"{root}/{name}" for name in ("broken.conf", "dangling.conf", "pipe.conf")]
    assert {level for level, _ in log.lines} == {"error"}


def test_a_missing_root_gives_nothing(db, tmp_path):
    log = RecordingLog()
    collector = hh.DbusInfo(db, log)
    collector.create_table()
    collector.collect_info(str(tmp_path / "absent"))
    assert db.select_all("SELECT * FROM DBUSINFO") == [] and log.lines == []


def test_the_default_root_is_the_machines_dbus_folder(db, tmp_path):
    hh.DbusInfo(db, RecordingLog()).run()
    assert rows(tmp_path / "result.db", "DBUSINFO") == walk_rows("/etc/dbus-1")
