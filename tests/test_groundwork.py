"""Sulvane.groundwork: the stand-in base classes and their helpers.

ELF answers are checked against nm, objdump and strings on gcc-built
fixtures and on this machine's own libraries.
"""
import collections
import hashlib
import json
import locale
import os
import random
import shutil
import sqlite3
import subprocess
import textwrap
import threading
import unittest.mock
from pathlib import Path

import pytest

from helpers import (PYTHON, RecordingLog, compile_c, held_against_the_interpreters, lay_out, names_found,
                     newer_pythons, nm_symbols, python_env, run_fresh, symbol_set)
import star_layers

from Sulvane import groundwork

SYSTEM_LIBS = Path("/usr/lib/x86_64-linux-gnu")

LIBDEMO_SOURCE = """
    #include <stdio.h>
    int demo_v1(void) { return 1; }
    int demo_v2(void) { puts("new"); return 2; }
    int demo_plain = 3;
    __asm__(".symver demo_v1, demo@VERS_1.0");
    __asm__(".symver demo_v2, demo@@VERS_2.0");
"""
LIBDEMO_VERSIONS = """
    VERS_1.0 { global: demo; local: *; };
    VERS_2.0 { global: demo; demo_plain; } VERS_1.0;
"""


@pytest.fixture(scope="module")
def elf(tmp_path_factory):
    """A versioned library, a library without SONAME, a program linking the
    first through RUNPATH $ORIGIN/../lib, a static program and a text file,
    laid out like an installed package under opt/app."""
    root = tmp_path_factory.mktemp("elf")
    files = {}
    files["lib"] = compile_c(LIBDEMO_SOURCE, root / "opt/app/lib/libdemo.so.1", shared=True,
                             soname="libdemo.so.1", version_script=LIBDEMO_VERSIONS)
    files["nosoname"] = compile_c("int helper(void) { return 0; }", root / "opt/app/lib/libhelper.so.1.2",
                                  shared=True)
    files["app"] = compile_c("""
        extern int demo(void);
        int main(void) { return demo(); }
    """, root / "opt/app/bin/tool", libs=[str(files["lib"])], rpath="$ORIGIN/../lib")
    files["static"] = compile_c("int main(void) { return 0; }", root / "opt/app/bin/static", static=True)
    files["text"] = root / "opt/app/README"
    files["text"].write_text("plain text\n")
    files["root"] = root
    return files


def base(**kwargs):
    return groundwork.BaseCompare(None, None, **kwargs)


def objdump_dynamic(path):
    out = subprocess.run(["objdump", "-p", str(path)], capture_output=True, text=True,
                         errors="backslashreplace").stdout
    needed = [line.split()[1] for line in out.splitlines() if line.split()[:1] == ["NEEDED"]]
    sonames = [line.split()[1] for line in out.splitlines() if line.split()[:1] == ["SONAME"]]
    return needed, sonames[-1] if sonames else None


# ---- classes ---------------------------------------------------------------------


class RecordingDb:
    """A real SQLite database behind the wrapper calls the bases make."""

    def __init__(self, path):
        self.conn = sqlite3.connect(path)
        self.calls = []

    def create_table(self, sql):
        self.calls.append("create_table")
        self.conn.execute(sql)
        self.conn.commit()

    def insert(self, sql, values):
        self.calls.append("insert")
        self.conn.execute(sql, values)

    def commit(self):
        self.calls.append("commit")
        self.conn.commit()


def test_collector_run_creates_collects_and_commits(tmp_path):
    class Collector(groundwork.BaseCollect):
        table = "CREATE TABLE T (debname TEXT)"

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)

        def collect_info(self):
            for name in self.deb_dict:
                self.database.insert("INSERT INTO T VALUES (?)", (name,))

    db = RecordingDb(str(tmp_path / "r.db"))
    collector = Collector(db, "LOG", deb_dict={"a": [], "b": []})
    assert (collector.log, collector.deb_name) == ("LOG", {})
    assert collector.run() is None
    assert db.calls == ["create_table", "insert", "insert", "commit"]
    # Committed: a second connection sees the rows.
    assert sqlite3.connect(str(tmp_path / "r.db")).execute("SELECT * FROM T").fetchall() == [("a",), ("b",)]


def test_collector_run_uses_the_subclass_create_table(tmp_path):
    class TwoTables(groundwork.BaseCollect):
        table_a, table_b = "CREATE TABLE A (x)", "CREATE TABLE B (x)"

        def create_table(self):
            self.database.create_table(self.table_a)
            self.database.create_table(self.table_b)

        def collect_info(self):
            pass

    db = RecordingDb(str(tmp_path / "r.db"))
    TwoTables(db, None).run()
    assert db.calls == ["create_table", "create_table", "commit"]


def test_comparer_members():
    class Compare(groundwork.BaseCompare):
        status = []

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)

    first = Compare("DB", "LOG", {"p": ["/x"]}, {"p": "P"}, "SYMDB", {"src": "1.0"}, {"lib": "sym"})
    second = Compare(None, None)
    assert (first.database, first.log, first.symbol_db, first.name_version) == ("DB", "LOG", "SYMDB", {"src": "1.0"})
    assert (first.deb_json_dict, second.deb_json_dict, second.python_json_dict, second.symbol_db) == (
        {"lib": "sym"}, {}, {}, None)
    first.return_deb_set.add("p")
    first.unfix_deb_set.add("P")
    assert second.return_deb_set == set() and second.unfix_deb_set == set()
    assert groundwork.BaseCompare.compare_flag is False and "status" not in vars(first)
    groundwork.BaseCompare.compare_flag = True
    try:
        assert second.compare_flag is True
    finally:
        groundwork.BaseCompare.compare_flag = False


def test_repair_base_and_shared_cache():
    fix = groundwork.Base("DB", "LOG")
    assert (fix.database, fix.log) == ("DB", "LOG")
    assert fix.run_command("printf 'out\\n'; echo err >&2; exit 3") == "out\n"
    # Collectors import the cache by name: it must be one dictionary object.
    from Sulvane.groundwork import _ldd_res_cache
    assert type(_ldd_res_cache) is dict and _ldd_res_cache is groundwork._ldd_res_cache


def test_package_helpers(tmp_path):
    present = tmp_path / "present"
    present.write_text("x")
    compare = base(deb_dict={"p": [str(present), str(tmp_path / "gone"), str(tmp_path)], "q": None},
                   deb_name={"p": "Pretty", "e": ""})
    assert [compare.safe_deb_name(d) for d in ("p", "e", "unknown")] == ["Pretty", "e", "unknown"]
    assert compare.get_filtered_deb_and_files() == {"p": [str(present)], "q": []}
    index = compare.build_inverted_index({"a": ["x", "y", "x"], "b": ["y"], "c": []})
    assert index == {"x": ["a"], "y": ["a", "b"]}


# ---- the check context ------------------------------------------------------------------

FORK_DURING_EARLY_WORK = """
    import json, os, sys, time
    from Sulvane import groundwork

    def fork(child):
        pid = os.fork()
        if pid == 0:
            child()
            sys.exit(0)  # the interpreter's and the process's exit handlers run
        for _ in range(600):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.1)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"

    def own_context():
        groundwork.open_check_context({"own": files[:50]})
        groundwork.close_check_context()

    files = [os.path.join(sys.argv[1], name) for name in sorted(os.listdir(sys.argv[1]))]
    statuses = {}
    for name, child in (("exit", lambda: None), ("close", groundwork.close_check_context),
                        ("own context", own_context)):
        groundwork.open_check_context({"app": files})
        statuses[name] = fork(child)
    groundwork.close_check_context()
    print(json.dumps(statuses))
"""


def test_a_child_forked_during_the_work_ahead_ends_cleanly(tmp_path):
    """The import scan's work ahead runs on threads of the process that
    opened the context: a child forked meanwhile neither joins nor ends
    them, whether it just exits, closes the context or opens its own."""
    for i in range(3000):
        (tmp_path / f"module_{i}.py").write_text(f"import os\nVALUE = {i}\n")
    proc = subprocess.run([PYTHON, "-c", textwrap.dedent(FORK_DURING_EARLY_WORK), str(tmp_path)],
                          env=python_env(), capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"exit": 0, "close": 0, "own context": 0}


# ---- ELF helpers on fixtures ----------------------------------------------------------


def test_versioned_symbols_agree_with_nm(elf):
    b = base()
    provided = symbol_set(b.get_nm_provide_res(str(elf["lib"])))
    required = symbol_set(b.get_nm_require_res(str(elf["app"])))
    # The hidden old version and the default new one, both written with one @;
    # what the program requires is then literally what the library provides.
    assert {"demo@VERS_1.0", "demo@VERS_2.0", "demo_plain@VERS_2.0", "VERS_1.0", "VERS_2.0"} <= provided
    assert "demo@VERS_2.0" in required
    assert any(s.startswith("puts@GLIBC_") for s in symbol_set(b.get_nm_require_res(str(elf["lib"]))))
    for path in (elf["lib"], elf["nosoname"], elf["app"]):
        assert symbol_set(b.get_nm_provide_res(str(path))) == nm_symbols(path, "defined")
        assert symbol_set(b.get_nm_require_res(str(path))) == nm_symbols(path, "undefined")


@pytest.mark.parametrize("name, kind, needed, soname", [
    ("lib", "lib", ["libc.so.6"], "libdemo.so.1"),
    ("nosoname", "lib", [], "libhelper.so.1.2"),
    ("app", "exe", ["libdemo.so.1", "libc.so.6"], "tool"),
    ("static", "exe", [], "static"),
    ("text", "", [], "README"),
])
def test_dynamic_facts(elf, name, kind, needed, soname):
    b = base()
    path = str(elf[name])
    assert b.parse_elf_file_type_new(path) == b.parse_file_type(path) == kind
    assert b.get_objdump_res(path) == needed
    assert b.get_so_name(path) == soname
    assert b.is_elf(path) is (name != "text")
    if name != "text":
        assert objdump_dynamic(path)[0] == needed


def test_files_that_are_not_elf(tmp_path):
    b = base()
    cases = [str(tmp_path / "missing"), str(tmp_path), str(tmp_path / "empty"), str(tmp_path / "short")]
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "short").write_bytes(b"\x7fELF")
    for path in cases:
        assert (b.get_nm_provide_res(path), b.get_nm_require_res(path)) == ("", ""), path
        assert (b.get_objdump_res(path), b.get_strings_res(path), b.parse_file_type(path)) == ([], [], ""), path
        assert b.get_so_name(path) == os.path.basename(path)
    assert [b.is_elf(p) for p in cases] == [False, False, False, True]


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file(tmp_path, elf):
    locked = tmp_path / "locked.so"
    shutil.copy(elf["lib"], locked)
    locked.chmod(0)
    b = base()
    with pytest.raises(PermissionError):
        b.is_elf(str(locked))
    assert b.get_nm_provide_res(str(locked)) == "" and b.get_objdump_res(str(locked)) == []


def test_changed_file_is_read_again(tmp_path, elf):
    b = base()
    target = tmp_path / "libswap.so"
    shutil.copy(elf["lib"], target)
    assert "demo@VERS_1.0" in b.get_nm_provide_res(str(target))
    assert b.get_so_name(str(target)) == "libdemo.so.1"
    # Replaced by another file (new inode) ...
    shutil.copy(elf["nosoname"], tmp_path / "other")
    os.replace(tmp_path / "other", target)
    assert symbol_set(b.get_nm_provide_res(str(target))) == {"helper"}
    assert b.get_so_name(str(target)) == "libswap.so"
    # ... and rewritten in place (same inode, new size and time).
    target.write_bytes(elf["lib"].read_bytes())
    assert "demo@VERS_1.0" in b.get_nm_provide_res(str(target))


def test_answers_belong_to_the_file_whatever_path_leads_to_it(tmp_path, elf):
    b = base()
    target, link = tmp_path / "libdemo.so.1.0", tmp_path / "libdemo.so.1"
    shutil.copy(elf["lib"], target)
    link.symlink_to(target.name)
    assert b.get_nm_provide_res(str(link)) == b.get_nm_provide_res(str(target))
    assert "demo@VERS_1.0" in b.get_nm_provide_res(str(link))
    shutil.copy(elf["nosoname"], tmp_path / "other")
    os.replace(tmp_path / "other", target)
    assert symbol_set(b.get_nm_provide_res(str(link))) == symbol_set(b.get_nm_provide_res(str(target))) == {"helper"}


def test_strings_agree_with_strings_tool(elf):
    b = base()
    for path in (elf["app"], elf["lib"], "/bin/true"):
        expected = subprocess.run(["strings", "-a", str(path)], capture_output=True, text=True,
                                  errors="backslashreplace").stdout.split("\n")[:-1]
        assert b.get_strings_res(str(path)) == expected


def test_library_strings_are_the_strings_that_hold_so(elf):
    """The strings of a large program are read only when they are walked;
    those that can name a library come without the others, the same texts
    in the same order."""
    b = base()
    for path in (elf["app"], "/bin/bash", "/usr/lib/x86_64-linux-gnu/libc.so.6"):
        strings = b.get_strings_res(str(path))
        assert strings.library_strings() == [text for text in list(strings) if ".so" in text]
        assert len(strings) == len(list(strings)) and list(strings)[:3] == [strings[0], strings[1], strings[2]]


