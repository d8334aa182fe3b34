"""payload_audit: recorded package files against the installed system and
the target release. Result databases are filled the way the collectors
fill them, then the files are changed and every comparer's findings, log
lines and package sets are checked exactly."""
import hashlib
import os
import subprocess
import sqlite3
import tarfile

import pytest

from helpers import RecordingLog, compile_c

from Orlitz.prereq_tables import dbus_list_set
from Sulvane import payload_audit as pa
from Sulvane.sqlstore import MorvikUpGradeDataBase

TABLES = {
    "CONFINFO": "debname TEXT, file TEXT, check_sum TEXT, mod TEXT, info TEXT",
    "SERVICEINFO": "debname TEXT, file TEXT, md5 TEXT",
    "XRW_B": "debname TEXT, file TEXT, owner TEXT, group1 TEXT, owner_r INTEGER, owner_w INTEGER, "
             "owner_x INTEGER, group_r INTEGER, group_w INTEGER, group_x INTEGER, others_r INTEGER, "
             "others_w INTEGER, others_x INTEGER",
    "DESKTOPINFO": "debname TEXT, desktop TEXT, desktop_md5 TEXT, exec TEXT, exec_md5 TEXT, icon TEXT",
    "DBUSLISTINFO": "debname TEXT, file TEXT, dbus TEXT, flag TEXT",
    "EXEINFO": "debname TEXT, file TEXT, ldd TEXT, provide TEXT",
    "SOINFO": "debname TEXT, file TEXT, ldd TEXT, provide TEXT",
    "SYMINFO": "path TEXT, elf TEXT, provide TEXT",
    "PYTHONIMPORTINFO": "debname TEXT, file TEXT, pyimport TEXT, ast TEXT",
    "PYTHONATTRINFO": "file TEXT, attr TEXT",
}
CLASSES = [pa.ConfFileCompare, pa.ServiceFileCompare, pa.PermissionCompare, pa.DesktopCompare,
           pa.MissingElfTarCompare, pa.DbusUnderControl, pa.PythonImportCompare]
NAMES = {"app": "App", "other": "Other"}


def md5(path):
    return hashlib.md5(open(path, "rb").read()).hexdigest()


@pytest.fixture(autouse=True)
def empty_status_lists():
    for cls in CLASSES:
        cls.status.clear()
    yield


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "result.db"
    with sqlite3.connect(path) as conn:
        for name, columns in TABLES.items():
            conn.execute(f"CREATE TABLE {name} ({columns})")
    wrapper = MorvikUpGradeDataBase(str(path))
    yield wrapper
    wrapper.close()


def insert(db, table, *rows):
    marks = ",".join("?" * len(rows[0]))
    db.insert_batch(f"INSERT INTO {table} VALUES ({marks})", list(rows))
    db.commit()


def comparer(cls, db, **kwargs):
    return cls(db, RecordingLog(), {}, NAMES, **kwargs)


