"""The file collectors of Sulvane.harvest_payload: configuration files,
service units, shell scripts, unreadable files, permission bits, D-Bus names
and systemd hard dependencies, on trees made at test time, gcc-built ELF
files and this machine's own packages."""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from helpers import PYTHON, RecordingLog, compile_c, python_env, run_in_namespace

from Sulvane import harvest_payload as hp
from Sulvane.sqlstore import MorvikUpGradeDataBase


@pytest.fixture(autouse=True)
def fresh_unreadable_table():
    """The table of unreadable files lives as long as the process."""
    hp.BaseDebInfo.High_permission_file.clear()
    yield
    hp.BaseDebInfo.High_permission_file.clear()


def collect(tmp_path, cls, deb_dict, db=None):
    db = db or MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    collector = cls(db, RecordingLog(), deb_dict, {})
    collector.run()
    return collector, db


def md5(path):
    return hashlib.md5(Path(path).read_bytes()).hexdigest()


def write(path, content="", mode=None):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content) if isinstance(content, bytes) else path.write_text(content)
    if mode is not None:
        path.chmod(mode)
    return str(path)


def fifo(path):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)
    return str(path)


def unreadable():
    return dict(hp.BaseDebInfo.High_permission_file)


class TestClassSet:
    def test_namespace_order_and_identity(self):
        names = [n for n in vars(hp) if not n.startswith("__")]
        own = ["ServiceInfo", "ShellInfo", "DesktopInfo", "HighPermissionInfo", "PermissionInfo", "ConfInfo",
               "ElfInfo", "QtStatusEnum", "QT_CORE_LIB_BASENAMES", "QT_CORE_LIB_TO_MAJOR", "get_qt_major_for_core",
               "get_qt_major_for_file_list", "get_system_qt_core_path", "QtInfo", "DbusListInfo",
               "SystemdStrongDependInfo"]
        assert [n for n in names if n in own] == own
        assert names.index("VIRTUAL_APP_TYPES") + 1 == names.index("ServiceInfo")

    @pytest.mark.parametrize("cls, body", [
        (hp.ServiceInfo, ["name", "description", "table", "__init__", "collect_service_file", "collect_info"]),
        (hp.ShellInfo, ["name", "description", "table", "__init__", "collect_service_file", "collect_info"]),
        (hp.DesktopInfo, ["name", "description", "table", "__init__", "parse_icon_in_desktop", "parse_exe_str",
                          "get_deb_desktop", "get_icon", "try_find_icon", "collect_info"]),
        (hp.HighPermissionInfo, ["name", "description", "table", "__init__", "insert_into_db", "collect_info"]),
        (hp.PermissionInfo, ["name", "table", "__init__", "collect_info"]),
        (hp.ConfInfo, ["name", "description", "table", "suffix", "__init__", "is_conf_file", "collect_conf_file",
                       "collect_info"]),
        (hp.DbusListInfo, ["name", "description", "table", "__init__", "collect_info", "get_file_dbus_list"]),
        (hp.SystemdStrongDependInfo, ["name", "description", "table", "__init__", "collect_info",
                                      "parse_service_field"]),
    ])
    def test_class_body_in_declaration_order(self, cls, body):
        assert cls.__bases__ == (hp.BaseDebInfo,)
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == body
        assert cls.table.startswith("\n    CREATE TABLE ") and "IF NOT EXISTS" not in cls.table

    def test_names_and_descriptions(self):
        assert [(c.name, c.__dict__.get("description")) for c in (
            hp.ServiceInfo, hp.ShellInfo, hp.DesktopInfo, hp.HighPermissionInfo, hp.PermissionInfo, hp.ConfInfo,
            hp.DbusListInfo, hp.SystemdStrongDependInfo)] == [
            ("serviceinfo", "收集系统包内service文件"), ("shellinfo", "收集系统包内shell文件"),
            ("desktop-icon", "收集升级前应用桌面文件及图标文件信息"), ("highpermissioninfo", "收集高权限文件"),
            ("收集可执行文件可执行权限", None), ("confinfo", "收集系统包内配置文件"),
            ("dbuslistinfo", "收集系统包内elf文件及一级依赖所用到的dbus服务"),
            ("SystemdStrongDependInfo", "收集系统包内systemd服务文件的强依赖项")]
        assert hp.ConfInfo.suffix == [".config", ".yaml", ".xml", ".conf", ".ini", ".toml", ".yml", ".json", ".cfg"]

    def test_tables_have_the_columns_the_readers_use(self, tmp_path):
        db = sqlite_with_tables(tmp_path, hp.ServiceInfo, hp.ShellInfo, hp.DesktopInfo, hp.HighPermissionInfo,
                                hp.PermissionInfo, hp.ConfInfo, hp.DbusListInfo, hp.SystemdStrongDependInfo)
        columns = {t: [c[1] for c in db.execute(f"PRAGMA table_info({t})")] for t in (
            "SERVICEINFO", "SHELLINFO", "DESKTOPINFO", "HPERMISSIONINFO", "XRW_B", "CONFINFO", "DBUSLISTINFO",
            "SYSTEMDSTRONGDEPENDINFO")}
        assert columns == {
            "SERVICEINFO": ["debname", "file", "md5"], "SHELLINFO": ["debname", "file"],
            "DESKTOPINFO": ["debname", "desktop", "desktop_md5", "exec", "exec_md5", "icon"],
            "HPERMISSIONINFO": ["debname", "file"],
            "XRW_B": ["debname", "file", "owner", "group1", "owner_r", "owner_w", "owner_x", "group_r", "group_w",
                      "group_x", "others_r", "others_w", "others_x"],
            "CONFINFO": ["debname", "file", "check_sum", "mod", "info"],
            "DBUSLISTINFO": ["debname", "file", "dbus", "flag"],
            "SYSTEMDSTRONGDEPENDINFO": ["debname", "file", "systemd"]}