def test_damaged_elf_files_never_crash(tmp_path, elf):
    """Truncations and random header damage, in a fresh interpreter so a
    crash shows as a failure."""
    original = elf["lib"].read_bytes()
    rng = random.Random(7)
    paths = []
    for i in range(150):
        data = bytearray(original if i % 3 else original[: rng.randrange(4, 2048)])
        for _ in range(rng.randrange(1, 12)):
            at = rng.randrange(4, min(len(data), 128) if i % 2 else len(data))
            data[at] = rng.randrange(256)
        path = tmp_path / f"bad{i}.so"
        path.write_bytes(bytes(data))
        paths.append(str(path))
    run_fresh(f"""
        from Sulvane.groundwork import BaseCollect
        b = BaseCollect(None, None)
        for path in {paths!r}:
            for ask in (b.get_nm_provide_res, b.get_nm_require_res, b.get_so_name, b.parse_file_type):
                assert isinstance(ask(path), str)
            assert isinstance(b.get_objdump_res(path), list) and b.is_elf(path)
    """)


def test_elf_depends_leaves_out_packaged_and_missing_libraries(elf):
    b = base()
    app = str(elf["app"])
    lib = str(elf["lib"])
    libc = subprocess.run(["ldd", app], capture_output=True, text=True).stdout
    libc_path = next(l.split()[2] for l in libc.splitlines() if l.strip().startswith("libc.so.6"))
    assert b.get_elf_depends(app, ["tool"]) == [lib, os.path.normpath(libc_path)]
    assert b.get_elf_depends(app, ["libdemo.so.1", "tool"]) == [os.path.normpath(libc_path)]
    assert b.get_elf_depends(str(elf["static"]), []) == []


def test_comparer_ldd_is_fresh_and_leaves_the_cache_alone(tmp_path, elf):
    app_root = tmp_path / "opt/app"
    shutil.copytree(elf["root"] / "opt/app", app_root, symlinks=True)
    app, lib = str(app_root / "bin/tool"), str(app_root / "lib/libdemo.so.1")
    shipped = str(tmp_path / "elsewhere/libdemo.so.1")
    compare = base(deb_dict={"app": ["/other/x", shipped]})
    cache_before = dict(groundwork._ldd_res_cache)
    first = compare.parse_ldd_res(app, "app")
    assert first[0] == lib and first[1].endswith("/libc.so.6") and len(first) == 2
    os.unlink(lib)
    # A comparison sees the library gone; with the package name the missing
    # entry becomes the package's own file of that name.
    assert compare.parse_ldd_res(app, "app")[0] == shipped
    assert compare.parse_ldd_res(app)[0] == "libdemo.so.1 => not found"
    # ldd fails on a static program and calls a static-pie one statically linked.
    static_pie = compile_c("int main(void) { return 0; }", tmp_path / "bin/static-pie", extra=["-static-pie"])
    assert compare.parse_ldd_res(str(elf["static"]), "app") is None
    assert compare.parse_ldd_res(str(static_pie), "app") == []
    assert groundwork._ldd_res_cache == cache_before


# ---- ELF helpers on this machine's libraries ------------------------------------------------


def system_sample(count=40):
    libs = sorted(p for p in SYSTEM_LIBS.glob("*.so*") if p.is_file() and not p.is_symlink())
    if not libs:
        pytest.skip("no shared libraries in " + str(SYSTEM_LIBS))
    step = max(1, len(libs) // count)
    return [p for p in libs[::step] if base().is_elf(str(p))]


def test_system_libraries_agree_with_nm_and_objdump():
    b = base()
    for lib in system_sample():
        path = str(lib)
        assert symbol_set(b.get_nm_provide_res(path)) == nm_symbols(lib, "defined"), path
        assert symbol_set(b.get_nm_require_res(path)) == nm_symbols(lib, "undefined"), path
        needed, soname = objdump_dynamic(lib)
        assert b.get_objdump_res(path) == needed, path
        assert b.get_so_name(path) == (soname or lib.name), path


# ---- file helpers ------------------------------------------------------------------


def test_md5_and_mode(tmp_path):
    b = groundwork.Base(None, None)
    data = bytes(range(256)) * 9000
    path = tmp_path / "blob"
    path.write_bytes(data)
    assert b.init_md5sum(str(path)) == hashlib.md5(data).hexdigest()
    assert b.init_md5sum(str(tmp_path / "missing")) == -1
    with pytest.raises(IsADirectoryError):
        b.init_md5sum(str(tmp_path))
    for mode, text in [(0o644, "644"), (0o755, "755"), (0o600, "600"), (0o4755, "4755"), (0o1777, "1777")]:
        path.chmod(mode)
        assert b.get_file_mod(str(path)) == text
        assert int(text, 8) == mode
    with pytest.raises(FileNotFoundError):
        b.get_file_mod(str(tmp_path / "missing"))


ENCODING_SAMPLES = {
    "ascii": b"[Paths]\nPrefix=/opt\n",
    "utf8": "名字=值\n".encode(),
    "latin1": "café crème\n".encode("latin-1"),
    "utf16": "[Paths]\nPrefix=/opt\n".encode("utf-16"),
    "binary": bytes(range(256)),
}


def test_detect_encoding_agrees_with_file_tool(tmp_path):
    b = base()
    for name, data in ENCODING_SAMPLES.items():
        path = tmp_path / name
        path.write_bytes(data)
        expected = subprocess.run(["file", "-b", "--mime-encoding", str(path)], capture_output=True,
                                  text=True).stdout.strip()
        answer = b.detect_encoding(str(path))
        assert answer == expected, name
        if answer != "binary":
            assert path.read_text(encoding=answer) == data.decode(answer)
    assert b.detect_encoding("/bin/true") == "binary" and b.detect_encoding(str(tmp_path)) == "binary"
    # The file tool calls an empty file binary; its readers want empty text.
    (tmp_path / "empty").write_bytes(b"")
    assert (tmp_path / "empty").read_text(encoding=b.detect_encoding(str(tmp_path / "empty"))) == ""
    with pytest.raises(FileNotFoundError):
        b.detect_encoding(str(tmp_path / "missing"))


@pytest.mark.parametrize("content, expected", [
    ("#!/bin/sh\necho hi\n", True),
    ("#!/usr/bin/env bash\nset -e\n", True),
    ("#!/usr/bin/python3\nprint(1)\n", False),
    ("echo no interpreter line\n", False),
])
def test_is_shell(tmp_path, content, expected):
    path = tmp_path / "script.sh"
    path.write_text(content)
    assert base().is_shell(str(path)) is expected


def test_is_shell_on_missing_and_folder(tmp_path):
    assert base().is_shell(str(tmp_path / "missing")) is False
    assert base().is_shell(str(tmp_path)) is False


def test_is_shell_agrees_with_the_file_tool_on_installed_packages():
    """Every regular file of packages full of scripts and programs, compared
    with what the file tool (the same magic database) calls a shell script."""
    files = []
    for package in ("bash", "dash", "debianutils", "dpkg", "dpkg-dev", "util-linux", "adduser", "apt", "perl-base",
                    "python3-minimal", "coreutils", "procps", "libglib2.0-bin", "gcc-12"):
        listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True).stdout.splitlines()
        files += [f for f in listed if os.path.isfile(f) and not os.path.islink(f)]
    out = subprocess.run(["file", "--mime-type", "-N", "-F", "\t", "--", *files], capture_output=True,
                         text=True, check=True).stdout
    expected = {line.split("\t")[0] for line in out.splitlines() if line.endswith("text/x-shellscript")}
    collector = base()
    assert len(expected) >= 10 and {f for f in files if collector.is_shell(f)} == expected


def test_text_readers(tmp_path):
    b = groundwork.BaseCollect(None, None)
    path = tmp_path / "app.desktop"
    path.write_bytes(b"[Desktop Entry]\r\nName=caf\xe9\nExec=/opt/app/bin/tool\n")
    lines = b.safe_read_lines(str(path))
    assert lines == ["[Desktop Entry]\n", "Name=caf\ufffd\n", "Exec=/opt/app/bin/tool\n"]
    conf = tmp_path / "app.conf"
    conf.write_bytes(b"a=1\r\nb=2\n")
    content = b.read_file_info(str(conf))
    assert content == "a=1\r\nb=2\n"
    # What the repair writes back is the file again.
    with open(conf, "w") as out:
        out.write(content)
    assert conf.read_bytes() == b"a=1\r\nb=2\n"
    # Any bytes at all come back from the text: none is replaced.
    conf.write_bytes(bytes(range(256)) + b"caf\xe9\r")
    content = b.read_file_info(str(conf))
    assert content.encode(locale.getpreferredencoding(False), "surrogateescape") == conf.read_bytes()
    with pytest.raises(FileNotFoundError):
        b.safe_read_lines(str(tmp_path / "missing"))


@pytest.mark.parametrize("file, source, names", [
    # Without __all__: the public names bound at the top level other than
    # by importing them, guarded blocks included. A plain module's imports
    # are its own helpers (typing's Dict in python3-apt's sourceslist.py);
    # what a star import brings (collections' __all__, read from this
    # system's file) is offered.
    ("mod.py",
     "import os.path, sys as system\n"
     "from typing import Dict, List\n"
     "from collections import *\n"
     "VERSION = '1'\n_hidden = 2\n"
     "a, (b, c) = 1, (2, 3)\n"
     "count: int = 0\n"
     "try:\n    import yaml\nexcept ImportError:\n    yaml = None\nelse:\n    HAVE_YAML = True\n"
     "if True:\n    def helper(): pass\n"
     "class Thing:\n    inner = 1\n"
     "async def run(): pass\n"
     "def f():\n    hidden = 1\n",
     [*collections.__all__, "VERSION", "a", "b", "c", "count", "yaml", "HAVE_YAML", "helper", "Thing", "run", "f"]),
    # A package's __init__.py is its face: what it takes with from-imports
    # is offered too, but for the directive to the compiler, and so is the
    # submodule its import binds in it.
    ("__init__.py",
     "from __future__ import annotations\nimport os\nfrom .sources import SourceEntry, _Private\n"
     "from json import loads as parse\ndef ping(): pass\n",
     ["sources", "SourceEntry", "parse", "ping"]),
    # __all__ spelt out, also extended, is what the module offers: the
    # public names it leaves out (webbrowser's Galeon) are not, nor are the
    # names it imports (email.message's Policy).
    ("mod.py", "__all__ = ['run', '_internal']\n__all__ += ('extra',)\ndef run(): pass\ndef other(): pass\n",
     ["run", "_internal", "extra"]),
    ("mod.py", "from email._policybase import Policy, compat32\n__all__ = ['Message']\nclass Message: pass\n",
     ["Message"]),
    ("__init__.py", "from .core import ping, pong\n__all__ = ['ping']\n", ["ping"]),
    # An __all__ that is computed or changed by a call cannot be read.
    ("mod.py", "__all__ = names()\ndef run(): pass\n", ["run"]),
    ("mod.py", "__all__ = ['run']\n__all__.extend(more)\ndef run(): pass\ndef other(): pass\n", ["run", "other"]),
    ("mod.py", "print 'python 2'\n", []),
    ("mod.py", "", []),
])
def test_python_attributes(tmp_path, file, source, names):
    """What this system's module offered its importers (the package ships
    the submodules its face imports)."""
    b = groundwork.BaseCollect(None, None)
    for shipped in ("sources.py", "core.py"):
        (tmp_path / shipped).write_text("")
    module = tmp_path / file
    module.write_text(source)
    assert b.get_pyfile_attributes(str(module)) == names


# Module-level __getattr__ shapes of real release files, each beside a name
# the file really lost (`gone` is neither bound nor answered).
CALENDAR_GETATTR = """\
def __getattr__(name):
    if name in ('January', 'February'):
        import warnings
        warnings.warn(f"The '{name}' attribute is deprecated, use '{name.upper()}' instead",
                      DeprecationWarning, stacklevel=2)
        if name == 'January':
            return 1
        else:
            return 2

    raise AttributeError(f"module '{__name__}' has no attribute '{name}'")
"""
SETUPTOOLS_GETATTR = """\
def __getattr__(name: str) -> Any:  # pragma: no cover
    if name == "sequence":
        SetuptoolsDeprecationWarning.emit("`setuptools.dist.sequence` is an internal implementation detail.")
        return _sequence
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
"""
BOUNCER_GETATTR = """\
def __getattr__(name):
    if name not in ['newer', 'newer_group']:
        raise AttributeError(name)
    warnings.warn("dep_util is Deprecated.", DeprecationWarning, stacklevel=2)
    return getattr(_modified, name)
"""
TABLE_GETATTR = """\
_deprecated = {"Num": 1, "Str": 2}
def __getattr__(name):
    if name in _deprecated:
        globals()[name] = value = _deprecated[name]
        return value
    raise AttributeError(name)
"""
TRY_TABLE_GETATTR = """\
_moved = {"old": 1}
def __getattr__(name):
    try:
        return _moved[name]
    except KeyError:
        raise AttributeError(name) from None
"""


