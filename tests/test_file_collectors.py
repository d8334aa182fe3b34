"""The file collectors of Sulvane.harvest_payload: configuration files,
service units, shell scripts, unreadable files, permission bits, D-Bus names
and systemd hard dependencies, on trees made at test time, gcc-built ELF
files and this machine's own packages."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from helpers import PYTHON, RecordingLog, compile_c, python_env, run_in_namespace, shlex_quote, write_file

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
        conf = write_file(t / "etc/app/app.conf", "key = value\n", 0o640)
        usr_json = write_file(t / "usr/share/app/data.json", "{}\n")
        lib_cfg = write_file(t / "usr/lib/app/plugin.cfg", "x\n")
        hidden = write_file(t / "etc/app/.conf", "hidden\n")
        empty = write_file(t / "etc/app/empty.ini")
        others = [write_file(t / name, "x") for name in (
            "etc/app/app.CONF", "etc/app/data.Json", "etc/app/app.conf.bak", "etc/app/settings.json.old",
            "usr/bin/app")]
        deb = {"app": [conf, *others, usr_json, lib_cfg, hidden, empty], "none": others[:2], "bare": []}
        _, db = collect(t, hp.ConfInfo, deb)
        got = db.select_all("SELECT debname, file, check_sum, mod, info FROM CONFINFO")
        assert got == [("app", p, md5(p), format(os.stat(p).st_mode & 0o777, "o"), Path(p).read_text())
                       for p in (conf, usr_json, lib_cfg, hidden, empty)]
        assert got[0][3] == "640" and got[0][4] == "key = value\n"
        assert got[-1][2] == hashlib.md5(b"").hexdigest() and got[-1][4] == ""
        assert unreadable() == {}

    def test_content_is_recorded_without_loss(self, tmp_path):
        """Text stays text; bytes that are no text in the locale's encoding
        are stored as they are, and the stored value gives the checksum."""
        plain = write_file(tmp_path / "plain.conf", "名前=1\r\n")
        latin = tmp_path / "latin.conf"
        latin.write_bytes(b"caf\xe9=1\n")
        binary = tmp_path / "binary.cfg"
        binary.write_bytes(bytes(range(256)))
        _, db = collect(tmp_path, hp.ConfInfo, {"app": [plain, str(latin), str(binary)]})
        rows = db.select_all("SELECT check_sum, info, typeof(info) FROM CONFINFO")
        assert [row[1:] for row in rows] == [("名前=1\r\n", "text"), (b"caf\xe9=1\n", "blob"),
                                             (bytes(range(256)), "blob")]
        for check_sum, info, _ in rows:
            assert hashlib.md5(info if isinstance(info, bytes) else info.encode()).hexdigest() == check_sum

    def test_a_path_under_two_packages_gives_two_rows(self, tmp_path):
        conf = write_file(tmp_path / "shared.yaml", "a: 1\n")
        _, db = collect(tmp_path, hp.ConfInfo, {"one": [conf], "two": [conf]})
        assert db.select_all("SELECT debname FROM CONFINFO") == [("one",), ("two",)]

    def test_paths_with_shell_characters_reach_md5sum_as_one_word(self, tmp_path):
        marker = tmp_path / "ran"
        names = ["it's.conf", f"$(touch {marker}).conf", "a b;touch x.conf", "-leading.conf", "`id`.ini"]
        paths = [write_file(tmp_path / "etc" / n, n) for n in names]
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

    def test_the_checksum_is_the_first_field_md5sum_prints(self, tmp_path):
        """md5sum puts a backslash before the digest of a name it escapes
        (backslash, line feed, carriage return); the record keeps that field."""
        names = ["plain.conf", "back\\slash.conf", "line\nfeed.conf", "carriage\rreturn.conf", "tab\there.conf"]
        paths = [write_file(tmp_path / "etc" / n, n) for n in names]
        _, db = collect(tmp_path, hp.ConfInfo, {"odd": paths})
        printed = [subprocess.run(["md5sum", p], capture_output=True, check=True).stdout.split()[0].decode()
                   for p in paths]
        assert db.select_all("SELECT check_sum FROM CONFINFO") == [(field,) for field in printed]
        assert [field.startswith("\\") for field in printed] == [False, True, True, True, False]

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
            "unit": write_file(t / "lib/systemd/system/tool.service", "[Service]\nExecStart=/bin/true\n"),
            "dbus_unit": write_file(t / "usr/share/dbus-1/services/tool.service", "[D-BUS Service]\n"),
            "upper": write_file(t / "lib/systemd/system/x.SERVICE", "[Service]\n"),
            "dropin": write_file(t / "lib/systemd/system/x.service.d/override.conf", "[Service]\n"),
            "script": write_file(t / "usr/bin/tool-wrapper", "#!/bin/sh\nexec /usr/bin/tool \"$@\"\n", 0o755),
            "not_shell": write_file(t / "usr/share/tool/notes.sh", "just some words, not a script\n"),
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

    def test_a_replaced_shell_test_is_asked_about_every_readable_file_in_order(self, tmp_path, tree):
        asked = []

        class Asking(hp.ShellInfo):
            def is_shell(self, path):
                asked.append(path)
                return path == tree["unit"]

        files = [tree[k] for k in ("script", "not_shell", "pipe", "unit")]
        _, db = collect(tmp_path, Asking, {"tool": files})
        assert asked == [tree["script"], tree["not_shell"], tree["unit"]]
        assert db.select_all("SELECT debname, file FROM SHELLINFO") == [("tool", tree["unit"])]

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
            "setuid": write_file(t / "opt/app/run.sh", "#!/bin/sh\n", 0o4755),
            "closed": write_file(t / "opt/app/closed.sh", "#!/bin/sh\n", 0o000),
            "prog": write_file(t / "opt/app/prog", "elf", 0o750),
            "lib": write_file(t / "opt/app/libx.so", "elf", 0o644),
            "conf": write_file(t / "opt/app/app.conf", "x", 0o640),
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


DBUS_PIPELINE = 'strings {} | grep -E "^(org|com)\\.([a-zA-Z]+\\.)+[a-zA-Z]+$" | sort -V | uniq'


def c_strings(*texts):
    """C source whose program keeps every text as a string of its own."""
    items = ", ".join(json.dumps(t) for t in texts)
    return f"const char *texts[] = {{{items}}};\nint main(void){{return texts[0][0] == 0;}}\n"


def lib_strings(*texts):
    items = ", ".join(json.dumps(t) for t in texts)
    return f"const char *texts[] = {{{items}}};\nint peek(int i){{return texts[i][0];}}\n"


@pytest.fixture(scope="module")
def dbus_tree(tmp_path_factory):
    """Packages app and other; their programs link libraries that lie outside
    both packages (found through RUNPATH): libbus.so mentions names,
    libquiet.so does not."""
    root = tmp_path_factory.mktemp("dbus")
    ext = root / "ext"
    compile_c(lib_strings("org.example.Shared.Bus", "noise"), ext / "libbus.so", shared=True)
    compile_c(lib_strings("nothing to see"), ext / "libquiet.so", shared=True)
    link = dict(libs=["bus", "quiet"], lib_dirs=[ext], rpath=str(ext), extra=["-Wl,--no-as-needed"])
    one = compile_c(c_strings("org.example.Daemon", "com.example.App.Service", "org.example.Daemon", "com.example",
                              "org.example.a11y", "org.example-tool.Bus", "net.example.Bus", "xorg.example.Bus"),
                    root / "app/bin/one", **link)
    two = compile_c(c_strings("plain"), root / "app/bin/two", **link)
    script = write_file(root / "app/bin/names.sh", "#!/bin/sh\necho org.example.Script.Name\n", 0o755)
    three = compile_c(c_strings("org.other.Thing"), root / "other/bin/three", **link)
    order = compile_c(lib_strings("org.a.B", "org.ab.C", "org.A.b", "org.abc.d", "org.ab.c", "com.zz.Top",
                                  "org.a.B", "org.Ab.c", "org.a.Bc", "org.aa.b", "com.A.a"),
                      root / "order/libsorted.so", shared=True)
    return {"ext": ext, "one": str(one), "two": str(two), "script": script, "three": str(three),
            "order": str(order), "bus": str(ext / "libbus.so")}


class TestDbusListInfo:
    def test_rows_for_package_files_and_their_libraries(self, tmp_path, dbus_tree):
        d = dbus_tree
        deb = {"app": [d["script"], d["one"], d["two"]], "other": [d["three"]], "empty": []}
        _, db = collect(tmp_path, hp.DbusListInfo, deb)
        assert db.select_all("SELECT debname, file, dbus, flag FROM DBUSLISTINFO") == [
            ("app", d["one"], "com.example.App.Service\norg.example.Daemon", "deb"),
            ("app", d["bus"], "org.example.Shared.Bus", "dep"),
            ("other", d["three"], "org.other.Thing", "deb"),
            ("other", d["bus"], "org.example.Shared.Bus", "dep"),
        ]

    def test_each_file_is_searched_once_per_collection(self, tmp_path, dbus_tree):
        class Counting(hp.DbusListInfo):
            searched = []

            def get_file_dbus_list(self, elf_file):
                Counting.searched.append(elf_file)
                return super().get_file_dbus_list(elf_file)

        d = dbus_tree
        _, db = collect(tmp_path, Counting, {"app": [d["one"], d["two"], d["script"]], "other": [d["three"]]})
        assert Counting.searched.count(d["bus"]) == 1
        assert db.select_all("SELECT debname FROM DBUSLISTINFO WHERE file = ?", (d["bus"],)) == [("app",), ("other",)]
        assert Counting.searched.count(str(d["ext"] / "libquiet.so")) == 1
        assert d["script"] not in Counting.searched

    def test_names_equal_the_strings_pipeline(self, dbus_tree):
        paths = [dbus_tree["order"], dbus_tree["one"], "/usr/lib/x86_64-linux-gnu/libgio-2.0.so.0",
                 "/usr/bin/dbus-daemon", "/usr/lib/x86_64-linux-gnu/libdbus-1.so.3"]
        for path in filter(os.path.exists, paths):
            out = subprocess.run(DBUS_PIPELINE.format(path), shell=True, capture_output=True, text=True).stdout
            assert hp.DbusListInfo.get_file_dbus_list(None, path) == ([l.strip() for l in out.splitlines()] or None)

    def test_names_across_read_chunks_equal_the_strings_pipeline(self, tmp_path):
        """The file is searched a 1 MiB piece at a time: names that start,
        end or lie across a piece's edge, a name inside a string longer
        than a piece, a word split by the edge, and names at both ends."""
        mib = 2**20
        data = bytearray(b"\x01" * (4 * mib + 77))
        placed = {0: b"org.start.Head", mib - 5: b"org.across.Edge", 2 * mib - 15: b"com.ends.OnEdge",
                  2 * mib + 1: b"x" * mib + b" org.inside.Long", 4 * mib - 2: b"com.split.Word",
                  len(data) - 12: b"org.tail.End"}
        for at, text in placed.items():
            data[at:at + len(text)] = text
        path = tmp_path / "blob"
        path.write_bytes(bytes(data))
        out = subprocess.run(DBUS_PIPELINE.format(path), shell=True, capture_output=True, text=True).stdout
        assert hp.DbusListInfo.get_file_dbus_list(None, str(path)) == [l.strip() for l in out.splitlines()]
        assert len(out.splitlines()) == 5  # the name inside the long string is no whole string

    def test_version_order_puts_a_dot_after_every_letter(self, dbus_tree):
        assert hp.DbusListInfo.get_file_dbus_list(None, dbus_tree["order"]) == [
            "com.A.a", "com.zz.Top", "org.Ab.c", "org.A.b", "org.aa.b", "org.abc.d", "org.ab.C", "org.ab.c",
            "org.a.B", "org.a.Bc"]

    @pytest.mark.parametrize("make", [
        lambda t: str(t / "missing"),
        lambda t: fifo(t / "pipe"),
        lambda t: str(t),
        lambda t: write_file(t / "empty"),
    ])
    def test_files_without_names(self, tmp_path, make):
        assert hp.DbusListInfo.get_file_dbus_list(None, make(tmp_path)) is None


class TestSystemdStrongDependInfo:
    @pytest.mark.parametrize("unit, words", [
        ("Requires=a.service b.service\nRequires=b.service c.service\n", ["a.service", "b.service", "c.service"]),
        ("[Unit]\nRequiresMountsFor=/var/lib/tool\n", ["/var/lib/tool"]),
        ("   BindsTo=dev-x.device\n#Requires=a.service\n;Requires=b.service\nrequires=c.service\n"
         "RequiredBy=x.target\nWants=d.service\n", ["dev-x.device"]),
        ("Requires = a.service\nRequires\nRequires=\nRequisite=net.target\n", ["a.service", "net.target"]),
        ("Requires=a.service \\\n    b.service\n", ["a.service", "\\"]),
        ("[Install]\nBindsTo=x.device\nRequisiteOverridable=y.service\n", ["x.device", "y.service"]),
        ("[Unit]\nDescription=nothing hard\nWants=a.service\n", []),
        (b"Requires=caf\xe9.service\n", ["caf\xe9.service"]),
    ])
    def test_dependency_words(self, tmp_path, unit, words):
        path = write_file(tmp_path / "x.service", unit)
        collector = hp.SystemdStrongDependInfo(None, RecordingLog(), {}, {})
        assert collector.parse_service_field(service_file=path) == words
        assert collector.log.lines == []

    @pytest.mark.parametrize("make", [lambda t: str(t / "gone.service"), lambda t: fifo(t / "pipe.service")])
    def test_a_unit_that_cannot_be_read_costs_one_error_line(self, tmp_path, make):
        path = make(tmp_path)
        collector = hp.SystemdStrongDependInfo(None, RecordingLog(), {}, {})
        assert collector.parse_service_field(path) == []
        [(level, text)] = collector.log.lines
        assert level == "error" and text.startswith(f"parse_service_field 失败 {path}: ")

    def test_an_encoding_the_decoder_does_not_know_is_logged(self, tmp_path):
        class Odd(hp.SystemdStrongDependInfo):
            def detect_encoding(self, path):
                return "no-such-codec"

        collector = Odd(None, RecordingLog(), {}, {})
        assert collector.parse_service_field(write_file(tmp_path / "x.service", "Requires=a\n")) == []
        assert collector.log.lines == [
            ("error", f"parse_service_field 失败 {tmp_path / 'x.service'}: unknown encoding: no-such-codec")]

    def test_units_under_the_system_unit_folder_only(self, tmp_path):
        units = tmp_path / "units"
        write_file(units / "tool.service", "[Unit]\nRequires=a.service\nBindsTo=b.device\n")
        write_file(units / "tool@.service", "[Unit]\nRequisite=c.target\n")
        write_file(units / "plain.service", "[Unit]\nWants=a.service\n")
        write_file(units / "tool.socket", "[Socket]\nRequires=tool.service\n")
        write_file(units / "multi-user.target.wants/tool.service", "Requires=d.service\n")
        deb = {"tool": ["/lib/systemd/system/tool.service", "/usr/lib/systemd/system/tool.service",
                        "/lib/systemd/system/tool@.service", "/lib/systemd/system/plain.service",
                        "/lib/systemd/system/tool.socket", "/lib/systemd/system/multi-user.target.wants/tool.service",
                        "/lib/systemd/system/tool.service"]}
        proc = run_in_namespace(f"""
            from Sulvane import harvest_payload as hp
            from Sulvane.sqlstore import MorvikUpGradeDataBase
            from helpers import RecordingLog
            db = MorvikUpGradeDataBase.create(":memory:")
            hp.SystemdStrongDependInfo(db, RecordingLog(), {deb!r}, {{}}).run()
            print(db.select_all("SELECT debname, file, systemd FROM SYSTEMDSTRONGDEPENDINFO"))
        """, binds={"/lib/systemd/system": units})
        assert proc.stdout.strip() == str([
            ("tool", "/lib/systemd/system/tool.service", "a.service\nb.device"),
            ("tool", "/lib/systemd/system/tool@.service", "c.target"),
            ("tool", "/lib/systemd/system/multi-user.target.wants/tool.service", "d.service"),
            ("tool", "/lib/systemd/system/tool.service", "a.service\nb.device"),
        ])


PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 24


def desktop_collector(deb=None):
    return hp.DesktopInfo(None, RecordingLog(), deb or {}, {})


class TestDesktopEntryParsing:
    @pytest.mark.parametrize("text, expected", [
        ("[Desktop Entry]\nIcon=first\nExec=prog %U\n[Desktop Action new]\nExec=prog --new\nIcon[de]=zweite\n",
         ("zweite", "prog --new")),
        ("Icon\nIcon=\nExec = a=b c\nTryExec=other\n# Exec=comment\nExecutable=x y\n", ("", "x y")),
        ("Name=No keys\n", ("", "")),
        ("  Icon =  spaced  \n  Exec\t=\tgo  \n", ("spaced", "go")),
    ])
    def test_icon_and_exec_values(self, tmp_path, text, expected):
        collector = desktop_collector()
        assert collector.parse_icon_in_desktop(write_file(tmp_path / "a.desktop", text)) == expected
        assert collector.log.lines == []

    def test_a_read_failure_keeps_the_values_found_before(self, tmp_path):
        class Failing(hp.DesktopInfo):
            def safe_read_lines(self, path):
                yield "Icon=found\n"
                raise UnicodeError("bad byte")

        collector = Failing(None, RecordingLog(), {}, {})
        assert collector.parse_icon_in_desktop("/x.desktop") == ("found", "")
        assert collector.log.lines == [("error", "parse_icon_in_desktop 失败 /x.desktop: bad byte")]
        missing = str(tmp_path / "missing.desktop")
        plain = desktop_collector()
        assert plain.parse_icon_in_desktop(missing) == ("", "")
        assert plain.log.lines[0][1].startswith(f"parse_icon_in_desktop 失败 {missing}: [Errno 2]")


class Recording(hp.DesktopInfo):
    def run_command(self, cmd):
        self.commands.append(cmd)
        return super().run_command(cmd)


def recording_collector():
    collector = Recording(None, RecordingLog(), {}, {})
    collector.commands = []
    return collector


def which(words):
    return subprocess.run(f"which {words}", shell=True, capture_output=True, text=True).stdout.rstrip("\n")


class TestProgramResolution:
    @pytest.fixture
    def programs(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        return {"spaced": write_file(tmp_path / "My App/app", "#!/bin/sh\n", 0o755),
                "prog": write_file(tmp_path / "bin/prog", "#!/bin/sh\necho prog\n", 0o755),
                "script": write_file(tmp_path / "share/run.sh", "#!/bin/sh\necho run\n", 0o755)}

    def test_the_field_that_names_the_program(self, programs):
        p = programs
        cases = [
            (f'"{p["spaced"]}" %U', p["spaced"]),
            (f'{p["prog"]} %U', p["prog"]),
            (f'sh {p["script"]} --flag', p["script"]),
            (f'/usr/bin/bash {p["script"]} x', p["script"]),
            (f'{p["prog"]} {p["script"]} x', p["prog"]),
            (p["prog"], p["prog"]),
        ]
        collector = recording_collector()
        for exec_value, program in cases:
            assert collector.parse_exe_str(exec_value) == (program, md5(program)), exec_value
        assert collector.commands == []

    def test_quotes_take_the_text_between_them_as_it_stands(self, programs):
        collector = recording_collector()
        assert collector.parse_exe_str('only " one') == ("", -1)   # no program: no checksum
        assert collector.parse_exe_str('env "no such" x') == ("no such", -1)
        assert collector.commands == []

    def test_look_ups_through_which(self, programs):
        collector = recording_collector()
        assert collector.parse_exe_str(f'sh {programs["script"]}') == (which("sh"), md5(which("sh")))
        exec_value = "env  FOO=1 prog %U"
        assert collector.parse_exe_str(exec_value) == (which("env"), md5(which("env")))
        assert collector.commands == ["which sh", "which env  FOO=1 prog %U"]

    def test_look_up_through_the_package_file_list(self, programs, path_stubs):
        path_stubs.add("which", "exit 1\n")
        collector = recording_collector()
        assert collector.parse_exe_str("less") == ("/usr/bin/less", md5("/usr/bin/less"))
        assert collector.commands == [
            "which less", 'dpkg -L less | grep less$ |grep -v "/usr/share" | grep -v "/usr/lib"']

    def test_nothing_found(self, programs):
        collector = recording_collector()
        assert collector.parse_exe_str("") == ("", -1)
        assert collector.commands == ["which ", 'dpkg -L  | grep $ |grep -v "/usr/share" | grep -v "/usr/lib"']

    @pytest.mark.parametrize("exec_value", [
        "foo;touch${IFS}MARK", "$(touch MARK)", "`touch MARK`", "a|touch MARK", "x&&touch MARK", "-v;touch MARK",
        "prog 'a b' c;touch MARK d",
    ])
    def test_exec_values_with_shell_characters_never_run(self, programs, tmp_path, exec_value):
        collector = recording_collector()
        program, checksum = collector.parse_exe_str(exec_value)
        assert not (tmp_path / "MARK").exists() and not list(tmp_path.glob("*MARK*"))
        assert len(collector.commands) == 2


class TestImages:
    # Leading bytes and the image type the interpreter's own sniffing
    # (imghdr.what, which Python 3.13 no longer has) names for them.
    HEADERS = [(PNG, "png"), (b"GIF89a" + b"\0" * 10, "gif"), (b"GIF87a", "gif"),
               (b"\xff\xd8\xff\xe0\0\x10JFIF\0", "jpeg"), (b"\xff\xd8\xff\xdb", "jpeg"), (b"BM\0\0", "bmp"),
               (b"II*\0", "tiff"), (b"MM\0*", "tiff"), (b"\x01\xdaxx", "rgb"), (b"P1 ", "pbm"), (b"P5\n", "pgm"),
               (b"P6\t", "ppm"), (b"P7 ", None), (b"#define x", "xbm"), (b"RIFF\0\0\0\0WEBPVP8", "webp"),
               (b"RIFF\0\0\0\0WAVE", None), (b"\x59\xa6\x6a\x95", "rast"), (b"\x76\x2f\x31\x01", "exr"),
               (b"/* XPM */", None), (b"<svg/>", None), (b"", None), (b"P", None)]

    def test_sniffing_agrees_with_the_interpreters(self, tmp_path):
        paths = [write_file(tmp_path / f"file{i}", head) for i, (head, _) in enumerate(self.HEADERS)]
        collector = desktop_collector({"pkg": paths})
        collector.get_icon()
        assert collector.icon_in_deb["pkg"] == [p for p, (_, kind) in zip(paths, self.HEADERS) if kind]
        assert len(collector.icon_in_deb["pkg"]) == 16

    def test_suffixes_and_unreadable_files(self, tmp_path):
        files = [write_file(tmp_path / "usr/lib/app/logo.png", PNG), write_file(tmp_path / "a.SVG", "text"),
                 write_file(tmp_path / "b.svg", "text"), write_file(tmp_path / "c.ico", "text"), write_file(tmp_path / "D.ICO", "x"),
                 write_file(tmp_path / "e.xpm", "/* XPM */\n"), fifo(tmp_path / "f.png")]
        collector = desktop_collector({"pkg": files, "empty": []})
        collector.get_icon()
        assert collector.icon_in_deb == {"pkg": [files[0], files[2], files[3]], "empty": []}
        assert unreadable() == {"pkg": [files[6]]}


FIND_GREP = "find /usr/share/icons -type f | grep {}"


class TestIconSearch:
    @pytest.mark.parametrize("name", ["folder", "user-home", "a.p", "^/usr/share/icons/hicolor/index", "x\\{",
                                      "no-such-icon-anywhere", "[[:digit:]]x[[:digit:]]"])
    def test_matches_the_find_grep_pipeline_on_this_machine(self, name):
        proc = subprocess.run(FIND_GREP.format(shlex_quote(name)), shell=True, capture_output=True, text=True)
        expected = proc.stdout.splitlines() if proc.returncode == 0 else None
        assert desktop_collector().try_find_icon(name) == expected

    def test_an_empty_name_finds_nothing(self):
        assert desktop_collector().try_find_icon("") is None


@pytest.fixture
def desktop_system(tmp_path):
    """Fixed desktop and icon folders to bind over the machine's, and package
    images outside them."""
    apps, icons, own = tmp_path / "applications", tmp_path / "icons", tmp_path / "own"
    icon_files = {
        "hicolor/48x48/apps/tool.png": PNG, "hicolor/scalable/apps/tool.svg": "<svg/>",
        "hicolor/32x32/apps/tool.xpm": "/* XPM */\n", "Theme/apps/toolbox.png": PNG, "Theme/apps/other.png": PNG,
    }
    for name, content in icon_files.items():
        write_file(icons / name, content)
    (icons / "hicolor/16x16/apps").mkdir(parents=True)
    (icons / "hicolor/16x16/apps/tool.png").symlink_to(icons / "hicolor/48x48/apps/tool.png")
    images = {"small": write_file(own / "icons/own-icon.png", PNG), "big": write_file(own / "share/own-icon-big.png", PNG),
              "unrelated": write_file(own / "share/splash.png", PNG)}
    prog = write_file(own / "bin/own prog", "#!/bin/sh\n", 0o755)
    entries = {
        "own.desktop": f'[Desktop Entry]\nIcon=own-icon\nExec="{prog}" %U\n',
        "abs.desktop": f"Icon={images['big']}\nExec=/nonexistent/prog %U\n",
        "sys.desktop": "Icon=tool\nExec=sh -c true\n",
        "dot.desktop": "Icon=to.l\n",
        "missing.desktop": "Icon=nothing-like-this\nExec=no-such-program-here\n",
        "bare.desktop": "[Desktop Entry]\nName=bare\n",
        "sub/inner.desktop": "Icon=\nExec=less\n",
    }
    for name, text in entries.items():
        write_file(apps / name, text)
    return {"apps": apps, "icons": icons, "images": images, "prog": prog}


def run_desktop_collection(deb, system):
    proc = run_in_namespace(f"""
        import json
        from Sulvane import harvest_payload as hp
        from Sulvane.sqlstore import MorvikUpGradeDataBase
        from helpers import RecordingLog
        db = MorvikUpGradeDataBase.create(":memory:")
        collector = hp.DesktopInfo(db, RecordingLog(), {deb!r}, {{}})
        collector.run()
        print(json.dumps({{"rows": db.select_all("SELECT * FROM DESKTOPINFO"),
                           "map": hp.ElfInfo._desktop_exec_map, "log": collector.log.lines}}))
    """, binds={"/usr/share/applications": system["apps"], "/usr/share/icons": system["icons"]})
    return json.loads(proc.stdout)


class TestDesktopCollection:
    def test_rows_programs_and_icons(self, desktop_system):
        s = desktop_system
        img, icons = s["images"], s["icons"]
        apps = "/usr/share/applications/"
        deb = {
            "own": [img["small"], img["unrelated"], img["big"], apps + "own.desktop", "/etc/xdg/autostart/own.desktop",
                    apps + "own.desktop.in"],
            "abs": [img["big"], apps + "abs.desktop"],
            "sys": [apps + "sys.desktop"],
            "two": [apps + "dot.desktop", apps + "missing.desktop"],
            "bare": [apps + "bare.desktop", apps + "sub/inner.desktop"],
            "sibling": ["/usr/share/applications-extra/gone.desktop"],
            "none": [],
        }
        result = run_desktop_collection(deb, s)
        m = lambda rel: md5(s["apps"] / rel)
        sys_tool = [f"/usr/share/icons/{p}" for p in (
            "hicolor/48x48/apps/tool.png", "hicolor/scalable/apps/tool.svg", "hicolor/32x32/apps/tool.xpm",
            "Theme/apps/toolbox.png")]
        icon_lines = lambda paths, base=None: "\n".join(
            f"{p} {md5(icons / p.split('/usr/share/icons/')[1]) if base is None else md5(p)}" for p in paths)
        rows = {(r[0], r[1]): r[2:] for r in result["rows"]}
        assert [(r[0], r[1]) for r in result["rows"]] == [
            ("own", apps + "own.desktop"), ("abs", apps + "abs.desktop"), ("sys", apps + "sys.desktop"),
            ("two", apps + "dot.desktop"), ("two", apps + "missing.desktop"), ("bare", apps + "bare.desktop"),
            ("bare", apps + "sub/inner.desktop"), ("sibling", "/usr/share/applications-extra/gone.desktop")]
        assert rows["own", apps + "own.desktop"] == [
            m("own.desktop"), s["prog"], md5(s["prog"]), icon_lines([img["small"], img["big"]], base="own")]
        assert rows["abs", apps + "abs.desktop"] == [m("abs.desktop"), "", "-1", f"{img['big']} {md5(img['big'])}"]
        assert rows["sys", apps + "sys.desktop"][0] == m("sys.desktop")
        assert sorted(rows["sys", apps + "sys.desktop"][3].split("\n")) == sorted(icon_lines(sys_tool).split("\n"))
        assert rows["two", apps + "dot.desktop"][1:] == ["", "-1", rows["sys", apps + "sys.desktop"][3]]
        assert rows["two", apps + "missing.desktop"][1:] == ["", "-1", ""]
        assert rows["bare", apps + "bare.desktop"][1:] == ["", "-1", ""]
        assert rows["bare", apps + "sub/inner.desktop"][1:] == ["/usr/bin/less", md5("/usr/bin/less"), ""]
        assert rows["sibling", "/usr/share/applications-extra/gone.desktop"] == ["-1", "", "-1", ""]
        assert result["map"] == {"own": s["prog"], "abs": "/nonexistent/prog %U", "sys": "sh -c true",
                                 "two": "no-such-program-here", "bare": "/usr/bin/less", "sibling": ""}
        [(level, text)] = result["log"]
        assert level == "error" and text.startswith(
            "parse_icon_in_desktop 失败 /usr/share/applications-extra/gone.desktop: [Errno 2]")

    def test_icon_search_lists_files_in_find_order(self, desktop_system):
        names = ["tool", "to.l", "apps/", "other", ""]
        proc = run_in_namespace(f"""
            import subprocess
            from Sulvane import harvest_payload as hp
            from helpers import RecordingLog
            collector = hp.DesktopInfo(None, RecordingLog(), {{}}, {{}})
            for name in {names!r}:
                done = subprocess.run({FIND_GREP!r}.format(repr(name) if name else ""), shell=True,
                                      capture_output=True, text=True)
                expected = done.stdout.splitlines() if done.returncode == 0 else None
                assert collector.try_find_icon(name) == expected, (name, expected)
            print("ok")
        """, binds={"/usr/share/icons": desktop_system["icons"]})
        assert proc.stdout.strip() == "ok"


@pytest.mark.skipif(os.geteuid() != 0, reason="switching to another user needs root")
def test_files_a_non_root_checker_cannot_read(tmp_path):
    """As an ordinary user a closed file is unreadable to every collector that
    meets it; as root only special files are."""
    top = Path(tempfile.mkdtemp(prefix="quend-nonroot-", dir="/tmp"))
    try:
        top.chmod(0o777)
        secret_conf = write_file(top / "etc/app/secret.conf", "k = v\n", 0o600)
        secret_unit = write_file(top / "lib/app/secret.service", "[Service]\n", 0o600)
        open_conf = write_file(top / "etc/app/open.conf", "k = v\n", 0o644)
        for folder in (top / "etc", top / "etc/app", top / "lib", top / "lib/app"):
            folder.chmod(0o755)
        deb = {"app": [secret_conf, secret_unit, open_conf]}
        snippet = f"""
            from Sulvane import harvest_payload as hp
            from Sulvane.sqlstore import MorvikUpGradeDataBase
            from helpers import RecordingLog
            db = MorvikUpGradeDataBase.create({str(top / 'result.db')!r})
            for cls in (hp.ServiceInfo, hp.ShellInfo, hp.DesktopInfo, hp.ConfInfo, hp.HighPermissionInfo):
                cls(db, RecordingLog(), {deb!r}, {{}}).run()
            print(db.select_all("SELECT file FROM HPERMISSIONINFO"))
            print(db.select_all("SELECT file FROM CONFINFO"))
        """
        import textwrap
        as_nobody = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PYTHON, "-c",
                                    textwrap.dedent(snippet)], env=python_env(), capture_output=True, text=True,
                                   cwd=str(top))
        assert as_nobody.returncode == 0, as_nobody.stderr
        hperm, conf = as_nobody.stdout.splitlines()
        cell = "\n".join([secret_conf, secret_unit] * 3 + [secret_conf])
        assert hperm == str([(cell,)]) and conf == str([(open_conf,)])
        (top / "result.db").unlink()
        as_root = subprocess.run([PYTHON, "-c", textwrap.dedent(snippet)], env=python_env(), capture_output=True,
                                 text=True, cwd=str(top))
        assert as_root.stdout.splitlines() == ["[]", str([(secret_conf,), (open_conf,)])], as_root.stderr
    finally:
        shutil.rmtree(top)


REAL_PACKAGES = ["dbus", "dbus-daemon", "systemd-timesyncd", "less", "vim-common", "python3.11", "libglib2.0-0:amd64"]


def installed_files(package):
    out = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    return [p for p in out.stdout.splitlines() if os.path.isfile(p)] if out.returncode == 0 else None


def test_this_machines_own_packages(tmp_path):
    deb = {p: files for p in REAL_PACKAGES if (files := installed_files(p))}
    if len(deb) < 3:
        pytest.skip("too few of the sample packages are installed here")
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    log = RecordingLog()
    for cls in (hp.ServiceInfo, hp.ShellInfo, hp.DesktopInfo, hp.ConfInfo):
        cls(db, log, deb, {}).run()
    hp.ElfInfo(None, 0, False, db, log, deb, {}).run()
    for cls in (hp.HighPermissionInfo, hp.PermissionInfo, hp.DbusListInfo, hp.SystemdStrongDependInfo):
        cls(db, log, deb, {}).run()

    for pkg, file, check_sum in db.select_all("SELECT debname, file, check_sum FROM CONFINFO"):
        assert file in deb[pkg] and check_sum == md5(file)
    for pkg, file, checksum in db.select_all("SELECT debname, file, md5 FROM SERVICEINFO"):
        assert file.endswith(".service") and checksum == md5(file)
    chosen = db.select_all("SELECT file FROM SHELLINFO UNION ALL SELECT file FROM ELFINFO WHERE type='exe' "
                           "UNION ALL SELECT file FROM CONFINFO")
    bits = db.select_all("SELECT file, owner, owner_r FROM XRW_B")
    assert [f for f, _, _ in bits] == [f for (f,) in chosen if os.path.exists(f)]
    assert all(owner == "root" and flag in ("YES", "NO") for _, owner, flag in bits)
    if "dbus" in deb:
        units = dict(db.select_all("SELECT file, systemd FROM SYSTEMDSTRONGDEPENDINFO"))
        assert "dbus.socket" in units["/lib/systemd/system/dbus.service"].split("\n")
    if "libglib2.0-0:amd64" in deb:
        gio = [d for f, d, flag in db.select_all("SELECT file, dbus, flag FROM DBUSLISTINFO")
               if "libgio-2.0" in f]
        assert any("org.freedesktop.DBus" in d.split("\n") for d in gio)
    for pkg, desktop, desktop_md5, exe, exe_md5, icon in db.select_all("SELECT * FROM DESKTOPINFO"):
        assert desktop_md5 == md5(desktop) and not exe.endswith("\n")
        assert exe_md5 == (md5(exe) if exe else "-1")
        assert all(line.rsplit(" ", 1)[1] == md5(line.rsplit(" ", 1)[0]) for line in icon.splitlines())