def sqlite_with_tables(tmp_path, *classes):
    import sqlite3
    db = sqlite3.connect(str(tmp_path / "tables.db"))
    for cls in classes:
        db.execute(cls.table)
    return db


class TestConfInfo:
    def test_rows_follow_the_suffix_alone(self, tmp_path):
        t = tmp_path
        conf = write(t / "etc/app/app.conf", "key = value\n", 0o640)
        usr_json = write(t / "usr/share/app/data.json", "{}\n")
        lib_cfg = write(t / "usr/lib/app/plugin.cfg", "x\n")
        hidden = write(t / "etc/app/.conf", "hidden\n")
        empty = write(t / "etc/app/empty.ini")
        others = [write(t / name, "x") for name in (
            "etc/app/app.CONF", "etc/app/data.Json", "etc/app/app.conf.bak", "etc/app/settings.json.old",
            "usr/bin/app")]
        deb = {"app": [conf, *others, usr_json, lib_cfg, hidden, empty], "none": others[:2], "bare": []}
        collector, db = collect(t, hp.ConfInfo, deb)
        got = db.select_all("SELECT debname, file, check_sum, mod, info FROM CONFINFO")
        assert got == [("app", p, md5(p), collector.get_file_mod(p), collector.read_file_info(p))
                       for p in (conf, usr_json, lib_cfg, hidden, empty)]
        assert got[0][3] == "640" and got[0][4] == "key = value\n"
        assert got[-1][2] == hashlib.md5(b"").hexdigest() and got[-1][4] == ""
        assert unreadable() == {}

    def test_a_path_under_two_packages_gives_two_rows(self, tmp_path):
        conf = write(tmp_path / "shared.yaml", "a: 1\n")
        _, db = collect(tmp_path, hp.ConfInfo, {"one": [conf], "two": [conf]})
        assert db.select_all("SELECT debname FROM CONFINFO") == [("one",), ("two",)]

    def test_paths_with_shell_characters_reach_md5sum_as_one_word(self, tmp_path):
        marker = tmp_path / "ran"
        names = ["it's.conf", f"$(touch {marker}).conf", "a b;touch x.conf", "-leading.conf", "`id`.ini"]
        paths = [write(tmp_path / "etc" / n, n) for n in names]
        _, db = collect(tmp_path, hp.ConfInfo, {"odd": paths})
        assert db.select_all("SELECT file, check_sum FROM CONFINFO") == [(p, md5(p)) for p in paths]
        assert not marker.exists() and not (tmp_path / "x.conf").exists()

    def test_unreadable_and_special_files_go_to_the_unreadable_table(self, tmp_path):
        pipe = fifo(tmp_path / "etc/app/pipe.conf")
        dangling = tmp_path / "etc/app/gone.xml"
        dangling.symlink_to(tmp_path / "nowhere")
        other_pipe = fifo(tmp_path / "etc/app/pipe.txt")
        _, db = collect(tmp_path, hp.ConfInfo, {"app": [pipe, other_pipe, str(dangling)], "other": []})
        assert db.select_all("SELECT * FROM CONFINFO") == []
        assert unreadable() == {"app": [pipe, str(dangling)]}

    def test_a_checksum_that_prints_nothing_is_logged_not_stored(self, tmp_path):
        class Silent(hp.ConfInfo):
            def run_command(self, cmd):
                self.commands.append(cmd)
                return ""

        conf = write(tmp_path / "etc/app.toml", "x = 1\n")
        db = MorvikUpGradeDataBase.create(str(tmp_path / "r.db"))
        collector = Silent(db, RecordingLog(), {"app": [conf]}, {})
        collector.commands = []
        collector.run()
        assert collector.commands == [f"md5sum '{conf}'"]
        assert db.select_all("SELECT * FROM CONFINFO") == []
        assert unreadable() == {"app": [conf]}
        assert collector.log.lines == [("error", f"md5sum 无输出, 按不可读文件处理: {conf}")]

    def test_is_conf_file_reads_the_objects_suffix_list(self, tmp_path):
        collector = hp.ConfInfo(None, RecordingLog(), {}, {})
        assert [collector.is_conf_file(p) for p in ("/a.yml", "/a.YML", "/a.cfg.d", ".conf")] == [
            True, False, False, True]
        collector.suffix = [".d"]
        assert collector.is_conf_file("/a.cfg.d") and not collector.is_conf_file("/a.yml")