@pytest.mark.parametrize("source, answered", [
    (CALENDAR_GETATTR, ["January", "February"]),
    (SETUPTOOLS_GETATTR, ["sequence"]),
    (BOUNCER_GETATTR, ["newer", "newer_group"]),
    (TABLE_GETATTR, ["Num", "Str"]),
    ("_deprecated_names = frozenset({'version', 'version_info'})\ndef __getattr__(name):\n"
     "    if name in _deprecated_names:\n        return globals()[f'_deprecated_{name}']\n"
     "    raise AttributeError(name)\n", ["version", "version_info"]),
    (TRY_TABLE_GETATTR, ["old"]),
    # A name it raises for is not answered.
    ("def __getattr__(name):\n    if name == 'dropped':\n        raise AttributeError('removed in 2.0')\n"
     "    raise AttributeError(name)\n", []),
    # Names its text does not show: any name may be answered.
    ("__getattr__ = _make_getattr(__name__)\n", None),
    ("from ._lazy import __getattr__\n", None),
    ("def __getattr__(attr):\n    return getattr(_error_maker, attr)\n", None),
    ("def __getattr__(name):\n    return importlib.import_module('.' + name, __name__)\n", None),
    ("def __getattr__(name):\n    if name in _resources_abc.__all__:\n        return getattr(_resources_abc, name)\n"
     "    raise AttributeError(name)\n", None),
    # The end of the function returns None for every name.
    ("def __getattr__(name):\n    warnings.warn(f'{name} is deprecated')\n", None),
    # A table the module changes holds names its literal does not show.
    (TABLE_GETATTR + "_deprecated['Bytes'] = 3\n", None),
    (TABLE_GETATTR + "def register(key, value):\n    _deprecated.update({key: value})\n", None),
    ("@functools.cache\n" + SETUPTOOLS_GETATTR, None),
])
def test_names_the_release_still_offers(tmp_path, source, answered):
    """A release file still offers every public name it binds, imports
    included, what its __all__ lists and what its __getattr__ answers; None
    where the __getattr__ may answer any name, and the log says so."""
    log = RecordingLog()
    b = groundwork.BaseCollect(None, log)
    module = tmp_path / "mod.py"
    module.write_text("import os\nfrom ._spawn import spawn\n__all__ = ['listed']\n"
                      "def kept(): pass\n_private = 1\n" + source)
    names = b.get_release_pyfile_attributes(str(module))
    if answered is None:
        assert names is None
        [line] = log.texts()
        assert line.startswith(f"{module}: the release's file may offer any name, its text does not show which "
                               "(its __getattr__ ")
    else:
        assert set(names) == {"listed", "os", "spawn", "kept", *answered}
        assert "gone" not in names and log.lines == []


# What this system's interpreter binds: only the blocks that run here, less
# the names deleted at the top level and the names only annotated.
@pytest.mark.parametrize("source, names, absent", [
    ("def helper():\n    return 1\nVALUE = helper()\ndel helper\n", ["VALUE"], ["helper"]),
    ("thing = 1\ndel thing\nthing = 2\nother, spare = 1, 2\ndel (other, spare)\n", ["thing"], ["other", "spare"]),
    ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    Alias = int\n    def helper(): pass\nelse:\n"
     "    Alias = object\n", ["Alias"], ["helper"]),
    ("import typing\nif typing.TYPE_CHECKING:\n    thing = 1\nif not typing.TYPE_CHECKING:\n    kept = 1\n",
     ["kept"], ["thing"]),
    ("import sys\nif sys.version_info < (3, 8):\n    def thing(): pass\nelif sys.version_info[:2] >= (3, 8):\n"
     "    def kept(): pass\nif sys.version_info[0] == 2:\n    old = 1\nelse:\n    new = 1\n",
     ["kept", "new"], ["thing", "old"]),
    ("import sys\nif sys.platform == 'win32':\n    thing = 1\n"
     "if sys.platform.startswith('linux') and not sys.platform == 'darwin':\n    kept = 1\n", ["kept"], ["thing"]),
    # A test no type checker decides is read both ways.
    ("import os, sys\nif sys.platform == 'win32' or os.environ.get('QUEND_UNSET'):\n    thing = 1\nelse:\n"
     "    thing = 2\n", ["thing"], []),
    ("thing: int\nkept: int = 1\n", ["kept"], ["thing"]),
    # An import never runs the module as the main program; os.name is this
    # system's.
    ("import os\nif __name__ == '__main__':\n    thing = 1\nif '__main__' != __name__:\n    kept = 1\n"
     "if os.name == 'nt':\n    def spare(): pass\nelif os.name == 'posix':\n    other = 1\n",
     ["kept", "other"], ["thing", "spare"]),
    # A constant decides as it is.
    ("if False:\n    thing = 1\nif 0:\n    def spare(): pass\nelse:\n    kept = 1\n", ["kept"], ["thing", "spare"]),
    # os and sys under other names are still this system's.
    ("import os as _os, sys as _sys\nif _os.name == 'nt':\n    thing = 1\nif _sys.platform == 'win32':\n"
     "    spare = 1\nelif _os.name == 'posix':\n    kept = 1\n", ["kept"], ["thing", "spare"]),
    ("from sys import platform\nfrom os import name as _os_name\nimport os.path\n"
     "if platform == 'win32' or _os_name == 'nt' or os.name == 'nt':\n    thing = 1\nelse:\n    kept = 1\n",
     ["kept"], ["thing"]),
    # Guard: a name rebound where it runs here holds what the test cannot
    # tell.
    ("import os as _os\nclass _Other:\n    name = 'nt'\nif _os.name == 'posix':\n    _os = _Other()\n"
     "if _os.name == 'nt':\n    kept = 1\n", ["kept"], []),
    # Pure text methods and membership, on this system's values.
    ("import os, sys\nif sys.platform.lower().startswith('win'):\n    thing = 1\n"
     "if sys.platform.startswith(('linux', 'darwin')):\n    kept = 1\nif os.name in ('nt', 'ce'):\n    spare = 1\n"
     "if sys.platform not in {'win32', 'cygwin'}:\n    more = 1\nif sys.platform.endswith('32'):\n    other = 1\n"
     "if 'linux' in sys.platform.casefold() and sys.platform.upper() != 'WIN32':\n    last = 1\n",
     ["kept", "more", "last"], ["thing", "spare", "other"]),
    # Guard: a method that is no such test is read both ways.
    ("import sys\nif sys.platform.find('win') == -1:\n    kept = 1\nelse:\n    kept = 2\n", ["kept"], []),
    # A flag every run here gives one constant.
    ("import sys\n_flag = False\n_other = _flag\nif sys.platform == 'win32':\n    _flag = True\nif _flag:\n"
     "    thing = 1\nif not _flag:\n    kept = 1\n", ["kept"], ["thing"]),
    # Guards: a flag a run may set otherwise.
    ("_flag = False\ntry:\n    import os\n    _flag = True\nexcept ImportError:\n    pass\nif _flag:\n    kept = 1\n",
     ["kept"], []),
    ("_flag = False\ndef _set():\n    global _flag\n    _flag = True\n_set()\nif _flag:\n    kept = 1\n", ["kept"], []),
    ("_flag = False\nfor _i in range(1):\n    _flag = True\nif _flag:\n    kept = 1\n", ["kept"], []),
    ("import os\n_flag = False\n_flag = bool(os.sep)\nif _flag:\n    kept = 1\n", ["kept"], []),
    ("import contextlib\nwith contextlib.nullcontext(True) as _flag:\n    kept = 1\nif _flag:\n    thing = 1\n",
     ["kept", "thing"], []),
    ("kwlist = []\nfrom keyword import *\nif kwlist:\n    kept = 1\n",
     ["kwlist", "iskeyword", "issoftkeyword", "softkwlist", "kept"], []),
    ("_flag = False\nglobals()['_flag'] = True\nif _flag:\n    kept = 1\n", ["kept"], []),
    ("_flag = False\nif _flag:\n    pass\nelse:\n    del _flag\n    _flag = True\nif _flag:\n    kept = 1\n",
     ["kept"], []),
    ("import importlib\n_flag = False\nimportlib.import_module(__name__)._flag = True\nif _flag:\n    kept = 1\n",
     ["kept"], []),
    # Guard: an attribute set on another object the module's name reaches.
    ("import logging\n_flag = False\nlogging.getLogger(__name__).disabled = False\nif _flag:\n    thing = 1\n",
     [], ["thing"]),
])
def test_what_this_systems_file_offered_is_what_its_interpreter_binds(tmp_path, source, names, absent):
    (tmp_path / "quendmod.py").write_text(source)
    assert groundwork.BaseCollect(None, None).get_pyfile_attributes(str(tmp_path / "quendmod.py")) == names
    held_against_the_interpreters(tmp_path, "quendmod", {**dict.fromkeys(names, True), **dict.fromkeys(absent, False)},
                                  [PYTHON])


# A flag another module may set while the module runs is not decided by
# its text: a module of its package a face imports, a star import whose
# __all__ lists it; a star import whose __all__ lists it not leaves it
# decided (`thing` never bound).
@pytest.mark.parametrize("files, offered, absent", [
    ({"__init__.py": "_DEBUG = False\nfrom . import sub\nif _DEBUG:\n    kept = 1\n",
      "sub.py": "import quendpkg\nquendpkg._DEBUG = True\n"}, ["sub", "kept"], []),
    ({"__init__.py": "_DEBUG = False\nimport quendpkg.sub\nif _DEBUG:\n    kept = 1\n",
      "sub.py": "import sys\nsys.modules['quendpkg']._DEBUG = True\n"}, ["sub", "kept"], []),
    ({"mod.py": "_DEBUG = False\nfrom .sub import *\nif _DEBUG:\n    kept = 1\n",
      "sub.py": "__all__ = ['_DEBUG']\n_DEBUG = True\n"}, ["kept"], []),
    ({"mod.py": "_DEBUG = False\nfrom .sub import *\nif _DEBUG:\n    thing = 1\n",
      "sub.py": "__all__ = ['other']\nother = 1\n_DEBUG = True\n"}, ["other"], ["thing"]),
], ids=["own module", "own module imported whole", "listed by __all__", "not listed"])
def test_a_flag_another_module_may_set_is_undecided(tmp_path, monkeypatch, files, offered, absent):
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    lay_out(tmp_path / "quendpkg", {"__init__.py": "", **files})
    file = "mod.py" if "mod.py" in files else "__init__.py"
    names = groundwork.BaseCollect(None, RecordingLog()).get_pyfile_attributes(str(tmp_path / "quendpkg" / file))
    assert names == offered
    held_against_the_interpreters(tmp_path, "quendpkg.mod" if file == "mod.py" else "quendpkg",
                                  {**dict.fromkeys(offered, True), **dict.fromkeys(absent, False)}, [PYTHON])


# Each way a module binds `thing` at its top level, beside a name it really
# lost (`lost` only annotated).
@pytest.mark.parametrize("binding", [
    "for thing in range(1):\n    pass\n",
    "for _i, (first, *thing) in [(0, (1, 2))]:\n    pass\n",
    "for _i in range(1):\n    def thing():\n        pass\n",
    "while True:\n    class thing:\n        pass\n    break\n",
    "for _i in range(1):\n    import os as thing\n",
    "import contextlib\nwith contextlib.nullcontext(1) as thing:\n    pass\n",
    "import contextlib\nwith contextlib.nullcontext((1, 2)) as (first, thing):\n    pass\n",
    "if (thing := 1):\n    pass\n",
    "_squares = [thing := i * i for i in range(3)]\n",
    "def _f(x=(thing := 1)):\n    pass\n",
    "match {'a': 1}:\n    case {'a': 1, **thing}:\n        pass\n",
    "match [1, 2]:\n    case [1, *thing]:\n        pass\n",
    "match 1:\n    case 0:\n        pass\n    case 1 as thing:\n        pass\n",
    "match 1:\n    case int():\n        def thing():\n            pass\n",
    "def _setup():\n    global thing\n    thing = 1\n_setup()\n",
    "try:\n    pass\nexcept* ValueError:\n    pass\nelse:\n    thing = 1\n",
    "first, *thing = [1, 2]\n",
    # Looking names up in globals() binds none.
    "while not globals().get('thing') and 'thing' not in globals():\n    thing = 1\n",
], ids=["for", "for unpacking", "def in for", "class in while", "import in for", "with", "with unpacking", "walrus",
        "walrus in a comprehension", "walrus in a default", "match mapping", "match star", "match as",
        "def in match", "global", "try star", "unpacking", "globals read"])
def test_every_binding_the_release_makes_at_its_top_level_counts(tmp_path, binding):
    (tmp_path / "quendmod.py").write_text("def kept():\n    pass\n" + binding + "lost: int\n")
    names = groundwork.BaseCollect(None, None).get_release_pyfile_attributes(str(tmp_path / "quendmod.py"))
    assert {"kept", "thing"} <= set(names) and "lost" not in names
    # Names bound inside functions, classes and comprehensions are theirs.
    assert not {"i", "x"} & set(names)
    held_against_the_interpreters(tmp_path, "quendmod", {"kept": True, "thing": True, "lost": False})


GLOBALS = "it writes its names through globals()"
OWN_ENTRY = "it writes its names through its entry in sys.modules"
EXEC_ELSEWHERE = "it runs exec in a namespace that may be its own"
ENUM = "an enum helper writes members its text does not show into it"
# A helper of its own that puts an object of _Wrapper (whose __getattr__
# starts as `answer` says) in its place in sys.modules and sets thing on it.
OWN_WRAPPER = """\
import sys, types
class _Wrapper(types.ModuleType):
    def __init__(self, module):
        super().__init__(module.__name__)
        self.__dict__["_module"] = module
    def __getattr__(self, attr):
{answer}        return getattr(self._module, attr)
    def __setattr__(self, attr, value):
        setattr(self._module, attr, value)
def _deprecated(value, module_name, name=None):
    module = sys.modules[module_name]
    if not isinstance(module, _Wrapper):
        sys.modules[module_name] = module = _Wrapper(module)
    setattr(module, name, value)
_deprecated(1, __name__, name='thing')
"""