def test_module_namespace_and_class_bodies():
    names = [n for n in vars(pa) if not n.startswith("__")]
    assert names == ["difflib", "grp", "os", "pwd", "stat", "shutil", "BaseCompare", "dbus_list_set",
                     "ConfFileCompare", "ServiceFileCompare", "PermissionCompare", "DesktopCompare",
                     "MissingElfTarCompare", "DbusUnderControl", "PythonImportCompare"]
    assert pa.dbus_list_set is dbus_list_set
    bodies = {cls.__name__: [n for n in vars(cls) if n not in ("__module__", "__qualname__", "__doc__")]
              for cls in CLASSES}
    assert bodies == {
        "ConfFileCompare": ["name", "description", "status", "__init__", "read_file_info", "is_modify",
                            "conf_file_compare", "compare_info"],
        "ServiceFileCompare": ["name", "description", "status", "__init__", "service_file_compare", "compare_info"],
        "PermissionCompare": ["name", "description", "status", "__init__", "is_XRW", "compare_info"],
        "DesktopCompare": ["name", "description", "status", "__init__", "get_desktop_info", "compare_info"],
        "MissingElfTarCompare": ["name", "description", "status", "res_path", "__init__", "compare_info"],
        "DbusUnderControl": ["name", "description", "status", "__init__", "compare_dbus_under_control",
                             "compare_info"],
        "PythonImportCompare": ["name", "description", "status", "__init__", "python_import_compare",
                                "compare_info"],
    }
    assert [(c.name, c.description) for c in CLASSES] == [
        ("conf_file_compare", "配置文件检测"), ("service_file_compare", "服务文件检测"), ("permission", "文件权限检测"),
        ("desktop-compare", "桌面文件，程序快捷方式，图标文件检测"), ("missingelf-compare", "elf文件ldd链接问题检测"),
        ("dbus-under-conrol-compare", "elf文件调用管控Dbus服务检测"), ("python_import_compare", "python模块检测")]
    assert pa.MissingElfTarCompare.res_path == "/var/opt/quend/Sulvane/missing_lib"
    assert len({id(c.status) for c in CLASSES}) == len(CLASSES)
    assert all(c.__bases__ == (pa.BaseCompare,) for c in CLASSES)


class FalseDatabase:
    """A database object that tests false but is not None."""

    def __init__(self, rows):
        self.rows, self.queries = rows, []

    def __bool__(self):
        return False

    def select_all(self, sql):
        self.queries.append(sql)
        return self.rows


@pytest.mark.parametrize("cls", [pa.ConfFileCompare, pa.ServiceFileCompare, pa.PermissionCompare,
                                 pa.DesktopCompare, pa.DbusUnderControl])
def test_guard_of_the_file_checks(cls):
    log = RecordingLog()
    assert cls(None, log).compare_info() is None
    skipped = FalseDatabase([])
    assert cls(skipped, log, deb_json_dict={"/usr/lib/libx.so": "x"}).compare_info() is None
    assert skipped.queries == [] and cls.status == [] and log.lines == []
    ran = FalseDatabase([])
    cls(ran, log, deb_json_dict={}).compare_info()
    assert len(ran.queries) == 1


def test_python_import_check_runs_whatever_the_target_data(db):
    insert(db, "PYTHONIMPORTINFO", ("app", "/opt/app/x.py", "", "-1"))
    comparer(pa.PythonImportCompare, db, deb_json_dict={"/usr/lib/libx.so": "x"}).compare_info()
    assert pa.PythonImportCompare.status == [("App ( app )", "python语法兼容风险", "/opt/app/x.py")]


# ---- configuration files ---------------------------------------------------------

def test_configuration_files_changed_missing_and_unchanged(db, tmp_path):
    conf = tmp_path / "etc"
    conf.mkdir()
    same, edited, deleted = conf / "same.conf", conf / "edited.conf", conf / "deleted.conf"
    hostile = conf / "it's $(touch pwned); x.conf"
    dangling = conf / "dangling.conf"
    # md5sum escapes this name: its first field is the digest after a backslash.
    escaped, folder = conf / "back\\slash.conf", conf / "now-a-folder.conf"
    for path in (same, edited, deleted, hostile, escaped, folder):
        path.write_text("key=value\n")
    recorded = {p: md5(p) for p in (same, edited, deleted, hostile, folder)}
    recorded[escaped] = subprocess.run(["md5sum", str(escaped)], capture_output=True, text=True).stdout.split()[0]
    os.symlink(conf / "gone-target", dangling)
    insert(db, "CONFINFO", *[("app", str(p), recorded.get(p, "0" * 32), "644", "key=value\n")
                             for p in (same, edited, deleted, hostile, dangling, escaped, folder)],
           ("other", str(edited), recorded[edited], "644", ""))
    edited.write_text("key=changed\n")
    deleted.unlink()
    folder.unlink()
    folder.mkdir()
    os.chmod(same, 0o600)  # a mode change alone is no finding

    check = comparer(pa.ConfFileCompare, db)
    check.compare_info()
    assert pa.ConfFileCompare.status == [
        ("App ( app )", "配置文件改变", str(edited)),
        ("App ( app )", "配置文件缺失", str(deleted)),
        ("App ( app )", "配置文件缺失", str(dangling)),
        ("App ( app )", "配置文件改变", str(folder)),
        ("Other ( other )", "配置文件改变", str(edited)),
    ]
    assert check.log.lines == [
        ("info", "conf_change uncompat package add:app"),
        ("info", "conf_lost uncompat package add:app"), ("error", f"配置文件缺失: app/{deleted}"),
        ("info", "conf_lost uncompat package add:app"), ("error", f"配置文件缺失: app/{dangling}"),
        ("info", "conf_change uncompat package add:app"),
        ("info", "conf_change uncompat package add:other"),
    ]
    assert check.return_deb_set == {"app", "other"}
    assert not (tmp_path / "pwned").exists() and not os.path.exists("pwned")


