"""Sulvane.settings_repair: module set-up, the restoration of recorded
configuration files (package records from CONFINFO and the driver's system
records) and the re-selection of the recorded Java runtime."""
import hashlib
import os
import sqlite3
import stat
import subprocess
from pathlib import Path

import pytest

from helpers import RecordingLog, fresh_layout, run_fresh, run_in_namespace, write_file
from Sulvane import harvest_payload as hp
from Sulvane import settings_repair as sr
from Sulvane.sqlstore import MorvikUpGradeDataBase

CONF_TABLE = """
    CREATE TABLE CONFINFO(
    debname TEXT NOT NULL,
    file TEXT NOT NULL,
    check_sum TEXT NOT NULL,
    mod TEXT NOT NULL,
    info TEXT NOT NULL);"""
CONF_INSERT = "INSERT INTO CONFINFO (debname, file, check_sum,mod, info) VALUES (?,?,?,?,?)"
JAR_TABLE = """
        CREATE TABLE JARINFO(
        debname TEXT  NOT NULL,
        jarfile   TEXT    NOT NULL,
        version     TEXT    NOT NULL)"""
JAR_INSERT = "INSERT INTO JARINFO (debname,jarfile,version) VALUES (?,?,?)"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def db(tmp_path):
    database = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    database.create_table(CONF_TABLE)
    database.create_table(JAR_TABLE)
    yield database
    database.close()


# ---- module set-up ----------------------------------------------------------------


def test_module_namespace_and_classes():
    layout = fresh_layout("Sulvane.settings_repair")
    assert layout["names"] == ["os", "shutil", "subprocess", "Base", "MorvikUpGradeDataBase", "result_path", "Path",
                               "ThirdConf", "FixJar", "FixSysConf"]
    assert layout["classes"] == {
        "ThirdConf": {"bases": ["Sulvane.groundwork.Base"], "body": ["__init__", "conf_fix", "run"]},
        "FixJar": {"bases": ["Sulvane.groundwork.Base"], "body": ["__init__", "get_all_java_bin", "java_fix", "run"]},
        "FixSysConf": {"bases": ["Sulvane.groundwork.Base"],
                       "body": ["name", "sys_conf_dict", "__init__", "fix_system_conf", "run"]},
    }
    assert (sr.FixSysConf.name, sr.FixSysConf.sys_conf_dict) == ("fix-system-config-file", {})


@pytest.mark.parametrize("module, name", [("sqlstore", "MorvikUpGradeDataBase"), ("toolbelt", "result_path")])
def test_import_needs_the_unused_names(module, name):
    proc = run_fresh(f"""
        from Sulvane import {module}
        del {module}.{name}
        from Sulvane import settings_repair
    """, check=False)
    assert proc.returncode != 0 and "ImportError: cannot import name" in proc.stderr and name in proc.stderr


def test_constructors_hand_everything_to_the_repair_base():
    expected = {"database": "db", "log": "log"}
    for cls in (sr.ThirdConf, sr.FixJar, sr.FixSysConf):
        assert vars(cls("db", log="log")) == expected
        with pytest.raises(TypeError):
            cls("db", "log", "surplus")


def test_system_repair_runs_only_with_records(monkeypatch):
    calls = []

    class Watched(sr.FixSysConf):
        def fix_system_conf(self):
            calls.append(self)
            return "ignored"

    log = RecordingLog()
    before = Watched(None, log)
    assert before.run() is None and calls == [] and log.lines == []

    monkeypatch.setattr(sr.FixSysConf, "sys_conf_dict", {"x": {}})
    after = Watched(None, log)
    assert before.run() is None and after.run() is None
    assert calls == [before, after]

    own = Watched(None, log)
    own.sys_conf_dict = {}
    assert own.run() is None and calls == [before, after]


def test_entries_return_none_whatever_the_worker_returns():
    class ThirdLike(sr.ThirdConf):
        def conf_fix(self):
            return 1

    class JarLike(sr.FixJar):
        def java_fix(self):
            return 2

    assert ThirdLike(None, None).run() is None and JarLike(None, None).run() is None