PLAIN_WRAPPER = OWN_WRAPPER.format(answer="")
# Refuses one name the module has, called by a wrapper's __getattr__ as a
# method of its class or a function of its module.
REFUSE = "def _refuse(*args):\n    if args[-1] == 'other':\n        raise AttributeError(args[-1])\n"
WRAPPED = "the helper _deprecated puts another object in its place in sys.modules, a _Wrapper "


def wrapper_changed(old, new):
    assert old in PLAIN_WRAPPER
    return PLAIN_WRAPPER.replace(old, new)


def chained(step):
    """The helper hands its wrapper its module through a chain of 30
    names, each bound to `step` of the last one."""
    return wrapper_changed(
        "    module = sys.modules[module_name]\n    if not isinstance(module, _Wrapper):\n"
        "        sys.modules[module_name] = module = _Wrapper(module)\n",
        "    m0 = sys.modules[module_name]\n" + "".join(f"    m{i} = {step(f'm{i - 1}')}\n" for i in range(1, 31))
        + "    sys.modules[module_name] = module = _Wrapper(m30)\n")


# Each name takes the last one in two ways, also by wrapping it again: each
# is read once, not once per way there.
SHARED_CHAIN = chained(lambda last: f"{last} if value else {last}")
WRAPPED_CHAIN = chained(lambda last: f"{last} if value else _Wrapper({last})")


def wrapper_class(source):
    return source[source.index("class _Wrapper"):source.index("def _deprecated")]


# The plain wrapper's imports, its class, and its helper with the call.
WRAPPER_IMPORTS = PLAIN_WRAPPER[:PLAIN_WRAPPER.index("class _Wrapper")]
PLAIN_CLASS = wrapper_class(PLAIN_WRAPPER)
WRAPPER_HELPER = PLAIN_WRAPPER[PLAIN_WRAPPER.index("def _deprecated"):]


def answering(name):
    """The wrapper class, its __getattr__ answering `name` itself."""
    return wrapper_class(wrapper_changed(
        "    def __getattr__(self, attr):\n",
        f"    def __getattr__(self, attr):\n        if attr == {name!r}:\n            return 1\n"))


# A class statement in each branch of an if: the one a run takes answers
# `other` itself, the one read last hands each lookup on.
TWO_CLASSES = (WRAPPER_IMPORTS + "if sys.version_info >= (3,):\n" + textwrap.indent(answering("other"), "    ")
               + "else:\n" + textwrap.indent(PLAIN_CLASS, "    ") + WRAPPER_HELPER)
# One class statement after another: a helper defined after both finds the
# last; one defined and run between them, the first.
REBOUND_BEFORE_ITS_HELPER = WRAPPER_IMPORTS + answering("lost") + PLAIN_CLASS + WRAPPER_HELPER
REBOUND_AFTER_ITS_HELPER = WRAPPER_IMPORTS + answering("other") + WRAPPER_HELPER + PLAIN_CLASS
# Its name bound again otherwise: by a function declaring it global, by a
# loop.
REBOUND_BY_A_FUNCTION = (WRAPPER_IMPORTS + PLAIN_CLASS + "def _swap():\n    global _Wrapper\n"
                         + textwrap.indent(answering("other"), "    ") + "_swap()\n" + WRAPPER_HELPER)
REBOUND_BY_A_LOOP = (WRAPPER_IMPORTS + answering("other").replace("class _Wrapper", "class _Other") + PLAIN_CLASS
                     + "for _Wrapper in [_Other]:\n    pass\n" + WRAPPER_HELPER)
# Its objects changed through the class after its statement: each may
# answer `other` itself.
PATCHES = {
    "wrapper class patched": "_Wrapper.__getattr__ = {answer}\n",
    "wrapper class patched with an annotation": "_Wrapper.__getattr__: object = {answer}\n",
    "wrapper class patched by setattr": "setattr(_Wrapper, '__getattr__', {answer})\n",
    "wrapper class patched in a function": "def _patch():\n    _Wrapper.__getattr__ = {answer}\n_patch()\n",
    "wrapper class patched through another name": "_Alias = _Wrapper\n_Alias.__getattr__ = {answer}\n",
    "wrapper class handed to a function that patches it": "def _patch(cls):\n    cls.__getattr__ = {answer}\n"
                                                          "_patch(_Wrapper)\n",
    "wrapper class patched through an object's type": "def _loosen(wrapper):\n"
                                                      "    type(wrapper).__getattr__ = {answer}\n",
    "wrapper class taken from an object": "def _loosen(wrapper):\n    cls = wrapper.__class__\n"
                                          "    cls.__getattr__ = {answer}\n",
    "wrapper class patched beside a scope binding its name": "def _outer():\n    def _inner():\n"
                                                             "        _Wrapper = None\n"
                                                             "    _Wrapper.__getattr__ = {answer}\n_outer()\n",
    "wrapper class patched in a comprehension": "[0 for _Wrapper in [_Wrapper]\n"
                                                "   if setattr(_Wrapper, '__getattr__', {answer})]\n",
    "wrapper method patched through an expression": "(_Wrapper.__getattr__ or None).__code__ = ({answer}).__code__\n",
    "wrapper method handed on": "_method = _Wrapper.__getattr__\n_method.__code__ = ({answer}).__code__\n",
    "wrapper class patched by code run from a text": "def _run():\n    exec(\"_Wrapper.__getattr__ = {answer}\")\n"
                                                     "_run()\n",
}
PATCH_ANSWER = "lambda self, attr: 1 if attr == 'other' else getattr(self._module, attr)"
# Its name bound where that binds no other object to the module's name:
# deleted once its helper ran, a function's own.
NOT_REBOUND = {
    "wrapper class deleted after its helper ran": PLAIN_WRAPPER + "del _Wrapper, _deprecated\n",
    "wrapper class name a function's": PLAIN_WRAPPER + "def _other():\n    _Wrapper = None\n    return _Wrapper\n",
}
# Calls past its lookup that fail for no name the module has: builtins
# that give a value of their own, methods of a text written out and reads
# of the object's own __dict__.
HARMLESS_CALLS = {
    "wrapper formatting a text": "warnings.warn('{} is deprecated'.format(attr), DeprecationWarning)",
    "wrapper calling str": "warnings.warn(str(attr) + ' is deprecated', DeprecationWarning)",
    "wrapper calling len and type": "if len(attr) > 30 or type(found) is bytes:\n            warnings.warn(attr)",
    "wrapper reading its own __dict__": "if attr in self.__dict__.get('_deprecated', ()):\n"
                                        "            warnings.warn(attr)",
}


# Ways a module binds `thing` through its own namespace, which its text
# does not show, each with why the reader says it may offer any name; and
# beside them ways that write no name of the module (why None), where the
# name `lost` it never binds is still called gone.
@pytest.mark.parametrize("source, why", [
    ("globals().update(thing=1)\n", GLOBALS),
    ("globals()['thing'] = 1\n", GLOBALS),
    ("def _setup():\n    for name in ['thing']:\n        globals()[name] = 1\n_setup()\n", GLOBALS),
    ("_namespace = globals()\n_namespace['thing'] = 1\n", GLOBALS),
    ("exec('thing = 1')\n", "it runs exec at its top level"),
    ("_code = 'thing = 1'\nexec(_code, globals())\n", GLOBALS),
    ("locals()['thing'] = 1\n", "it writes its names through locals()"),
    ("vars().update(thing=1)\n", "it writes its names through vars()"),
    ("import sys\nsetattr(sys.modules[__name__], 'thing', 1)\n", OWN_ENTRY),
    ("import sys as _sys\n_self = _sys.modules[__name__]\n_self.thing = 1\n", OWN_ENTRY),
    ("import sys, types\nclass _Module(types.ModuleType):\n    thing = 1\n"
     "sys.modules[__name__].__class__ = _Module\n", OWN_ENTRY),
    ("import sys, types\n_new = types.ModuleType(__name__)\n_new.thing = _new.kept = 1\n_new.lost = None\n"
     "del _new.lost\nsys.modules[__name__] = _new\n", "it puts another object in its place in sys.modules"),
    # Guards: names written elsewhere, or only read.
    ("def _setup():\n    exec('lost = 1')\n    locals()['lost'] = 1\n    vars(_setup)\n_setup()\nthing = 1\n", None),
    ("exec('lost = 1', {})\nexec('lost = 1', dict())\nthing = 1\n", None),
    ("import sys\nthing = getattr(sys.modules[__name__], 'kept', None)\n"
     "if hasattr(sys.modules[__name__], 'kept') and sys.modules[__name__].kept:\n    pass\n", None),
    ("import sys\nsys.modules[__name__].thing = 1\n", None),
    ("import sys\n_this = sys.modules[__name__]\nthing = getattr(_this, 'kept', None)\n"
     "if isinstance(_this, type(sys)) and hasattr(_this, 'kept') and _this.kept and _this is not None:\n"
     "    pass\n", None),
    ("_seen = sorted(locals())\n_count = len(vars()) + len(list(globals().items()))\n"
     "thing = [name for name in globals() if name in locals()]\nfor _name in dict(globals()):\n    pass\n", None),
    ("_namespace = {}\nexec('lost = 1', _namespace)\nthing = 1\n", None),
    ("thing = __import__('os', globals(), locals(), ['*'])\n", None),
    ("import sys\n_this = sys.modules[__name__]\nsetattr(_this, 'thing', 1)\n", OWN_ENTRY),
    ("import sys\n_this = sys.modules[__name__]\nvars(_this).update(thing=1)\n", OWN_ENTRY),
    ("exec('thing = 1', None)\n", "it runs exec at its top level"),
    ("_namespace = globals()\nexec('thing = 1', _namespace)\n", GLOBALS),
    # Every way to the module's namespace, whatever order the text binds
    # the names that lead there in.
    ("import sys\n_this = sys.modules[__name__]\n_same = _this\nsetattr(_same, 'thing', 1)\n", OWN_ENTRY),
    ("_namespace = globals()\n_same = _namespace\n_same['thing'] = 1\n", GLOBALS),
    ("import sys\nexec('thing = 1', sys._getframe().f_globals)\n", EXEC_ELSEWHERE),
    ("import importlib\nexec('thing = 1', importlib.import_module(__name__).__dict__)\n", EXEC_ELSEWHERE),
    ("import sys\n_modname = globals()['__name__']\n_self = sys.modules[_modname]\nsetattr(_self, 'thing', 1)\n",
     OWN_ENTRY),
    ("from sys import modules as sys_modules\nsetattr(sys_modules[__name__], 'thing', 1)\n", OWN_ENTRY),
    ("import sys as _sys\n_table = _sys.modules\nsetattr(_table[__name__], 'thing', 1)\n", OWN_ENTRY),
    # Names an enum helper writes into the module.
    ("import enum, types\nenum.IntEnum._convert_(types.SimpleNamespace().__class__.__name__, __name__,\n"
     "                       lambda name: name == 'thing', source=types.SimpleNamespace(thing=1))\n",
     "an enum helper binds a class under a name its text does not show"),
    ("import enum, types\n_admits = {'thing'}.__contains__\nenum.IntEnum._convert_('Codes', __name__, _admits,\n"
     "                       source=types.SimpleNamespace(thing=1))\n",
     "an enum helper's filter cannot be read (it is no lambda of one name)"),
    ("import enum, types\nenum.IntEnum._convert_('Codes', __name__, lambda name: len(name) == 5,\n"
     "                       source=types.SimpleNamespace(thing=1))\n",
     "an enum helper's filter cannot be read (its lambda tests more than the name's text)"),
    ("import enum\n_Codes = enum.global_enum(enum.IntEnum('_Codes', {'thing': 1}))\n", ENUM),
    ("import enum\n@enum.global_enum\nclass _Codes(enum.IntEnum):\n    locals()['thing'] = 1\n", ENUM),
    ("import enum\n@enum.global_enum\nclass _Codes(enum.IntFlag):\n    kept = 1\n    thing = _same = 2\n"
     "    __str__ = object.__str__\n    _numeric_repr_ = hex\n    def lost(self):\n        pass\n", None),
    # Guards: its namespace only read through a name, other modules'
    # entries.
    ("_globals = globals()\nthing = _globals.get('kept')\nif 'kept' in _globals and _globals['kept']:\n"
     "    pass\n", None),
    ("import sys\nsys.modules[__name__ + '.lost'] = sys\nsetattr(sys.modules['os'], 'quend_unused', 1)\n"
     "thing = 1\n", None),
    # Guards: what importers, debuggers and codecs do with names handed
    # to them, the module's own untouched.
    ("import sys\ndef _load(spec, module):\n    sys.modules[spec.name] = module\n    setattr(module, 'lost', 1)\n"
     "def _find(name):\n    return _walk(sys.modules[name])\ndef _walk(found):\n    return found\nthing = 1\n", None),
    ("import __main__\ndef _run(code, globals=None, locals=None):\n    if globals is None:\n"
     "        globals = __main__.__dict__\n    exec(code, globals, locals)\n"
     "def _build(code):\n    exec(code, locals())\n    _holder = object()\n    exec(code, _holder.__dict__)\n"
     "thing = 1\n", None),
    ("import enum, types\nclass _Decoder:\n    def _convert(self, data):\n        return data\n"
     "    def read(self, data):\n        return self._convert(data)\n"
     "def _make(cls):\n    return enum.global_enum(cls)\n"
     "enum.IntEnum._convert_('Codes', 'json', lambda name: True,\n"
     "                       source=types.SimpleNamespace(lost=1))\nthing = 1\n", None),
    # A helper hands it on to a class as a keyword: a class statement, no
    # call.
    ("import sys\nclass _Base:\n    def __init_subclass__(cls, of=None, **rest):\n"
     "        super().__init_subclass__(**rest)\ndef _note(module_name):\n    module = sys.modules[module_name]\n"
     "    class _Seen(_Base, of=module):\n        pass\n_note(__name__)\nthing = 1\n", None),
    # Its own helper wraps it: an object that hands each lookup on to it
    # offers its names, one that answers names itself any name.
    (PLAIN_WRAPPER, None),
    (wrapper_changed("        setattr(self._module, attr, value)\n",
                     "        return setattr(self._module, attr, value)\n"), None),
    (REBOUND_BEFORE_ITS_HELPER, None),
    (wrapper_changed("import sys, types\n", "import sys, types, warnings\n").replace(
        "        return getattr(self._module, attr)\n",
        "        found = getattr(self._module, attr)\n        if isinstance(found, int):\n"
        "            warnings.warn(attr, DeprecationWarning)\n        return found\n"), None),
    (OWN_WRAPPER.format(answer="        if attr == 'thing':\n            return 1\n"),
     "the helper _deprecated puts another object in its place in sys.modules, a _Wrapper whose __getattr__ may "
     "answer names itself"),
    # Wrappers whose objects may not offer exactly the module's names.
    (wrapper_changed("        return getattr(self._module, attr)\n",
                     "        found = getattr(self._module, attr)\n        if attr == 'other':\n"
                     "            raise AttributeError(attr)\n        return found\n"),
     WRAPPED + "whose __getattr__ may answer names itself"),
    *[(wrapper_changed("        return getattr(self._module, attr)\n",
                       f"        found = getattr(self._module, attr)\n        {refuse}(attr)\n        return found\n"
                       + textwrap.indent(REFUSE, "    " * method)).replace("class _Wrapper", REFUSE * (not method)
                                                                           + "class _Wrapper"),
       WRAPPED + "whose __getattr__ may answer names itself")
      for refuse, method in (("self._refuse", True), ("_refuse", False))],
    (PLAIN_WRAPPER.replace("_module", "wrapped"), WRAPPED + "which keeps the module under a public name"),
    (wrapper_changed("        setattr(self._module, attr, value)\n",
                     "        setattr(self._module, attr, value)\n        self.__dict__['also'] = value\n"),
     WRAPPED + "whose __setattr__ may put what is set on it elsewhere"),
    (wrapper_changed("    def __setattr__(self, attr, value):\n        setattr(self._module, attr, value)\n",
                     "    __setattr__ = lambda self, attr, value: setattr(self._module, attr, value)\n"),
     WRAPPED + "whose __setattr__ may put what is set on it elsewhere"),
    (wrapper_changed("    def __init__(self, module):\n",
                     "    def __new__(cls, module):\n        return types.ModuleType.__new__(cls, module.__name__)\n"
                     "    def __init__(self, module):\n"),
     WRAPPED + "whose __new__ may give another object"),
    (wrapper_changed("        super().__init__(module.__name__)\n",
                     "        super().__init__(module.__name__)\n        dict.__init__(self.__dict__, other=1)\n"),
     WRAPPED + "whose __init__ does more than keep the module it is handed"),
    (TWO_CLASSES, "the helper _deprecated puts another object in its place in sys.modules"),
    (REBOUND_AFTER_ITS_HELPER, "the helper _deprecated puts another object in its place in sys.modules"),
    (REBOUND_BY_A_FUNCTION, "the helper _deprecated puts another object in its place in sys.modules"),
    (REBOUND_BY_A_LOOP, "the helper _deprecated puts another object in its place in sys.modules"),
    *[(WRAPPER_IMPORTS + PLAIN_CLASS + patch.format(answer=PATCH_ANSWER) + WRAPPER_HELPER,
       "the helper _deprecated puts another object in its place in sys.modules") for patch in PATCHES.values()],
    *[(source, None) for source in NOT_REBOUND.values()],
    *[(wrapper_changed("import sys, types\n", "import sys, types, warnings\n").replace(
        "        return getattr(self._module, attr)\n",
        f"        found = getattr(self._module, attr)\n        {call}\n        return found\n"), None)
      for call in HARMLESS_CALLS.values()],
    (SHARED_CHAIN, WRAPPED + "which is handed another object than the module"),
    (WRAPPED_CHAIN, WRAPPED + "which is handed another object than the module"),
], ids=["globals update", "globals item", "globals in a function", "globals handed on", "exec", "exec with globals",
        "locals", "vars", "setattr on its entry", "its entry handed on", "its class replaced", "replaced",
        "in a function", "own namespaces", "read", "attribute set", "its object held and read",
        "namespace read", "exec given its own", "import given it", "setattr on its object held",
        "its object held and handed on", "exec given None", "exec given it held", "its object held twice",
        "globals held twice", "exec given a frame's globals", "exec given its __dict__", "its entry by a computed name",
        "sys.modules imported by name", "sys.modules held", "enum _convert_ class name not shown",
        "enum _convert_ filter no lambda", "enum _convert_ filter reads more", "global_enum called",
        "global_enum on a class that writes its namespace", "global_enum on a class", "globals held and read",
        "other modules' entries", "entries by names handed in", "exec given a caller's namespace",
        "other modules' enum helpers", "handed to a class by its helper", "wrapped by its own helper",
        "wrapper returning what setattr gives", "wrapper class bound again before its helper",
        "wrapper warning of what it found", "wrapped by an object that answers itself",
        "wrapper refusing a name", "wrapper refusing through its method", "wrapper refusing through a function",
        "wrapper keeping it under a public name", "wrapper setting elsewhere",
        "wrapper setting by a lambda",
        "wrapper with __new__", "wrapper initialised by another class", "wrapper class bound twice",
        "wrapper class bound again after its helper", "wrapper class bound again by a function",
        "wrapper class bound again by a loop",
        *PATCHES, *NOT_REBOUND, *HARMLESS_CALLS,
        "wrapper given a shared chain", "wrapper given a chain of wrappers"])