def test_configuration_file_helpers(tmp_path):
    check = pa.ConfFileCompare(None, RecordingLog())
    text = tmp_path / "a.conf"
    text.write_text("  one  \ntwo\n")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    assert check.read_file_info(str(text)) == ["one", "two"]
    assert check.read_file_info(str(tmp_path / "missing")) == "not found file"
    assert check.read_file_info(str(tmp_path)) == "An error occurred while reading the file"
    assert check.read_file_info(str(fifo)) == "An error occurred while reading the file"
    assert check.is_modify(["a", "b"], ["a", "b"], "/etc/x") == ""
    assert check.is_modify(["a", "b"], ["a", "c"], "/etc/x") == (
        "--- base-/etc/x\n+++ deri-/etc/x\n@@ -1,2 +1,2 @@\na\n-b\n+c\n")


# ---- service files -----------------------------------------------------------------

def test_service_files(db, tmp_path):
    unit = tmp_path / "units"
    unit.mkdir()
    same, changed, deleted, unrecorded = (unit / f"{n}.service" for n in ("same", "changed", "deleted", "norec"))
    for path in (same, changed, deleted, unrecorded):
        path.write_text("[Service]\nExecStart=/bin/true\n")
    insert(db, "SERVICEINFO", ("app", str(same), md5(same)), ("app", str(changed), md5(changed)),
           ("app", str(deleted), md5(deleted)), ("other", str(unrecorded), -1))
    changed.write_text("[Service]\nExecStart=/bin/false\n")
    deleted.unlink()

    class Counting(pa.ServiceFileCompare):
        summed = []

        def init_md5sum(self, path):
            self.summed.append(path)
            return super().init_md5sum(path)

    check = Counting(db, RecordingLog(), {}, NAMES)
    check.compare_info()
    assert pa.ServiceFileCompare.status == [
        ("App ( app )", "服务文件改变", str(changed)),
        ("App ( app )", "服务文件缺失", str(deleted)),
        ("Other ( other )", "服务文件缺失", str(unrecorded)),
    ]
    assert check.log.lines == [
        ("info", "service_change uncompat package add:app"),
        ("info", "service_lost uncompat package add:app"), ("error", f"服务文件缺失: app/{deleted}"),
        ("info", "service_lost uncompat package add:other"), ("error", f"服务文件缺失: other/{unrecorded}"),
    ]
    assert check.return_deb_set == {"app", "other"}
    assert Counting.summed == [str(same), str(changed)]


def test_no_service_files_is_said_once(db):
    check = comparer(pa.ServiceFileCompare, db)
    check.compare_info()
    assert check.log.lines == [("info", "无service文件")] and pa.ServiceFileCompare.status == []


# ---- permissions -------------------------------------------------------------------