# ---- configuration-file restoration -------------------------------------------------


def record(db, path, content, mode, checksum=None, package="pkg"):
    db.insert(CONF_INSERT, (package, str(path), checksum or md5(content), mode, content))


def dump(path):
    with sqlite3.connect(path) as conn:
        return list(conn.iterdump())


def test_package_files_are_restored_row_by_row(db, tmp_path):
    folder = tmp_path / "etc"
    folder.mkdir()
    same = folder / "same.conf"
    write_file(same, "a=1\n", 0o644)
    remoded = folder / "remoded.conf"
    write_file(remoded, "b=1\n", 0o600)
    changed = folder / "changed.conf"
    write_file(changed, "c=2\n", 0o640)
    missing = folder / "missing.conf"
    lost = tmp_path / "gone" / "lost.conf"
    twice = folder / "twice.conf"

    record(db, same, "a=1\n", "644")
    record(db, remoded, "b=1\n", "640")
    record(db, changed, "c=1\n", "640")
    record(db, missing, "d=1\n", "600")
    record(db, lost, "e=1\n", "644")
    record(db, twice, "first\n", "644", package="one")
    record(db, twice, "second\n", "600", package="two")
    db.commit()
    same_inode = same.stat().st_ino
    before = dump(tmp_path / "result.db")

    log = RecordingLog()
    assert sr.ThirdConf(db, log).run() is None

    assert same.stat().st_ino == same_inode and mode_of(same) == 0o644
    assert remoded.read_text() == "b=1\n" and mode_of(remoded) == 0o640
    assert changed.read_text() == "c=1\n" and mode_of(changed) == 0o640
    assert missing.read_text() == "d=1\n" and mode_of(missing) == 0o600
    assert not lost.parent.exists()
    assert twice.read_text() == "second\n" and mode_of(twice) == 0o600
    assert sorted(os.listdir(folder)) == ["changed.conf", "missing.conf", "remoded.conf", "same.conf", "twice.conf"]
    assert log.lines[:5] == [
        ("info", "获取配置文件信息"),
        ("info", f"{remoded}文件权限修复"),
        ("info", f"{changed}文件内容修复"),
        ("info", f"{missing}文件内容修复"),
        ("info", f"{lost}文件内容修复"),
    ]
    level, text = log.lines[5]
    assert level == "error" and text.startswith(f"{lost}文件内容修复失败: [Errno 2] No such file or directory")
    assert log.lines[6:] == [("info", f"{twice}文件内容修复"), ("info", f"{twice}文件内容修复")]
    assert dump(tmp_path / "result.db") == before


def test_an_empty_table_only_logs_the_opening_line(db):
    log = RecordingLog()
    sr.ThirdConf(db, log).conf_fix()
    assert log.lines == [("info", "获取配置文件信息")]


def test_a_missing_table_reaches_the_driver(tmp_path):
    database = MorvikUpGradeDataBase.create(str(tmp_path / "empty.db"))
    with pytest.raises(sqlite3.OperationalError, match="no such table: CONFINFO"):
        sr.ThirdConf(database, RecordingLog()).run()


@pytest.mark.parametrize("mode", ["-1", "", "rw-r--r--", "0o644", "+644", " 644", "6_44", "17777"])
def test_only_a_plain_octal_mode_is_applied(db, tmp_path, mode):
    changed = tmp_path / "changed.conf"
    write_file(changed, "old\n", 0o640)
    remoded = tmp_path / "remoded.conf"
    write_file(remoded, "same\n", 0o640)
    missing = tmp_path / "missing.conf"
    record(db, changed, "new\n", mode)
    record(db, remoded, "same\n", mode)
    record(db, missing, "new\n", mode)

    log = RecordingLog()
    sr.ThirdConf(db, log).run()

    assert changed.read_text() == "old\n" and mode_of(changed) == 0o640
    assert remoded.read_text() == "same\n" and mode_of(remoded) == 0o640
    assert not missing.exists()
    refusal = f"not a plain octal permission mode: {mode!r}"
    assert log.lines[1:] == [
        ("info", f"{changed}文件内容修复"),
        ("error", f"conf_fix 处理 {changed} 时异常: {refusal}"),
        ("info", f"{remoded}文件权限修复"),
        ("error", f"conf_fix 处理 {remoded} 时异常: {refusal}"),
        ("info", f"{missing}文件内容修复"),
        ("error", f"{missing}文件内容修复失败: {refusal}"),
    ]
    assert sorted(n for n in os.listdir(tmp_path) if "conf" in n) == ["changed.conf", "remoded.conf"]