def test_a_release_file_that_writes_its_namespace_may_answer_any_name(tmp_path, source, why):
    module = tmp_path / "quendmod.py"
    module.write_text("def kept():\n    pass\n" + source)
    log = RecordingLog()
    names = groundwork.BaseCollect(None, log).get_release_pyfile_attributes(str(module))
    if why is None:
        assert {"kept", "thing"} <= set(names) and "lost" not in names and log.lines == []
    else:
        assert names is None
        assert log.texts() == [f"{module}: the release's file may offer any name, its text does not show which ({why})"]
    held_against_the_interpreters(tmp_path, "quendmod", {"kept": True, "thing": True, "lost": False})


# A star import binds any name: after the wrapper class, its own (the
# helper wraps the module in unittest.mock's Mock, whose objects answer
# names of their own); before it, what the class reads (getattr).
STAR_GETATTR = "def getattr(obj, name):\n    return 1\n__all__ = ['getattr']\n"


@pytest.mark.parametrize("source, found", [
    ((WRAPPER_IMPORTS + PLAIN_CLASS + "from unittest.mock import *\n" + WRAPPER_HELPER).replace("_Wrapper", "Mock"),
     {"assert_called": True}),
    ("from quendstar import *\n" + PLAIN_WRAPPER, {"lost": True}),
], ids=["after", "before"])
def test_a_wrapper_class_beside_a_star_import_may_answer_any_name(tmp_path, source, found):
    module = tmp_path / "quendmod.py"
    module.write_text("def kept():\n    pass\n" + source)
    (tmp_path / "quendstar.py").write_text(STAR_GETATTR)
    stars = {"unittest.mock": unittest.mock.__all__, "quendstar": ["getattr"]}
    log = RecordingLog()
    names = groundwork.BaseCollect(None, log).get_release_pyfile_attributes(
        str(module), lambda name, level: stars.get(name))
    assert names is None
    assert log.texts() == [f"{module}: the release's file may offer any name, its text does not show which "
                           "(the helper _deprecated puts another object in its place in sys.modules)"]
    held_against_the_interpreters(tmp_path, "quendmod", {"kept": True, "thing": True, **found})


# What a wrapper's code reads that its module binds or makes otherwise, and
# what it calls that may refuse names: each answers names the module's
# own do not tell (`found`), and the reader says why.
@pytest.mark.parametrize("prefix, call, why, found", [
    ("def getattr(obj, name):\n    return 1\n", None, "whose __getattr__ may answer names itself", {"lost": True}),
    ("def len(text):\n    raise AttributeError(text)\n", "len(attr)", "whose __getattr__ may answer names itself",
     {"kept": False}),
    ("class _Registry:\n    def note(self, name):\n        raise AttributeError(name)\n_registry = _Registry()\n",
     "_registry.note(attr)", "whose __getattr__ may answer names itself", {"kept": False}),
    ("", "'{0.missing}'.format(attr)", "whose __getattr__ may answer names itself", {"kept": False}),
    *[(f"class {base}:\n    lost = 1\n    def __init__(self, name):\n        pass\n", None,
       "which derives from a class the check does not read", {"lost": True}) for base in ("ModuleType", "object")],
], ids=["getattr bound", "len bound", "method of its own object", "format reading an attribute",
        "ModuleType bound", "object bound"])
def test_a_wrapper_whose_code_may_answer_otherwise_may_answer_any_name(tmp_path, prefix, call, why, found):
    source = PLAIN_WRAPPER if call is None else PLAIN_WRAPPER.replace(
        "        return getattr(self._module, attr)\n",
        f"        found = getattr(self._module, attr)\n        {call}\n        return found\n")
    for base in ("ModuleType", "object"):
        if f"class {base}:" in prefix:
            source = source.replace("(types.ModuleType)", f"({base})")
    module = tmp_path / "quendmod.py"
    module.write_text("def kept():\n    pass\n" + prefix + source)
    log = RecordingLog()
    assert groundwork.BaseCollect(None, log).get_release_pyfile_attributes(str(module)) is None
    assert log.texts() == [f"{module}: the release's file may offer any name, its text does not show which "
                           f"({WRAPPED}{why})"]
    held_against_the_interpreters(tmp_path, "quendmod", found)


# enum's _convert_ handed the module's own name: the class it binds, and
# its members. Without a source of its own they are the module's own names;
# with one, the names its filter admits may be there (`admitted`), which
# the filter is read for, and no other (`lost` is called gone).
@pytest.mark.parametrize("source, admitted", [
    ("import enum, types\nenum.IntEnum._convert_('Codes', __name__, lambda name: name.startswith('thing'),\n"
     "                       source=types.SimpleNamespace(thing=1, lost=2))\n", ["thing"]),
    ("import enum, types\nenum.IntFlag._convert_('Codes', __name__,\n"
     "    lambda C: C.isupper() and C.startswith('THING_') or C in ('thing', 'other') and not C == 'other',\n"
     "    source=types.SimpleNamespace(thing=1, lost=2, THING_A=4, other=8))\n", ["thing", "THING_A"]),
    ("import enum, types\nenum.IntEnum._convert_(name='Codes', module=__name__, source=types.SimpleNamespace(thing=1),\n"
     "                       filter=lambda name: name[:2] == 'th' != name[2:])\n", ["thing"]),
    # Its own names: all there already, nothing more may be.
    ("import enum\nthing = 1\nenum.IntEnum._convert_('Codes', __name__, lambda name: name.startswith('th'))\n",
     []),
])
def test_an_enum_helpers_filter_is_read_for_the_names_it_admits(tmp_path, source, admitted):
    module = tmp_path / "quendmod.py"
    module.write_text("def kept():\n    pass\n" + source)
    log = RecordingLog()
    names = groundwork.BaseCollect(None, log).get_release_pyfile_attributes(str(module))
    assert {"kept", "Codes"} <= set(names) and "lost" not in names
    may_offer = getattr(names, "may_offer", names.__contains__)
    assert all(may_offer(name) for name in admitted) and not may_offer("lost")
    assert bool(admitted) == isinstance(names, groundwork.FilteredNames)
    assert len(log.lines) == bool(admitted)
    # What the driver adds keeps the filters.
    assert (names + ["more"]).may_offer(admitted[0]) if admitted else True
    held_against_the_interpreters(tmp_path, "quendmod", {"kept": True, "Codes": True, "lost": False,
                                                         **dict.fromkeys(admitted, True)})


# A name that holds the module's namespace, written with |=: the keys its
# dict spells, or where it spells none, any name.
@pytest.mark.parametrize("source, why", [
    ("_g = globals()\n_g |= {'thing': 1}\n", None),
    ("_g = globals()\n_g |= dict(thing=1)\n", None),
    ("_g = globals()\n_extra = {'thing': 1}\n_g |= _extra\n", GLOBALS),
    ("_g = globals()\n_g |= {**{'thing': 1}}\n", GLOBALS),
], ids=["dict literal", "dict of keywords", "a dict held", "a dict spread"])
def test_a_release_file_that_merges_into_its_namespace(tmp_path, source, why):
    module = tmp_path / "quendmod.py"
    module.write_text("def kept():\n    pass\n" + source)
    log = RecordingLog()
    names = groundwork.BaseCollect(None, log).get_release_pyfile_attributes(str(module))
    if why is None:
        assert {"kept", "thing"} <= set(names) and "lost" not in names and log.lines == []
    else:
        assert names is None
        assert log.texts() == [f"{module}: the release's file may offer any name, its text does not show which ({why})"]
    held_against_the_interpreters(tmp_path, "quendmod", {"kept": True, "thing": True, "lost": False},
                                  newer_pythons())