def xrw_row(deb, path, owner="root", group="root", mode=0o755):
    bits = [0o400, 0o200, 0o100, 0o40, 0o20, 0o10, 0o4, 0o2, 0o1]
    return (deb, str(path), owner, group, *["YES" if mode & b else "NO" for b in bits])


@pytest.mark.skipif(os.geteuid() != 0, reason="changing owners needs root")
def test_permissions(db, tmp_path):
    files = {n: tmp_path / n for n in ("same", "others_w", "owner_and_mode", "orphan", "deleted", "dangling")}
    for path in files.values():
        if path.name != "dangling":
            path.write_text("#!/bin/sh\n")
            os.chown(path, 0, 0)
            os.chmod(path, 0o755)
    os.symlink(tmp_path / "nowhere", files["dangling"])
    insert(db, "XRW_B", *[xrw_row("app", p) for p in files.values()])
    os.chmod(files["others_w"], 0o757)
    os.chown(files["owner_and_mode"], 65534, 0)
    os.chmod(files["owner_and_mode"], 0o700)
    os.chown(files["orphan"], 54321, 0)
    files["deleted"].unlink()
    nobody = __import__("pwd").getpwuid(65534).pw_name

    check = comparer(pa.PermissionCompare, db)
    check.compare_info()
    assert pa.PermissionCompare.status == [
        ("App ( app )", "文件权限变更", f"{files['others_w']}: 其他用户写权限从 NO 变为 YES"),
        ("App ( app )", "文件权限变更", f"{files['owner_and_mode']}: 所有者从 root 变为 {nobody}, "
                                      "组读权限从 YES 变为 NO, 组执行权限从 YES 变为 NO, "
                                      "其他用户读权限从 YES 变为 NO, 其他用户执行权限从 YES 变为 NO"),
        ("App ( app )", "文件权限变更", f"{files['orphan']}: 所有者从 root 变为 unknown"),
        ("App ( app )", "脚本文件丢失", str(files["deleted"])),
        ("App ( app )", "脚本文件丢失", str(files["dangling"])),
    ]
    assert check.log.lines == [("error", f"脚本文件丢失: {files['deleted']}"),
                               ("error", f"脚本文件丢失: {files['dangling']}")]
    assert check.return_deb_set == set() and check.unfix_deb_set == set()


# ---- desktop entries ------------------------------------------------------------------

def test_desktop_entries_programs_and_icons(db, tmp_path):
    share = tmp_path / "share"
    share.mkdir()
    desktop, program = share / "app.desktop", share / "app-bin"
    icon_a, icon_b, spaced = share / "a.png", share / "b.svg", share / "my icon.xpm"
    for path in (desktop, program, icon_a, icon_b, spaced):
        path.write_text(path.name)
    sums = {p: md5(p) for p in (desktop, program, icon_a, icon_b, spaced)}
    icons = f"{icon_a} {sums[icon_a]}\n{icon_b} {sums[icon_b]}\n"
    insert(db, "DESKTOPINFO",
           ("app", f" {desktop}\n", f" {sums[desktop]} ", str(program), sums[program], icons),
           ("other", str(desktop), sums[desktop], "", "-1", f"{spaced} {sums[spaced]}"),
           ("other", str(desktop), sums[desktop], str(program), "-1", ""))
    unchanged = comparer(pa.DesktopCompare, db)
    # Only the rows whose program is unknown ("" or "-1") report at first.
    unchanged.compare_info()
    assert pa.DesktopCompare.status == [("Other ( other )", "程序快捷方式丢失", ""),
                                        ("Other ( other )", "程序快捷方式改变", str(program))]
    pa.DesktopCompare.status.clear()

    desktop.unlink()
    program.write_text("new program")
    icon_a.write_text("new a")
    icon_b.write_text("new b")
    check = comparer(pa.DesktopCompare, db)
    check.compare_info()
    assert pa.DesktopCompare.status == [
        ("App ( app )", "桌面文件丢失", str(desktop)),
        ("App ( app )", "程序快捷方式改变", str(program)),
        ("App ( app )", "图标文件改变", str(icon_a)),
        ("App ( app )", "图标文件改变", str(icon_b)),
        ("Other ( other )", "桌面文件丢失", str(desktop)),
        ("Other ( other )", "程序快捷方式丢失", ""),
        ("Other ( other )", "桌面文件丢失", str(desktop)),
        ("Other ( other )", "程序快捷方式改变", str(program)),
    ]
    assert check.log.lines[:6] == [
        ("info", "desktop_lost uncompat package add:app"), ("error", f"desktop文件丢失: app/{desktop}"),
        ("info", "exec_changes uncompat package add:app"), ("info", "icon_change uncompat package add:app"),
        ("info", "icon_change uncompat package add:app"), ("info", "desktop_lost uncompat package add:other"),
    ]
    assert ("error", "exec文件丢失: other/") in check.log.lines
    assert check.return_deb_set == {"app", "other"}