class TestServiceAndShell:
    @pytest.fixture
    def tree(self, tmp_path):
        t = tmp_path
        return {
            "unit": write(t / "lib/systemd/system/tool.service", "[Service]\nExecStart=/bin/true\n"),
            "dbus_unit": write(t / "usr/share/dbus-1/services/tool.service", "[D-BUS Service]\n"),
            "upper": write(t / "lib/systemd/system/x.SERVICE", "[Service]\n"),
            "dropin": write(t / "lib/systemd/system/x.service.d/override.conf", "[Service]\n"),
            "script": write(t / "usr/bin/tool-wrapper", "#!/bin/sh\nexec /usr/bin/tool \"$@\"\n", 0o755),
            "not_shell": write(t / "usr/share/tool/notes.sh", "just some words, not a script\n"),
            "pipe": fifo(t / "usr/bin/tool"),
        }

    def test_service_rows_and_unreadable_files(self, tmp_path, tree):
        files = [tree[k] for k in ("unit", "dbus_unit", "upper", "dropin", "pipe", "unit")]
        _, db = collect(tmp_path, hp.ServiceInfo, {"tool": files, "empty": []})
        assert db.select_all("SELECT debname, file, md5 FROM SERVICEINFO") == [
            ("tool", tree["unit"], md5(tree["unit"])), ("tool", tree["dbus_unit"], md5(tree["dbus_unit"])),
            ("tool", tree["unit"], md5(tree["unit"]))]
        assert unreadable() == {"tool": [tree["pipe"]]}

    def test_shell_rows_follow_the_bases_shell_test(self, tmp_path, tree):
        files = [tree[k] for k in ("script", "not_shell", "pipe", "unit")]
        _, db = collect(tmp_path, hp.ShellInfo, {"tool": files})
        assert db.select_all("SELECT debname, file FROM SHELLINFO") == [("tool", tree["script"])]
        assert unreadable() == {"tool": [tree["pipe"]]}

    def test_both_collectors_list_an_unreadable_file_once_each(self, tmp_path, tree):
        deb = {"tool": [tree["pipe"], tree["script"]]}
        db = MorvikUpGradeDataBase.create(str(tmp_path / "r.db"))
        collect(tmp_path, hp.ServiceInfo, deb, db)
        collect(tmp_path, hp.ShellInfo, deb, db)
        assert unreadable() == {"tool": [tree["pipe"], tree["pipe"]]}