# Syntax of the release's newer Python that this system's parser refuses.
NEWER_SYNTAX = {
    "type statement": "type Pair = tuple[int, int]\n",
    "generic function": "def first[T](items: list[T]) -> T:\n    return items[0]\n",
    "f-string reusing its quotes": "_names = {'a': 1}\nlabel = f\"{_names[\"a\"]}\"\n",
}


@pytest.mark.parametrize("shape", NEWER_SYNTAX)
def test_a_release_file_this_parser_refuses_may_answer_any_name(tmp_path, shape):
    source = "def thing():\n    pass\n" + NEWER_SYNTAX[shape]
    with pytest.raises(SyntaxError):
        compile(source, "quendmod.py", "exec")
    module = tmp_path / "quendmod.py"
    module.write_text(source)
    log = RecordingLog()
    assert groundwork.BaseCollect(None, log).get_release_pyfile_attributes(str(module)) is None
    [(level, line)] = log.lines
    assert level == "info" and line.startswith(f"{module}: the release's file is not read, it may offer any name (")
    if not newer_pythons():
        pytest.skip("no Python newer than this system's here to import the release's file")
    held_against_the_interpreters(tmp_path, "quendmod", {"thing": True}, newer_pythons())


def test_a_release_file_the_check_cannot_open_or_decode_may_answer_any_name(tmp_path):
    log = RecordingLog()
    b = groundwork.BaseCollect(None, log)
    fifo, undecodable = tmp_path / "fifo.py", tmp_path / "latin.py"
    os.mkfifo(fifo)
    undecodable.write_bytes(b"def thing():\n    return '\xe9'\n")
    assert b.get_release_pyfile_attributes(str(fifo)) is None
    assert b.get_release_pyfile_attributes(str(undecodable)) is None
    assert [line.split(" (")[0] for line in log.texts()] == [
        f"{path}: the release's file is not read, it may offer any name" for path in (fifo, undecodable)]
    # Beside them, a file in this system's syntax is read, its loss found.
    guard = tmp_path / "guard.py"
    guard.write_text("match 1:\n    case _:\n        def thing():\n            pass\n")
    assert b.get_release_pyfile_attributes(str(guard)) == ["thing"]


def test_a_release_files_star_imports_bring_what_their_modules_offer(tmp_path):
    module = tmp_path / "quendmod.py"
    module.write_text("from .core import *\nfrom ..up import *\ndef kept():\n    pass\n")
    asked = []

    def star_import(name, level):
        asked.append((name, level))
        return {"core": ["thing"], "up": ["other"]}.get(name)

    b = groundwork.BaseCollect(None, None)
    assert set(b.get_release_pyfile_attributes(str(module), star_import)) == {"thing", "other", "kept"}
    assert asked == [("core", 1), ("up", 2)]
    # One it cannot tell, or none asked: any name.
    module.write_text("from .core import *\nfrom nowhere import *\n")
    assert b.get_release_pyfile_attributes(str(module), star_import) is None
    assert b.get_release_pyfile_attributes(str(module)) is None


# What a star import of each module brings, and which names an importer of
# it finds (where the reader cannot tell, it says None).
@pytest.mark.parametrize("source, brought, found", [
    ("__all__ = ['thing', '_private']\ndef thing(): pass\ndef other(): pass\n_private = 1\n", ["thing", "_private"],
     ["thing", "_private"]),
    ("import json\nfrom .helper import other\ndef thing(): pass\n_hidden = 1\n", ["json", "other", "thing"],
     ["json", "other", "thing"]),
    ("from .inner import *\ndef thing(): pass\n", ["inner_name", "thing"], ["inner_name", "thing"]),
    ("__all__ = ['thing']\nglobals()['other'] = 1\nthing = 1\n", ["thing"], ["thing"]),
    # Its __all__ tells, whatever its star import of a module without source
    # brings.
    ("from _heapq import *\n__all__ = ['thing']\nthing = 1\n", ["thing"], ["thing"]),
    ("_more = ['other']\n__all__ = ['thing'] + _more\nthing = other = 1\n", None, ["thing", "other"]),
    ("__all__ = sorted(['thing'])\nthing = other = 1\n", None, ["thing"]),
    ("globals()['thing'] = 1\n", None, ["thing"]),
])
def test_what_a_star_import_of_a_release_file_brings(tmp_path, source, brought, found):
    package = tmp_path / "quendpkg"
    lay_out(package, {"__init__.py": "", "target.py": source, "helper.py": "other = 1\n",
                      "inner.py": "inner_name = 1\n", "importer.py": "from .target import *\n"})
    asked = []

    def star_import(name, level):
        asked.append((name, level))
        return {("inner", 1): ["inner_name"]}.get((name, level))

    names = groundwork.BaseCollect(None, RecordingLog()).get_release_star_imported_names(str(package / "target.py"),
                                                                                        star_import)
    assert names is None if brought is None else sorted(names) == sorted(brought)
    # A star import in it is looked for only where __all__ does not tell.
    assert asked == ([("inner", 1)] if "from .inner" in source else [])
    probed = ["thing", "other", "json", "inner_name", "_private", "_hidden"]
    held_against_the_interpreters(tmp_path, "quendpkg.importer", {name: name in found for name in probed})


def interpreters_find_within(folder, module, offered, absent):
    """Asserts that what each interpreter (this system's and any newer one)
    finds on `module` imported from `folder` lies within `offered`, and
    that none finds a name of `absent`."""
    for python in [PYTHON, *newer_pythons()]:
        found = names_found(python, folder, module, [*offered, *absent])
        assert not {name for name in absent if found[name]}, python
        assert any(found.values()), python


# __all__ given in more than one block of the release's module: a star
# import of it brings what any block lists (which block runs is the
# release's interpreter's choice), `gone` being listed by none.
@pytest.mark.parametrize("source, brought", [
    ("try:\n    import quendmissing\n    __all__ = ['fast', 'common']\nexcept ImportError:\n"
     "    __all__ = ['slow', 'common']\n", ["fast", "common", "slow"]),
    ("import sys\nif sys.version_info >= (3, 12):\n    __all__ = ['fast', 'common']\nelse:\n"
     "    __all__ = ('slow', 'common')\n", ["fast", "common", "slow"]),
    ("import sys\nmatch sys.version_info[:2]:\n    case (3, 11):\n        __all__ = ['slow', 'common']\n"
     "    case _:\n        __all__ = ['fast', 'common']\n", ["slow", "common", "fast"]),
    ("__all__ = ['common']\ndef _widen():\n    global __all__\n    __all__ = ['common', 'fast']\n_widen()\n",
     ["common", "fast"]),
    ("__all__ = ['common']\n__all__ += ['fast']\n__all__.append('slow')\n__all__.extend(('late',))\n"
     "__all__.sort()\n", ["common", "fast", "slow", "late"]),
    ("__all__ = ['common'] + ['fast']\n", ["common", "fast"]),
    # A name taken out is still listed: a superset is safe on this side.
    ("__all__ = ['common', 'fast']\n__all__.remove('fast')\n", ["common", "fast"]),
    # A value replaced further down its block never reaches the end, unless
    # an error between the two may be caught.
    ("__all__ = ['gone', 'common']\n__all__.append('late')\n__all__ = ['common', 'fast']\n", ["common", "fast"]),
    ("import sys\nif sys.version_info >= (3, 12):\n    __all__ = ['gone']\n    __all__ = ['fast']\n"
     "__all__ = ['common']\n", ["common"]),
    ("try:\n    __all__ = ['slow', 'common']\n    import quendmissing\n    __all__ = ['common']\nexcept ImportError:\n"
     "    pass\n", ["slow", "common"]),
    # A jump out of the loop between the two leaves the first standing.
    ("__all__ = ['gone']\nfor _round in range(2):\n    __all__ = ['fast', 'common']\n    if _round == 0:\n"
     "        break\n    __all__ = ['slow']\n", ["gone", "fast", "common", "slow"]),
    ("__all__ = ['gone']\nfor _round in range(1):\n    if _round == 0:\n        __all__ = ['fast', 'common']\n"
     "        continue\n    __all__ = ['slow']\n", ["gone", "fast", "common", "slow"]),
    # One that a loop inside takes does not.
    ("__all__ = ['common']\nfor _round in range(1):\n    __all__ = ['late']\n    for _inner in range(2):\n"
     "        break\n    __all__ = ['fast', 'common']\n", ["common", "fast"]),
    # A block whose value is not written out may list any name.
    ("try:\n    import quendmissing\n    __all__ = ['fast']\nexcept ImportError:\n"
     "    __all__ = [name for name in ('slow', 'common')]\n", None),
], ids=["try and except", "version test", "match cases", "global in a function", "added to", "joined",
        "taken from", "replaced", "replaced in a block", "replaced in a try", "left by break", "left by continue",
        "a break of an inner loop", "one block unread"])
def test_a_star_import_of_a_release_file_brings_what_any_block_of_its_all_lists(tmp_path, source, brought):
    package = tmp_path / "quendpkg"
    lay_out(package, {"__init__.py": "", "importer.py": "from .target import *\n",
                      "target.py": source + "fast = slow = common = late = gone = 1\n"})
    log = RecordingLog()
    names = groundwork.BaseCollect(None, log).get_release_star_imported_names(str(package / "target.py"))
    if brought is None:
        assert names is None
        assert log.texts() == [f"{package / 'target.py'}: the release's file may offer any name, its text does "
                               "not show which (its __all__ lists names its text does not show)"]
    else:
        assert sorted(names) == sorted(brought) and log.lines == []
    interpreters_find_within(tmp_path, "quendpkg.importer", brought or ["fast", "slow", "common"],
                             ["gone", "late"] if brought is None or "late" not in brought else ["gone"])


# Where a run of the release's module may leave __all__ unset (it is
# given only in a function, or in a block that may not run), a star import
# of it may take every public name.
@pytest.mark.parametrize("source", [
    "def _export():\n    global __all__\n    __all__ = ['fast']\n",
    "import sys\nif sys.version_info >= (3, 99):\n    __all__ = ['fast']\n",
], ids=["in a function", "in a block"])
def test_a_star_import_of_a_release_file_whose_all_may_be_unset(tmp_path, source):
    package = tmp_path / "quendpkg"
    lay_out(package, {"__init__.py": "", "importer.py": "from .target import *\n",
                      "target.py": source + "fast = slow = _hidden = 1\n"})
    names = groundwork.BaseCollect(None, RecordingLog()).get_release_star_imported_names(str(package / "target.py"))
    assert {"fast", "slow"} <= set(names) and "_hidden" not in names
    interpreters_find_within(tmp_path, "quendpkg.importer", names, ["_hidden"])


# The blocks of the release's module under a test of TYPE_CHECKING: no
# interpreter runs them, so what they bind is gone; a version or platform
# test of the release's interpreter is not decided here, both branches
# read.
@pytest.mark.parametrize("source, offered, gone", [
    ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from os import PathLike as Handle\n", [],
     ["Handle"]),
    ("import typing\nif typing.TYPE_CHECKING:\n    Handle = int\nelse:\n    Alias = object\n", ["Alias"],
     ["Handle"]),
    ("from typing import TYPE_CHECKING\nif not TYPE_CHECKING:\n    Alias = object\nelse:\n    Handle = int\n",
     ["Alias"], ["Handle"]),
    ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    def _helper():\n        global Handle\n"
     "        Handle = 1\n    for Handle in ():\n        pass\n", [], ["Handle"]),
    ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    __all__ = ['kept', 'Handle']\nelse:\n"
     "    __all__ = ['kept']\n", ["kept"], ["Handle"]),
    ("import sys\nif sys.version_info >= (3, 12):\n    Alias = object\nelse:\n    Other = object\n",
     ["Alias", "Other"], []),
    ("import sys\nfrom typing import TYPE_CHECKING\nif TYPE_CHECKING or sys.platform == 'win32':\n"
     "    Alias = int\n", ["Alias"], []),
    ("if False:\n    Handle = int\nif 0:\n    pass\nelse:\n    Alias = object\n", ["Alias"], ["Handle"]),
], ids=["import", "typing.TYPE_CHECKING with else", "not", "global and for", "__all__", "version",
        "TYPE_CHECKING or platform", "constant"])
def test_the_release_reads_no_type_checking_body(tmp_path, source, offered, gone):
    module = tmp_path / "quendmod.py"
    module.write_text("def kept():\n    pass\n" + source)
    names = groundwork.BaseCollect(None, RecordingLog()).get_release_pyfile_attributes(str(module))
    assert {"kept", *offered} <= set(names) and not set(gone) & set(names)
    held_against_the_interpreters(tmp_path, "quendmod", {"kept": True, **dict.fromkeys(gone, False)})