def test_icon_line_without_checksum_stops_the_check(db, tmp_path):
    insert(db, "DESKTOPINFO", ("app", "/nonexistent.desktop", "x", "/nonexistent", "-1", "/only/a/path"))
    with pytest.raises(ValueError):
        comparer(pa.DesktopCompare, db).compare_info()
    assert [risk for _, risk, _ in pa.DesktopCompare.status] == ["桌面文件丢失", "程序快捷方式丢失"]


# ---- D-Bus names ------------------------------------------------------------------------

def test_controlled_dbus_names(db):
    first, second = sorted(dbus_list_set)[:2]
    insert(db, "DBUSLISTINFO",
           ("app", "/usr/bin/app", f"org.example.One\n  {first}  \n{second}\nnet.other.Two\ncom.x.Y", "deb"),
           ("app", "/usr/lib/libdep.so", first, "dep"),
           ("app", "/usr/bin/none", f"{first.upper()}\n{first}.Extra\n", "deb"),
           ("app", "/usr/bin/empty", "", "deb"))
    check = comparer(pa.DbusUnderControl, db)
    check.compare_info()
    status = pa.DbusUnderControl.status
    assert [(label, risk) for label, risk, _ in status] == [("App ( app )", "文件内调用受限dbus服务")] * 2
    head, names = status[0][2].split("： 调用服务 ")
    assert head == "涉及文件 /usr/bin/app" and sorted(names.split("\n")) == [first, second]
    assert status[1][2] == f"涉及文件 /usr/lib/libdep.so： 调用服务 {first}"
    assert check.log.lines == [] and check.return_deb_set == set() and check.unfix_deb_set == set()


# ---- missing libraries --------------------------------------------------------------------

@pytest.fixture
def shrunken_library(tmp_path):
    """A library recorded with two symbols that now provides one, reached
    through a symbolic link, with the set-user bit on the file."""
    lib = tmp_path / "lib"
    source = "int kept(void) { return 1; }\nint lost(void) { return 2; }\n"
    compile_c(source, lib / "libshrunk.so.1.0", shared=True, soname="libshrunk.so.1",
              version_script="{ global: kept; lost; local: *; };")
    compile_c("int kept(void) { return 1; }\n", lib / "libshrunk.so.1.0", shared=True, soname="libshrunk.so.1",
              version_script="{ global: kept; local: *; };")
    os.chmod(lib / "libshrunk.so.1.0", 0o4755)
    os.symlink("libshrunk.so.1.0", lib / "libshrunk.so.1")
    return lib / "libshrunk.so.1"