def test_set_id_bits_come_only_from_the_record(db, tmp_path):
    dropped = tmp_path / "dropped.conf"
    write_file(dropped, "x\n", 0o4755)
    rewritten = tmp_path / "rewritten.conf"
    write_file(rewritten, "old\n", 0o6755)
    recorded = tmp_path / "recorded.conf"
    record(db, dropped, "x\n", "755")
    record(db, rewritten, "new\n", "644")
    record(db, recorded, "y\n", "2750")

    sr.ThirdConf(db, RecordingLog()).run()

    assert mode_of(dropped) == 0o755
    assert rewritten.read_text() == "new\n" and mode_of(rewritten) == 0o644
    assert mode_of(recorded) == 0o2750


def test_a_symbolic_link_at_the_path_is_never_followed(db, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "target.conf"
    write_file(target, "theirs\n", 0o600)
    changed_link = tmp_path / "changed.conf"
    changed_link.symlink_to(target)
    remoded_link = tmp_path / "remoded.conf"
    remoded_link.symlink_to(target)
    dangling = tmp_path / "dangling.conf"
    dangling.symlink_to(elsewhere / "absent.conf")
    record(db, changed_link, "mine\n", "644")
    record(db, remoded_link, "theirs\n", "644")
    record(db, dangling, "mine\n", "644")

    log = RecordingLog()
    sr.ThirdConf(db, log).run()

    assert target.read_text() == "theirs\n" and mode_of(target) == 0o600
    assert not (elsewhere / "absent.conf").exists()
    for link in (changed_link, remoded_link, dangling):
        assert link.is_symlink()
    refusal = "[Errno 40] symbolic link not followed"
    assert log.lines[1:] == [
        ("info", f"{changed_link}文件内容修复"),
        ("error", f"conf_fix 处理 {changed_link} 时异常: {refusal}: '{changed_link}'"),
        ("info", f"{remoded_link}文件权限修复"),
        ("error", f"conf_fix 处理 {remoded_link} 时异常: {refusal}: '{remoded_link}'"),
        ("info", f"{dangling}文件内容修复"),
        ("error", f"{dangling}文件内容修复失败: {refusal}: '{dangling}'"),
    ]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_a_rewritten_file_keeps_its_owner_and_group(db, tmp_path):
    owned = tmp_path / "owned.conf"
    owned.write_text("old\n")
    os.chown(owned, 4321, 4322)
    owned.chmod(0o4750)
    record(db, owned, "new\n", "4750")
    sr.ThirdConf(db, RecordingLog()).run()
    info = owned.stat()
    assert owned.read_text() == "new\n"
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (4321, 4322, 0o4750)


def test_odd_rows_are_logged_and_passed_over(tmp_path):
    good = tmp_path / "good.conf"

    class Rows:
        def select_all(self, sql):
            assert sql == "SELECT debname,file,check_sum,mod,info FROM CONFINFO"
            return [("p",), ("p", "/short", "x", "644"), ("p", str(good), md5("ok\n"), "644", "ok\n", "surplus"),
                    ("p", str(good), md5("ok\n"), "644", "ok\n")]

    log = RecordingLog()
    sr.ThirdConf(Rows(), log).run()
    assert good.read_text() == "ok\n"
    assert log.lines[1:4] == [
        ("error", "conf_fix 处理 unknown 时异常: not enough values to unpack (expected 5, got 1)"),
        ("error", "conf_fix 处理 /short 时异常: not enough values to unpack (expected 5, got 4)"),
        ("error", f"conf_fix 处理 {good} 时异常: too many values to unpack (expected 5)"),
    ]


# Bytes a configuration file may hold that are no text in the locale's
# encoding: Latin-1, a lone byte of a UTF-8 sequence, NUL and CR LF.
ODD_BYTES = b"caf\xe9=1\r\nname=\xff\x00\xc3\n"


def test_collected_files_come_back_byte_for_byte(tmp_path):
    """What the configuration collector records, the repair writes back
    exactly: odd bytes, a binary file and plain text, changed or removed."""
    contents = {"latin.conf": ODD_BYTES, "binary.cfg": bytes(range(256)), "plain.ini": "ä=1\r\n".encode(),
                "gone.json": ODD_BYTES + b"gone\n"}
    paths = {}
    for name, data in contents.items():
        paths[name] = tmp_path / name
        paths[name].write_bytes(data)
        paths[name].chmod(0o640)
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    hp.ConfInfo(db, RecordingLog(), {"pkg": [str(p) for p in paths.values()]}, {}).run()
    for name, path in paths.items():
        if name == "gone.json":
            path.unlink()
        else:
            path.write_bytes(b"changed\n")

    log = RecordingLog()
    sr.ThirdConf(db, log).run()

    assert {name: path.read_bytes() for name, path in paths.items()} == contents
    assert all(mode_of(path) == 0o640 for path in paths.values())
    assert [level for level, _ in log.lines] == ["info"] * 5


def test_content_that_does_not_give_the_recorded_checksum_is_left_alone(tmp_path):
    """Records of other forms (read with replacement characters, NULL,
    bytes of another file, a number) cannot give back the recorded bytes:
    the file is logged and left as it is, changed or missing."""
    database = tmp_path / "old.db"
    with sqlite3.connect(database) as conn:
        conn.execute("CREATE TABLE CONFINFO(debname TEXT, file TEXT, check_sum TEXT, mod TEXT, info TEXT)")
        recorded = hashlib.md5(ODD_BYTES).hexdigest()
        stored = {"replaced": ODD_BYTES.decode("utf-8", "replace"), "null": None, "blob": b"other bytes\n",
                  "number": 7}
        for name, info in stored.items():
            for state in ("changed", "missing"):
                conn.execute(CONF_INSERT, ("pkg", str(tmp_path / f"{name}-{state}.conf"), recorded, "644", info))
    for name in stored:
        (tmp_path / f"{name}-changed.conf").write_bytes(b"as it is now\n")
    db = MorvikUpGradeDataBase(str(database))

    log = RecordingLog()
    sr.ThirdConf(db, log).run()

    refusal = "the recorded content does not give the recorded checksum"
    expected = [("info", "获取配置文件信息")]
    for name in stored:
        changed, missing = tmp_path / f"{name}-changed.conf", tmp_path / f"{name}-missing.conf"
        assert changed.read_bytes() == b"as it is now\n" and not missing.exists()
        expected += [("info", f"{changed}文件内容修复"), ("error", f"conf_fix 处理 {changed} 时异常: {refusal}"),
                     ("info", f"{missing}文件内容修复"), ("error", f"{missing}文件内容修复失败: {refusal}")]
    assert log.lines == expected
    assert sorted(os.listdir(tmp_path)) == sorted([f"{n}-changed.conf" for n in stored] + ["old.db"])


def test_system_records_are_written_as_handed(tmp_path):
    """The driver's records carry no recorded file: text goes out in the
    locale's encoding with escaped bytes restored, bytes as they are."""
    escaped, raw = tmp_path / "escaped.conf", tmp_path / "raw.conf"
    repair = sr.FixSysConf(None, RecordingLog())
    repair.sys_conf_dict = {
        "escaped": {"file": str(escaped), "content": ODD_BYTES.decode("utf-8", "surrogateescape"), "md5": "x",
                    "mod": "644"},
        "raw": {"file": str(raw), "content": ODD_BYTES, "md5": "x", "mod": "600"},
    }
    repair.run()
    assert escaped.read_bytes() == ODD_BYTES == raw.read_bytes()


def test_system_records_stop_at_the_first_failure(tmp_path):
    class Repair(sr.FixSysConf):
        pass

    number = tmp_path / "number.conf"
    nomd5 = tmp_path / "nomd5.conf"
    orphan = tmp_path / "gone" / "orphan.conf"
    later = tmp_path / "later.conf"
    log = RecordingLog()
    repair = Repair(None, log)
    repair.sys_conf_dict = {
        "number": {"file": str(number), "content": 42, "md5": "x", "mod": "644"},
        "nomd5": {"file": str(nomd5), "content": "n\n", "mod": "600"},
        "orphan": {"file": str(orphan), "content": "o\n", "md5": "x", "mod": "644"},
        "later": {"file": str(later), "content": "l\n", "md5": "x", "mod": "644"},
    }
    with pytest.raises(FileNotFoundError):
        repair.run()
    assert number.read_text() == "42" and mode_of(number) == 0o644
    assert nomd5.read_text() == "n\n" and mode_of(nomd5) == 0o600
    assert not later.exists()
    assert log.lines == [("info", f"{p}文件内容修复") for p in (number, nomd5, orphan)]

    # The same record without a checksum raises once its file exists.
    repair.sys_conf_dict = {"nomd5": {"file": str(nomd5), "content": "n\n", "mod": "600"}}
    with pytest.raises(KeyError, match="md5"):
        repair.run()


def test_a_bad_system_mode_leaves_the_file_and_raises(tmp_path):
    kept = tmp_path / "kept.conf"
    kept.write_text("old\n")
    repair = sr.FixSysConf(None, RecordingLog())
    repair.sys_conf_dict = {"k": {"file": str(kept), "content": "new\n", "md5": "x", "mod": 644}}
    with pytest.raises(ValueError, match="not a plain octal permission mode: 644"):
        repair.run()
    assert kept.read_text() == "old\n"


# ---- Java runtime re-selection --------------------------------------------------------


@pytest.fixture
def alternatives(tmp_path, path_stubs, monkeypatch):
    """A stub update-alternatives over stub runtimes that print given banners;
    every call is recorded in calls.log."""
    calls = tmp_path / "calls.log"
    listing = tmp_path / "java.list"
    listing.write_text("")
    monkeypatch.setenv("STUB_CALLS", str(calls))
    monkeypatch.setenv("STUB_LIST", str(listing))
    path_stubs.add("update-alternatives", """
        echo "update-alternatives $*" >> "$STUB_CALLS"
        case "$1" in
        --list) cat "$STUB_LIST" ;;
        --set) if [ -n "$STUB_SET_FAILS" ]; then echo "update-alternatives: error: alternative $3 not registered" >&2; exit 2; fi ;;
        esac
    """)

    class Runtimes:
        def add(self, relative, banner):
            java = tmp_path / relative
            java.parent.mkdir(parents=True, exist_ok=True)
            (java.parent / "banner").write_text(banner)
            java.write_text('#!/bin/sh\necho "probe $0 $*" >> "$STUB_CALLS"\n'
                            'cat "$(dirname "$0")/banner" >&2\necho out\n')
            java.chmod(0o755)
            return str(java)

        def register(self, *paths):
            listing.write_text("".join(p + "\n" for p in paths))

        def calls(self):
            return calls.read_text().splitlines() if calls.exists() else []

    return Runtimes()


BANNER_17 = 'openjdk version "17.0.15" 2025-04-15\nOpenJDK Runtime Environment (build 17.0.15+6)\n'
BANNER_11 = 'openjdk version "11.0.22" 2024-01-16\nOpenJDK Runtime Environment (build 11.0.22+7)\n'


def test_an_empty_jar_table_only_lists_the_runtimes(db, alternatives):
    alternatives.register(alternatives.add("j17/java", BANNER_17))
    log = RecordingLog()
    assert sr.FixJar(db, log).run() is None
    assert alternatives.calls() == ["update-alternatives --list java"] and log.lines == []


def test_the_first_runtime_printing_the_first_rows_banner_is_selected(db, alternatives):
    j11 = alternatives.add("j11/java", BANNER_11)
    j17 = alternatives.add("j17/java", BANNER_17)
    twin = alternatives.add("twin/java", BANNER_17)
    alternatives.register(j11, j17, twin)
    db.insert(JAR_INSERT, ("a", "/a.jar\n", BANNER_17))
    db.insert(JAR_INSERT, ("b", "/b.jar\n", BANNER_11))
    log = RecordingLog()
    sr.FixJar(db, log).run()
    assert alternatives.calls() == ["update-alternatives --list java", f"probe {j11} -version",
                                    f"probe {j17} -version", f"update-alternatives --set java {j17}"]
    assert log.lines == []


def test_a_banner_must_match_exactly(db, alternatives):
    alternatives.register(alternatives.add("j17/java", BANNER_17.rstrip("\n")), alternatives.add("j17b/java", BANNER_17 + " "))
    db.insert(JAR_INSERT, ("a", "/a.jar\n", BANNER_17))
    sr.FixJar(db, RecordingLog()).run()
    assert not any(call.startswith("update-alternatives --set") for call in alternatives.calls())


def test_odd_runtime_paths_are_probed_as_one_argument(db, alternatives, tmp_path):
    odd = alternatives.add("with blank; $(touch injected)/java", BANNER_17)
    alternatives.register("/nonexistent/bin/java", "", odd)
    db.insert(JAR_INSERT, ("a", "/a.jar\n", BANNER_17))
    sr.FixJar(db, RecordingLog()).run()
    assert alternatives.calls()[-2:] == [f"probe {odd} -version", f"update-alternatives --set java {odd}"]
    assert not (tmp_path / "injected").exists() and not Path("injected").exists()


def test_a_refused_selection_is_logged(db, alternatives, monkeypatch):
    j17 = alternatives.add("j17/java", BANNER_17)
    alternatives.register(j17)
    db.insert(JAR_INSERT, ("a", "/a.jar\n", BANNER_17))
    monkeypatch.setenv("STUB_SET_FAILS", "1")
    log = RecordingLog()
    sr.FixJar(db, log).run()
    assert log.lines == [("error", f"update-alternatives --set java {j17} 失败 (2): "
                                   f"update-alternatives: error: alternative {j17} not registered")]


def test_the_runtime_list_comes_through_run_command(db):
    class Listed(sr.FixJar):
        def run_command(self, cmd):
            assert cmd == "update-alternatives --list java"
            return "/a/java\n/b/java\n"

    assert Listed(db, None).get_all_java_bin() == ["/a/java", "/b/java"]
    assert type(Listed(db, None).get_all_java_bin()) is list


@pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/var/lib/dpkg/alternatives/java"),
                    reason="needs root and a registered Java runtime")