# Every spelling of an import of a package's own submodule binds it in the
# package: what this system's __init__.py offers, as this interpreter
# binds it; a plain module's import binds it in the package, not in the
# module.
@pytest.mark.parametrize("file, source, offered", [
    ("__init__.py", "from .core import fast\n", ["core", "fast"]),
    ("__init__.py", "from .core.deep import low\n", ["core", "low"]),
    ("__init__.py", "from .core import *\n", ["core", "fast"]),
    ("__init__.py", "import quendpkg.core\n", ["core"]),
    ("__init__.py", "import quendpkg.core as _core\n", ["core"]),
    ("__init__.py", "from quendpkg.core import fast\n", ["core", "fast"]),
    ("__init__.py", "from . import core\n", ["core"]),
    ("__init__.py", "from . import core as _core\n", ["core"]),
    ("__init__.py", "from quendpkg import core as _core\n", ["core"]),
    ("plain.py", "from .core import fast\n", []),
    ("plain.py", "import quendpkg.core\n", []),
    # An import of a module this system does not ship fails, and binds
    # nothing; a folder imports as a namespace package.
    ("__init__.py", "try:\n    from .cext import parse\nexcept ImportError:\n    from .pure import parse\n",
     ["pure", "parse"]),
    ("__init__.py", "try:\n    from .accel import turbo\nexcept ImportError:\n    pass\ntry:\n"
     "    from . import accel\nexcept ImportError:\n    pass\ntry:\n    import quendpkg.accel\n"
     "except ImportError:\n    pass\ntry:\n    from quendpkg.accel.cext import fast\nexcept ImportError:\n    pass\n",
     []),
    ("__init__.py", "from . import space\nfrom .space.part import piece\n", ["space", "piece"]),
    ("__init__.py", "accel = 1\nfrom . import accel\n", ["accel"]),
], ids=["relative", "relative below", "relative star", "absolute", "absolute as", "absolute from", "from dot",
        "from dot as", "from the package as", "plain relative", "plain absolute", "one of two", "not shipped",
        "namespace folder", "bound before"])
def test_a_packages_imports_of_its_submodules_bind_them_in_it(tmp_path, monkeypatch, file, source, offered):
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    package = tmp_path / "quendpkg"
    lay_out(package, {"__init__.py": "", "core/__init__.py": "fast = 1\n", "core/deep.py": "low = 1\n",
                      "pure.py": "parse = 1\n", "space/part.py": "piece = 1\n", file: source})
    names = groundwork.BaseCollect(None, RecordingLog()).get_pyfile_attributes(str(package / file))
    assert names == offered
    module = "quendpkg" if file == "__init__.py" else "quendpkg.plain"
    never = dict.fromkeys(["cext", "turbo"] + (["accel"] if "accel" not in offered else []), False)
    held_against_the_interpreters(tmp_path, module, {**dict.fromkeys(offered, True), **never}
                                  if offered else {"core": False, **never}, [PYTHON])