def test_missing_library_collection(db, tmp_path, shrunken_library):
    res_path = str(tmp_path / "missing_lib")
    # As the ELF collection records them: the links with an empty provide,
    # each library's symbols once, in SYMINFO. A row's own text counts first.
    insert(db, "SYMINFO", (str(shrunken_library), "libshrunk.so.1", "kept\nlost"),
           (str(tmp_path / "gone.so"), "gone.so", "lost"))
    insert(db, "EXEINFO", ("app", "/usr/bin/app", str(shrunken_library), ""),
           ("app", "/usr/bin/app2", "/usr/lib/other.so", ""))
    insert(db, "SOINFO", ("other", "/usr/lib/libo.so", str(shrunken_library), "kept"),
           ("../escape", "/usr/lib/x.so", str(shrunken_library), ""),
           ("app", "/usr/lib/y.so", str(tmp_path / "gone.so"), ""))
    check = comparer(pa.MissingElfTarCompare, db)
    check.res_path = res_path
    check.compare_info()
    copy = tmp_path / "missing_lib" / "app" / "lib" / "libshrunk.so.1"
    assert copy.is_file() and not copy.is_symlink()
    assert copy.read_bytes() == shrunken_library.read_bytes()
    assert copy.stat().st_mode & 0o7777 == 0o755
    assert check.log.lines == [
        ("info", "missing_sym: {'lost'}"),
        ("info", "missing_sym: {'lost'}"),
        ("error", f"missing_lib: package name ../escape cannot name a folder, {shrunken_library} not copied"),
        ("info", "missing_sym: {'lost'}"),
        ("error", f"missing_lib: {tmp_path / 'gone.so'} is gone, not copied"),
    ]
    assert not (tmp_path / "escape").exists()
    with tarfile.open(res_path + ".tar.gz") as archive:
        assert sorted(archive.getnames()) == [".", "./app", "./app/lib", "./app/lib/libshrunk.so.1"]
    assert pa.MissingElfTarCompare.status == [] and check.return_deb_set == set()


def test_missing_library_collection_without_recorded_symbols(db, tmp_path):
    insert(db, "EXEINFO", ("app", "/usr/bin/app", "/usr/lib/x86_64-linux-gnu/libc.so.6", ""))
    check = comparer(pa.MissingElfTarCompare, db)
    check.res_path = str(tmp_path / "missing_lib")
    check.compare_info()
    assert check.log.lines == [] and not (tmp_path / "missing_lib").exists()
    assert not (tmp_path / "missing_lib.tar.gz").exists()


# ---- Python imports ---------------------------------------------------------------------------

def test_python_imports_against_the_target_release(db):
    insert(db, "PYTHONIMPORTINFO",
           ("app", "/opt/app/broken.py", "/usr/lib/python3/dist-packages/m.py|python3-m", "-1"),
           ("app", "/opt/app/main.py", "\n".join([
               "os.path",
               "/usr/lib/python3/dist-packages/lost.py|python3-m",
               "/usr/lib/python3/dist-packages/m.py|python3-m",
               "/usr/lib/python3/dist-packages/kept.py|python3-m",
               "/usr/lib/python3/dist-packages/n.py|python3-unknown",
               "/usr/lib/python3/dist-packages/p.py|odd|name",
               "/usr/lib/python3/dist-packages/lost.py|python3-m",
               "/usr/lib/python3/dist-packages/unread.py|python3-m",
           ]), ""))
    insert(db, "PYTHONATTRINFO", ("/usr/lib/python3/dist-packages/m.py", "old\n"),
           (" /usr/lib/python3/dist-packages/m.py ", " f\ng \n"), ("", "ignored"),
           ("/usr/lib/python3/dist-packages/kept.py", "f"), ("/usr/lib/python3/dist-packages/unread.py", "f"))
    targets = {"python3-m": ["/usr/lib/python3/dist-packages/m.py", "/usr/lib/python3/dist-packages/kept.py",
                             "/usr/lib/python3/dist-packages/unread.py"],
               "odd|name": ["/usr/lib/python3/dist-packages/p.py"]}
    # unread.py may answer any name (the check could not read it): nothing
    # is gone from it.
    check = comparer(pa.PythonImportCompare, db, python_json_dict=targets,
                     pyfile_json_dict={"/usr/lib/python3/dist-packages/m.py": ["f", "h"],
                                       "/usr/lib/python3/dist-packages/kept.py": ["f"],
                                       "/usr/lib/python3/dist-packages/unread.py": None})
    check.compare_info()
    assert pa.PythonImportCompare.status == [
        ("App ( app )", "python语法兼容风险", "/opt/app/broken.py"),
        ("App ( app )", "python文件丢失", "/usr/lib/python3/dist-packages/lost.py"),
        ("App ( app )", "文件内属性缺失({'g'})", "/opt/app/main.py"),
        ("App ( app )", "python文件丢失", "/usr/lib/python3/dist-packages/lost.py"),
    ]
    assert check.log.lines == [
        ("info", "python语法兼容风险(app)"),
        ("info", "python文件丢失(/usr/lib/python3/dist-packages/lost.py)"),
        ("info", "文件内属性缺失({'g'})"),
        ("info", "python文件丢失(/usr/lib/python3/dist-packages/lost.py)"),
    ]
    assert check.unfix_deb_set == {"App"} and check.return_deb_set == set()