def test_the_recorded_runtime_is_selected_on_this_machine(tmp_path):
    """The real update-alternatives, with the alternatives folders laid over
    in a private mount namespace so the machine's selection stays as it is."""
    runtime = subprocess.run(["update-alternatives", "--list", "java"], capture_output=True, text=True).stdout.split()[0]
    banner = subprocess.run([runtime, "-version"], capture_output=True, text=True).stderr
    out = run_in_namespace(f"""
        import subprocess
        from helpers import RecordingLog
        from Sulvane import settings_repair as sr
        from Sulvane.sqlstore import MorvikUpGradeDataBase
        db = MorvikUpGradeDataBase.create({str(tmp_path / "r.db")!r})
        db.create_table({JAR_TABLE!r})
        db.insert({JAR_INSERT!r}, ("app", "/app.jar\\n", {banner!r}))
        log = RecordingLog()
        sr.FixJar(db, log).run()
        print(log.lines)
        print(subprocess.run(["update-alternatives", "--query", "java"], capture_output=True, text=True).stdout)
    """, overlays={"/etc/alternatives": tmp_path / "etc-alternatives",
                   "/var/lib/dpkg/alternatives": tmp_path / "dpkg-alternatives"})
    lines = out.stdout.splitlines()
    assert lines[0] == "[]"
    assert "Status: manual" in lines and f"Value: {runtime}" in lines