# An absolute import starts at the module path's root: in a package named
# like a module of the standard library, "from json import ..." takes the
# standard library's; only a name that starts with the package's own full
# name is its own (`cext`, which it does not ship, binds nothing).
def test_an_absolute_import_in_a_package_starts_at_the_module_paths_root(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    package = tmp_path / "quendpkg" / "json"
    lay_out(tmp_path / "quendpkg", {"__init__.py": ""})
    lay_out(package, {"inner.py": "low = 1\n", "__init__.py":
                      "from json import dumps, decoder\nfrom json.decoder import JSONDecodeError\nimport json.scanner\n"
                      "from quendpkg.json.inner import low\ntry:\n    from quendpkg.json.cext import fast\n"
                      "except ImportError:\n    pass\ntry:\n    import quendpkg.json.cext\nexcept ImportError:\n"
                      "    pass\n"})
    names = groundwork.BaseCollect(None, RecordingLog()).get_pyfile_attributes(str(package / "__init__.py"))
    assert names == ["dumps", "decoder", "JSONDecodeError", "inner", "low"]
    held_against_the_interpreters(tmp_path, "quendpkg.json",
                                  {**dict.fromkeys(names, True), "cext": False, "fast": False, "scanner": False},
                                  [PYTHON])


def test_a_package_a_pth_file_gives_two_names_imports_its_own_modules_by_either(tmp_path):
    """A .pth file that adds a folder of a package to the module path gives
    the packages in it two full names, and python3 imports it under either:
    an absolute import that starts with either is the package's own, found
    there (`fast`, `slow`) or not (`lost`, which its cext that is not
    shipped would give). Importing its module core by one name binds it in
    the package imported under that name: by both, in the face under
    either."""
    site = tmp_path / "site"
    lay_out(site, {"quendouter.pth": "quendouter\n", "quendouter/__init__.py": "",
                   "quendouter/quendpkg/core.py": "fast = 1\nslow = 2\n", "quendouter/quendpkg/__init__.py":
                   "try:\n    from quendpkg.core import fast\n    from quendouter.quendpkg.core import slow\n"
                   "except ImportError:\n    pass\ntry:\n    from quendouter.quendpkg.cext import lost\n"
                   "except ImportError:\n    pass\n"})
    face = site / "quendouter/quendpkg/__init__.py"
    proc = run_fresh(f"""
        import json, site
        site.addsitedir({str(site)!r})
        from Sulvane import groundwork
        print(json.dumps(groundwork.BaseCollect(None, None).get_pyfile_attributes({str(face)!r})))
        """)
    assert json.loads(proc.stdout) == ["fast", "core", "slow"]
    for module in ("quendpkg", "quendouter.quendpkg"):
        found = subprocess.run([PYTHON, "-I", "-c", "import importlib, json, site, sys\nsite.addsitedir(sys.argv[1])\n"
                                "module = importlib.import_module(sys.argv[2])\n"
                                "print(json.dumps([hasattr(module, n) for n in ('fast', 'core', 'slow', 'lost')]))",
                                str(site), module], capture_output=True, text=True, check=True)
        assert json.loads(found.stdout) == [True, True, True, False], module


# A package whose __path__ pkgutil.extend_path widens takes its modules
# from each folder of the module path that holds it; one that does not
# only from its own folder (`piece` lost).
def test_a_star_import_of_the_package_above_is_not_judged(tmp_path, monkeypatch):
    """The package runs only up to its import of the module star-importing
    it: what it binds after that is not there, so nothing it offers is
    taken for the module's."""
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    lay_out(tmp_path / "quendpkg", {"__init__.py": "early = 1\nfrom . import sub\nlate = 2\n",
                                    "sub.py": "from quendpkg import *\nown = 3\n"})
    names = groundwork.BaseCollect(None, RecordingLog()).get_pyfile_attributes(str(tmp_path / "quendpkg/sub.py"))
    assert names == ["own"]
    held_against_the_interpreters(tmp_path, "quendpkg.sub", {"own": True, "early": True, "late": False})


@pytest.mark.parametrize("widened, offered", [
    (True, ["extra", "piece", "other"]),
    (False, []),
], ids=["extended", "own folder only"])
def test_a_package_spread_over_folders_binds_the_modules_each_ships(tmp_path, monkeypatch, widened, offered):
    first, second = tmp_path / "first", tmp_path / "second"
    monkeypatch.setenv("PYTHONPATH", f"{first}:{second}")
    widen = "import pkgutil\n__path__ = pkgutil.extend_path(__path__, __name__)\n" if widened else ""
    lay_out(first / "quendpkg", {"__init__.py": widen + "try:\n    from .extra import piece\n"
                                 "    from . import other\nexcept ImportError:\n    pass\n"})
    lay_out(second / "quendpkg", {"extra.py": "piece = 1\n", "other.py": ""})
    names = groundwork.BaseCollect(None, RecordingLog()).get_pyfile_attributes(str(first / "quendpkg/__init__.py"))
    assert names == offered
    done = subprocess.run([PYTHON, "-I", "-c", f"import sys; sys.path[:0] = [{str(first)!r}, {str(second)!r}]\n"
                           "import quendpkg; print(hasattr(quendpkg, 'piece'), hasattr(quendpkg, 'other'))"],
                          capture_output=True, text=True, check=True)
    assert done.stdout.split() == [str(widened)] * 2


# Star imports on this system's side are followed through this system's
# own files: what a star import of the module they name takes here (its
# __all__, else every public name it binds, what it imports too) is
# offered; what cannot be followed
# (a C module, a file not found, a loop) adds nothing.
@pytest.mark.parametrize("files, offered", [
    ({"__init__.py": "from .core import *\n", "core.py": "__all__ = ['fast', '_quick']\nfast = slow = _quick = 1\n"},
     ["fast"]),
    ({"__init__.py": "from .core import *\n", "core.py": "import json\nfast = slow = 1\n_hidden = 1\n"},
     ["json", "fast", "slow"]),
    ({"__init__.py": "from quendpkg.core import *\n", "core.py": "fast = 1\n"}, ["fast"]),
    ({"__init__.py": "from .middle import *\nown = 1\n", "middle.py": "from .core import *\nslow = 1\n",
      "core.py": "fast = 1\n"}, ["fast", "slow", "own"]),
    ({"__init__.py": "from .core import *\ndel fast\n", "core.py": "fast = slow = 1\n"}, ["slow"]),
    ({"__init__.py": "from _heapq import *\ntry:\n    from quendnowhere import *\nexcept ImportError:\n    pass\n"
                     "own = 1\n"}, ["own"]),
    ({"__init__.py": "from .one import *\n", "one.py": "from .two import *\nfast = 1\n",
      "two.py": "from .one import *\nslow = 1\n"}, ["slow", "fast"]),
    ({"__init__.py": "from . import *\nown = 1\n"}, ["own"]),
], ids=["its __all__", "its own names", "absolute", "a chain", "deleted after", "not followed", "a loop",
        "itself"])
def test_this_systems_star_imports_bring_what_its_own_files_offered(tmp_path, monkeypatch, files, offered):
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    package = tmp_path / "quendpkg"
    lay_out(package, files)
    names = groundwork.BaseCollect(None, RecordingLog()).get_pyfile_attributes(str(package / "__init__.py"))
    # The submodules the imports bind are the package's too.
    assert [name for name in names if not (package / f"{name}.py").exists()] == offered
    held_against_the_interpreters(tmp_path, "quendpkg", dict.fromkeys(names, True), [PYTHON])


# Without __all__, a star import brings what the module imports too, but
# only what this side can stand behind: an import a handler guards may fail
# here (even one that does not: the text cannot tell), an own sibling that
# is not shipped binds nothing (`quendabsent`, `cext`, `lost`, never bound).
@pytest.mark.parametrize("core, brought", [
    ("try:\n    import quendabsent\nexcept ImportError:\n    HAVE = False\n", ["HAVE"]),
    ("try:\n    from quendabsent import lost\nexcept ImportError:\n    pass\n", []),
    ("try:\n    from . import cext\nexcept ImportError:\n    pass\n", []),
    ("try:\n    import json\nexcept ImportError:\n    pass\n", []),
    ("try:\n    import quendabsent as json\nexcept ImportError:\n    import json\n", ["json"]),
    ("try:\n    from quendabsent import fast\nexcept ImportError:\n    fast = None\n", ["fast"]),
    # Guards: the package's own module found there, an else that no
    # handler guards, an import no try holds.
    ("try:\n    from .pure import fast\n    from . import pure\nexcept ImportError:\n    pass\n", ["fast", "pure"]),
    ("try:\n    import json\nexcept ImportError:\n    pass\nelse:\n    import os\n", ["os"]),
    ("from . import pure\nimport json\n", ["pure", "json"]),
], ids=["absent", "absent from", "sibling not shipped", "present", "fallback", "rebound", "own", "else", "unguarded"])
def test_this_systems_star_import_brings_only_the_imports_it_stands_behind(tmp_path, monkeypatch, core, brought):
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    package = tmp_path / "quendpkg"
    lay_out(package, {"__init__.py": "from .core import *\n", "core.py": core, "pure.py": "fast = 1\n"})
    names = groundwork.BaseCollect(None, RecordingLog()).get_pyfile_attributes(str(package / "__init__.py"))
    assert names == ["core", *brought]
    never = dict.fromkeys(["quendabsent", "cext", "lost"], False)
    held_against_the_interpreters(tmp_path, "quendpkg", {**dict.fromkeys(brought, True), **never}, [PYTHON])


# A star import on this system's side brings the value __all__ ends with,
# its methods read as the interpreter runs them; where the text does not
# show that value, nothing from it is judged, never the public names the
# module binds (`slow`, which no star import of it binds).
@pytest.mark.parametrize("core, brought", [
    ("__all__ = ['fast']\n__all__.append('faster')\n__all__.extend(['fastest'])\n__all__.insert(0, 'first')\n",
     ["fast", "faster", "fastest", "first"]),
    ("__all__ = ['fast', 'gone']\n__all__ += ('faster',)\n__all__.remove('gone')\n__all__.sort()\n",
     ["fast", "faster"]),
    ("__all__ = ['gone']\n__all__ = ['fast']\n", ["fast"]),
    ("import sys\n__all__ = ['fast']\nif sys.platform == 'win32':\n    __all__.append('gone')\n", ["fast"]),
    ("__all__ = ['fast']\ndef _widen():\n    global __all__\n    __all__ = ['fast', 'gone']\n_widen()\n", []),
    ("__all__ = []\nfor _name in ('fast', 'gone'):\n    __all__.append(_name)\n", []),
    # What is only added where the text does not show it is left out, what
    # the top level gave stays.
    ("_more = ['faster']\n__all__ = ['fast']\n__all__.extend(_more)\n__all__ += _more\n", ["fast"]),
    ("__all__ = ['fast']\nfor _name in ('faster',):\n    __all__.append(_name)\n", ["fast"]),
    ("__all__ = ['fast']\ndef _export(function):\n    __all__.append(function.__name__)\n    return function\n"
     "@_export\ndef faster():\n    pass\n", ["fast"]),
    # Guards: taken from where the text does not show it.
    ("__all__ = ['fast', 'gone']\ndef _trim():\n    __all__.remove('gone')\n_trim()\n", []),
    ("__all__ = ['fast', 'gone']\nfor _name in ['gone']:\n    __all__.remove(_name)\n", []),
    ("__all__ = ['gone', 'first']\n__all__.pop(0)\n__all__.append('fast')\n", ["fast"]),
    ("__all__ = ['fast', 'gone']\n__all__[1:] = []\n", []),
], ids=["added to", "taken from", "replaced", "added on another platform", "set in a function", "set in a loop",
        "added from a name", "added in a loop", "added by a decorator", "taken in a function", "taken in a loop",
        "taken unseen", "items set"])
def test_this_systems_star_import_brings_what_its_all_ends_with(tmp_path, monkeypatch, core, brought):
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    package = tmp_path / "quendpkg"
    lay_out(package, {"__init__.py": "from .core import *\n",
                      "core.py": core + "fast = faster = fastest = first = gone = slow = 1\n"})
    names = groundwork.BaseCollect(None, RecordingLog()).get_pyfile_attributes(str(package / "__init__.py"))
    assert names == ["core", *brought]
    held_against_the_interpreters(tmp_path, "quendpkg", {**dict.fromkeys(brought, True), "slow": False}, [PYTHON])


# A module that puts another object in its place in sys.modules: its
# importers get that object, so this side judges none of the text's names
# (`thing`, which the object lacks), and says why; an entry of another
# module is no such thing: only the module's own name, a name holding it
# or a text spelling it reaches its own entry.
@pytest.mark.parametrize("replacing, offered", [
    ("_sys.modules[__name__] = _new\n", []),
    ("_sys.modules[globals()['__name__']] = _new\n", []),
    ("def _swap():\n    _sys.modules[__name__] = _new\n_swap()\n", []),
    ("_own = __name__\n_sys.modules[_own] = _new\n", []),
    ("_sys.modules['quendpkg.core'] = _new\n", []),
    ("_sys.modules[__name__ + '.moves'] = _new\n", ["thing"]),
    ("def _install(name, module):\n    _sys.modules[name] = module\n_install('quendother', _new)\n", ["thing"]),
    # gi registers its _gobject, typing its io and re, under their names.
    ("_other = _types.ModuleType('quendother')\n_sys.modules[_other.__name__] = _other\n", ["thing"]),
    ("for _name, _module in [('quendother', _new)]:\n    _sys.modules[_name] = _module\n", ["thing"]),
    ("_sys.modules['quendother'] = _new\n", ["thing"]),
], ids=["its own", "its own spelt otherwise", "in a function", "held in a name", "its own spelt out", "another",
        "another in a function", "another's __name__", "others in a loop", "another spelt out"])
def test_a_module_that_replaces_itself_is_not_judged(tmp_path, monkeypatch, replacing, offered):
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    package = tmp_path / "quendpkg"
    lay_out(package, {"__init__.py": "from .core import *\n", "core.py": "import sys as _sys, types as _types\n"
                      "_new = _types.ModuleType(__name__)\n_new.kept = 1\nthing = 1\n" + replacing})
    log = RecordingLog()
    b = groundwork.BaseCollect(None, log)
    assert b.get_pyfile_attributes(str(package / "core.py")) == offered
    assert b.get_pyfile_attributes(str(package / "__init__.py")) == ["core", *offered]
    why = "it puts another object in its place in sys.modules"
    assert log.texts() == ([] if offered else [
        f"{package / 'core.py'}: this system's file is not judged, its text does not show what it offers ({why})"])
    held_against_the_interpreters(tmp_path, "quendpkg.core", {"thing": bool(offered), "kept": not offered}, [PYTHON])
    held_against_the_interpreters(tmp_path, "quendpkg", {"thing": bool(offered)}, [PYTHON])


def test_the_standard_librarys_typing_registers_other_modules_only():
    """typing puts its classes io and re into sys.modules under their own
    names: it stays in its own place and offers its __all__."""
    import typing
    assert groundwork.BaseCollect(None, RecordingLog()).get_pyfile_attributes(typing.__file__) == typing.__all__


def test_a_chain_of_star_imports_deeper_than_followed(tmp_path, monkeypatch):
    """A package whose modules star-import one another a thousand deep
    (deeper than the interpreter itself imports): this system's side adds
    what it followed, and does not run out of stack on a thread with a
    small one."""
    from Sulvane import _list_imports

    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    chain = 1000
    lay_out(tmp_path / "quendchain", {"__init__.py": "", **{f"m{i}.py": f"from .m{i + 1} import *\nname{i} = 1\n"
                                                             for i in range(chain)}, f"m{chain}.py": "last = 1\n"})
    deep = subprocess.run([PYTHON, "-I", "-c", f"import sys; sys.path.insert(0, {str(tmp_path)!r}); import quendchain.m0"],
                          capture_output=True, text=True)
    assert "RecursionError" in deep.stderr
    base = groundwork.BaseCollect(None, RecordingLog())
    answers = []
    threading.stack_size(1 << 20)
    try:
        worker = threading.Thread(target=lambda: answers.append(
            base.get_pyfile_attributes(str(tmp_path / "quendchain" / "m0.py"))))
        worker.start()
        worker.join()
    finally:
        threading.stack_size(0)
    # What the deepest module followed binds comes first.
    assert answers == [[f"name{i}" for i in reversed(range(_list_imports.STAR_IMPORT_DEPTH + 1))]]


@pytest.mark.parametrize("layers, loop", [(3, False), (3, True), (24, False), (24, True), (105, False)],
                         ids=["few", "few with a loop", "many", "many with a loop", "deeper than followed"])
def test_star_imports_reaching_modules_along_many_paths(tmp_path, layers, loop):
    """A face that star-imports both modules of the first of `layers`
    layers, each module both of the layer below (with `loop`, the last
    two star-import each other): both readers answer well within the time
    limit, though 24 layers reach their modules along 2 ** 24 paths, the
    names python3 binds. This system's side offers the layers it follows;
    where the release's loop or depth cuts, it may answer any name."""
    from Sulvane import _list_imports

    followed = min(layers, _list_imports.STAR_IMPORT_DEPTH)
    package = star_layers.lay_out_layers(tmp_path, layers, loop)
    proc = run_fresh(f"""
        import json, sys
        from pathlib import Path
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import star_layers
        print(json.dumps([star_layers.read_here(Path({str(package)!r})),
                          star_layers.read_release({str(tmp_path)!r}, star_layers.release_driver())]))
        """, timeout=60)
    here, release = json.loads(proc.stdout)
    assert sorted(here) == sorted([*star_layers.own_names(followed), *star_layers.layer_modules(0)])
    assert release is None if loop or followed < layers else sorted(release) == sorted(
        [*star_layers.own_names(layers), *star_layers.module_names(layers)])
    held_against_the_interpreters(package.parent, star_layers.PACKAGE,
                                  {**dict.fromkeys(release or here, True), star_layers.own_name(layers, "a"): False},
                                  [PYTHON])


def test_a_star_import_cut_short_is_not_kept(tmp_path, monkeypatch):
    """What a star import brings where one below it came back to a file
    being read depends on the way it was reached: reached another way, the
    module brings its whole loop."""
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    package = tmp_path / "quendpkg"
    lay_out(package, {"__init__.py": "", "one.py": "from .two import *\nfast = 1\n",
                      "two.py": "from .one import *\nslow = 1\n", "user.py": "from .two import *\n"})
    base = groundwork.BaseCollect(None, RecordingLog())
    assert base.get_pyfile_attributes(str(package / "one.py")) == ["slow", "fast"]
    assert base.get_pyfile_attributes(str(package / "user.py")) == ["fast", "slow"]
    held_against_the_interpreters(tmp_path, "quendpkg.user", {"fast": True, "slow": True}, [PYTHON])


@pytest.mark.parametrize("source, error", [
    ("x = a" + ".b" * 100_000 + "\n", "RecursionError"),
    ("x = a" + "()" * 100_000 + "\n", "RecursionError"),
    ("x = " + "-" * 100_000 + "a\n", "MemoryError"),
    ("def kept(): pass\nx = " + "not " * 100_000 + "a\n", "MemoryError"),
], ids=["attributes", "calls", "signs", "negations"])
def test_python_attributes_of_a_file_nested_too_deep(tmp_path, source, error):
    """A chain deeper than the parser goes defines nothing readable: it is
    logged and gives no names, never an error that ends the caller."""
    log = RecordingLog()
    b = groundwork.BaseCollect(None, log)
    module = tmp_path / "deep.py"
    module.write_text(source)
    assert b.get_pyfile_attributes(str(module)) == []
    assert log.lines == [("error", f"{module}: too deeply nested to read its names ({error})")]


def test_python_attributes_of_a_long_all(tmp_path):
    """Names are read in time linear in the file: 200,000 of them in
    __all__ (parsing alone takes about two seconds) well within the limit
    of a fresh interpreter that a reading quadratic in them would pass."""
    module = tmp_path / "long.py"
    names = [f"name_{i}" for i in range(200_000)]
    module.write_text(f"__all__ = {names!r} + []\n__all__ = {names!r}\n__all__ += ['name_1', 'extra']\n")
    proc = run_fresh(f"""
        import json
        from Sulvane import groundwork
        print(json.dumps(groundwork.BaseCollect(None, None).get_pyfile_attributes({str(module)!r})))
    """, timeout=60)
    assert json.loads(proc.stdout) == names + ["extra"]


def test_special_files_never_block_the_file_helpers(tmp_path):
    """A FIFO with no writer and an endless device: each helper answers at
    once (run in a fresh interpreter with a time limit, so a hang fails)."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    proc = run_fresh(f"""
        import json
        from Sulvane import groundwork
        b = groundwork.Base(None, None)
        answers = []
        for path in ({str(fifo)!r}, "/dev/zero"):
            answers.append(b.init_md5sum(path))
            for helper in (b.safe_read_lines, b.read_file_info, b.get_pyfile_attributes):
                try:
                    helper(path)
                    answers.append("read")
                except OSError as e:
                    answers.append(e.errno)
        print(json.dumps(answers))
    """, timeout=60)
    import errno
    assert json.loads(proc.stdout) == 2 * [-1, errno.EINVAL, errno.EINVAL, errno.EINVAL]


def test_python_attributes_follow_a_changed_file(tmp_path):
    b = groundwork.BaseCollect(None, None)
    module = tmp_path / "mod.py"
    module.write_text("def first(): pass\n")
    assert b.get_pyfile_attributes(str(module)) == ["first"] == b.get_pyfile_attributes(str(module))
    module.write_text("def second(): pass\ndef third(): pass\n")
    assert b.get_pyfile_attributes(str(module)) == ["second", "third"]


@pytest.fixture
def release_tree(tmp_path):
    """An unpacked release package: real files, and links of every kind,
    among them some that would reach the running system's own files if
    followed outside the tree."""
    tree = tmp_path / "tree"
    folder = tree / "usr/lib/python3.99"
    (folder / "pkg").mkdir(parents=True)
    (folder / "real.py").write_text("x = 1\n")
    (folder / "pkg/mod.py").write_text("y = 2\n")
    (tree / "etc").mkdir()
    (tree / "etc/hostname").write_text("release\n")
    (tree / "usr/share/q").mkdir(parents=True)
    links = {
        "usr/lib/python3.99/absolute.py": "/usr/lib/python3.99/real.py",
        "usr/lib/python3.99/relative.py": "real.py",
        "usr/lib/python3.99/up_past_root.py": "../../../../../../../etc/hostname",
        "usr/lib/python3.99/system.py": "/etc/passwd",
        "usr/lib/python3.99/circle.py": "circle.py",
        "usr/lib/python3.99/ping.py": "pong.py",
        "usr/lib/python3.99/pong.py": "ping.py",
        "usr/lib/python3.99/nowhere.py": "missing.py",
        "usr/lib/python3.99/folder.py": "pkg",
        "usr/lib/python3/dist-packages": "/usr/lib/python3.99",
        "usr/share/q/deep": "../../lib/python3.99/pkg",
        "usr/share/q/top": "../../../../..",
        "usr/share/q/host": os.path.dirname(os.__file__),
    }
    for name, target in links.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).symlink_to(target)
    return tree


@pytest.mark.parametrize("path, found", [
    ("/usr/lib/python3.99/real.py", "usr/lib/python3.99/real.py"),
    ("/usr/lib/python3.99/absolute.py", "usr/lib/python3.99/real.py"),
    ("/usr/lib/python3.99/relative.py", "usr/lib/python3.99/real.py"),
    # ".." at the root stays there, as it does at / of the installed system.
    ("/usr/lib/python3.99/up_past_root.py", "etc/hostname"),
    ("/usr/share/q/top/etc/hostname", "etc/hostname"),
    # A link to a folder in the middle of the path, and ".." after one taken
    # from where the link leads, not from the link's own folder.
    ("/usr/lib/python3/dist-packages/pkg/mod.py", "usr/lib/python3.99/pkg/mod.py"),
    ("/usr/share/q/deep/../real.py", "usr/lib/python3.99/real.py"),
    # Never the running system's own file, loops, dangling links and what is
    # no regular file give none.
    ("/usr/lib/python3.99/system.py", None),
    ("/usr/share/q/host/os.py", None),
    ("/usr/lib/python3.99/circle.py", None),
    ("/usr/lib/python3.99/ping.py", None),
    ("/usr/lib/python3.99/nowhere.py", None),
    ("/usr/lib/python3.99/folder.py", None),
    ("/usr/lib/python3.99/real.py/x", None),
])
def test_installed_release_file_resolves_as_on_the_installed_system(release_tree, path, found):
    expected = str(release_tree / found) if found else None
    assert groundwork.installed_release_file(str(release_tree), path) == expected