def test_python_imports_without_target_data_give_syntax_findings_only(db):
    insert(db, "PYTHONIMPORTINFO", ("app", "/opt/a.py", "/x.py|pkg", ""), ("app", "/opt/b.py", "", "-1"))
    check = comparer(pa.PythonImportCompare, db)
    check.compare_info()
    assert pa.PythonImportCompare.status == [("App ( app )", "python语法兼容风险", "/opt/b.py")]


def test_findings_gather_per_class_over_calls_and_objects(db, tmp_path):
    path = tmp_path / "gone.conf"
    insert(db, "CONFINFO", ("app", str(path), "x", "644", ""))
    comparer(pa.ConfFileCompare, db).compare_info()
    comparer(pa.ConfFileCompare, db).compare_info()
    assert len(pa.ConfFileCompare.status) == 2 and pa.ServiceFileCompare.status == []



def test_collected_then_changed_end_to_end(tmp_path):
    """The collectors record a package's files; nothing has changed yet and
    the comparers report nothing; then a configuration file is edited, the
    service file deleted and a script opened to everyone, and each of the
    three checks reports its finding."""
    from Sulvane import harvest_payload as hp

    tree = tmp_path / "root"
    conf = tree / "etc/app/app.conf"
    unit = tree / "lib/systemd/system/app.service"
    script = tree / "usr/bin/app-wrapper"
    for path, text in ((conf, "a=1\n"), (unit, "[Service]\nExecStart=/bin/true\n"), (script, "#!/bin/sh\n")):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    os.chmod(script, 0o755)
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    db.create_table(hp.ElfInfo.table)
    deb_dict = {"app": [str(conf), str(unit), str(script)]}
    for collector in (hp.ConfInfo, hp.ServiceInfo, hp.ShellInfo, hp.PermissionInfo):
        collector(db, RecordingLog(), deb_dict, NAMES).run()
    checks = [pa.ConfFileCompare, pa.ServiceFileCompare, pa.PermissionCompare]

    for cls in checks:
        comparer(cls, db).compare_info()
    assert [cls.status for cls in checks] == [[], [], []]

    conf.write_text("a=2\n")
    unit.unlink()
    os.chmod(script, 0o757)
    found = {cls: comparer(cls, db) for cls in checks}
    for check in found.values():
        check.compare_info()
    assert pa.ConfFileCompare.status == [("App ( app )", "配置文件改变", str(conf))]
    assert pa.ServiceFileCompare.status == [("App ( app )", "服务文件缺失", str(unit))]
    assert pa.PermissionCompare.status == [
        ("App ( app )", "文件权限变更", f"{script}: 其他用户写权限从 NO 变为 YES")]
    assert [c.return_deb_set for c in found.values()] == [{"app"}, {"app"}, set()]