class TestHighPermissionInfo:
    def test_one_row_per_package_in_first_met_order(self, tmp_path):
        table = hp.BaseDebInfo.High_permission_file
        for pkg, path in (("b", "/b/one"), ("a", "/a/one"), ("b", "/b/two"), ("b", "/b/one")):
            table.setdefault(pkg, []).append(path)
        collector, db = collect(tmp_path, hp.HighPermissionInfo, {})
        assert db.select_all("SELECT debname, file FROM HPERMISSIONINFO") == [
            ("b", "/b/one\n/b/two\n/b/one"), ("a", "/a/one")]
        collector.collect_info()
        assert len(db.select_all("SELECT * FROM HPERMISSIONINFO")) == 4
        assert table == {"b": ["/b/one", "/b/two", "/b/one"], "a": ["/a/one"]}

    def test_nothing_unreadable_leaves_the_table_empty(self, tmp_path):
        _, db = collect(tmp_path, hp.HighPermissionInfo, {"pkg": ["/usr/bin/x"]})
        assert db.select_all("SELECT * FROM HPERMISSIONINFO") == []

    def test_every_collector_that_met_the_file_adds_it_once(self, tmp_path):
        pipe = fifo(tmp_path / "etc/tool/pipe.conf")
        deb = {"tool": [pipe]}
        db = MorvikUpGradeDataBase.create(str(tmp_path / "r.db"))
        for cls in (hp.ServiceInfo, hp.ShellInfo, hp.DesktopInfo, hp.ConfInfo, hp.HighPermissionInfo):
            collect(tmp_path, cls, deb, db)
        assert db.select_all("SELECT debname, file FROM HPERMISSIONINFO") == [("tool", "\n".join([pipe] * 4))]


NO_SUCH_ID = 54321


@pytest.mark.skipif(os.geteuid() != 0, reason="giving files to other owners needs root")
class TestPermissionInfo:
    @pytest.fixture
    def chosen(self, tmp_path):
        """The three source tables filled as the shell, ELF and configuration
        collectors would have left them."""
        t = tmp_path
        files = {
            "setuid": write(t / "opt/app/run.sh", "#!/bin/sh\n", 0o4755),
            "closed": write(t / "opt/app/closed.sh", "#!/bin/sh\n", 0o000),
            "prog": write(t / "opt/app/prog", "elf", 0o750),
            "lib": write(t / "opt/app/libx.so", "elf", 0o644),
            "conf": write(t / "opt/app/app.conf", "x", 0o640),
        }
        os.chown(files["setuid"], NO_SUCH_ID, 0)
        os.chown(files["conf"], 0, NO_SUCH_ID)
        link = t / "opt/app/link.conf"
        link.symlink_to(files["setuid"])
        dangling = t / "opt/app/dangling.conf"
        dangling.symlink_to(t / "nowhere")
        files.update(link=str(link), dangling=str(dangling), missing=str(t / "opt/app/missing.sh"))
        db = MorvikUpGradeDataBase.create(str(t / "result.db"))
        for table in (hp.ShellInfo.table, hp.ElfInfo.table, hp.ConfInfo.table):
            db.create_table(table)
        for key in ("setuid", "closed", "missing", "setuid"):
            db.insert("INSERT INTO SHELLINFO (debname, file) VALUES (?,?)", ("app", files[key]))
        for key, kind in (("lib", "so"), ("prog", "exe")):
            db.insert("INSERT INTO ELFINFO (debname,file,require,provide,ldd,ldd_sys,ldd_sys_provide,"
                      "ldd_sys_full_provide,self_include,type,notfound) VALUES (?,?,'','','','','','','',?,'')",
                      ("app", files[key], kind))
        for key in ("conf", "link", "dangling"):
            db.insert("INSERT INTO CONFINFO (debname, file, check_sum,mod, info) VALUES (?,?,'','','')",
                      ("app", files[key]))
        db.commit()
        return files, db

    def test_rows_in_source_order_with_names_and_bits(self, tmp_path, chosen):
        files, db = chosen
        collector, _ = collect(tmp_path, hp.PermissionInfo, {}, db)
        rows = db.select_all("SELECT * FROM XRW_B")
        setuid = ("app", files["setuid"], "unknown", "root", "YES", "YES", "YES", "YES", "NO", "YES", "YES", "NO",
                  "YES")
        assert rows == [
            setuid,
            ("app", files["closed"], "root", "root") + ("NO",) * 9,
            setuid,
            ("app", files["prog"], "root", "root", "YES", "YES", "YES", "YES", "NO", "YES", "NO", "NO", "NO"),
            ("app", files["conf"], "root", "unknown", "YES", "YES", "NO", "YES", "NO", "NO", "NO", "NO", "NO"),
            ("app", files["link"]) + setuid[2:],
        ]
        assert collector.log.lines == [("error", f"文件 {files['missing']} 不存在"),
                                       ("error", f"文件 {files['dangling']} 不存在")]

    def test_a_missing_source_table_ends_the_collection(self, tmp_path):
        import sqlite3
        db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
        db.create_table(hp.ShellInfo.table)
        with pytest.raises(sqlite3.OperationalError):
            collect(tmp_path, hp.PermissionInfo, {}, db)
