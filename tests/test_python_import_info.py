"""PythonImportInfo and _find_python_file_cached: the frame and its lookups,
the content-type test with its process-wide memo, the import scan on small
package trees made here, the attribute scan and the probes against this
machine's interpreter and dpkg, and one run over the real python3-* packages."""
import ast
import contextlib
import gc
import grp
import json
import os
import pwd
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path
from site import getsitepackages

import pytest

from helpers import (AS_NOBODY, BUILD_PYTHON, PLANTED_INSPECT, PYTHON, PathStubs, RecordingLog, compile_c, lay_out,
                     nobody_folder, open_folder, processes_with, python_env, run_json)

from Sulvane import groundwork
from Sulvane import harvest_payload as hp
from Sulvane.sqlstore import MorvikUpGradeDataBase

SELECT_IMPORTS = "SELECT debname, file, pyimport, ast FROM PYTHONIMPORTINFO"
SELECT_ATTRS = "SELECT file, attr FROM PYTHONATTRINFO"


@pytest.fixture(autouse=True)
def debian_tools(monkeypatch):
    """Debian's gio and dpkg first on PATH; a fresh memo."""
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    hp._find_python_file_cached.cache_clear()
    yield
    hp._find_python_file_cached.cache_clear()


@pytest.fixture
def database(tmp_path):
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    yield db
    db.close()


def make(deb_dict, db=None, cls=None, log=None):
    return (cls or hp.PythonImportInfo)(db, log or RecordingLog(), deb_dict, {})


class AlwaysPython(hp.PythonImportInfo):
    """Takes every file for a Python source, so the reading and parsing
    rules can be shown on files gio would sort out first."""

    def find_python_file(self, file):
        return True


# ---- frame, tables and lookups ------------------------------------------------

# The names that count as the standard library, as published: only these.
STDLIB = set("""
    os sys math re json collections itertools functools datetime time random string array struct copy types
    threading multiprocessing asyncio subprocess socket ssl hashlib hmac base64 html xml csv configparser logging
    argparse getopt readline cmd shlex glob fnmatch linecache pickle shelve sqlite3 zlib gzip bz2 lzma zipfile
    tarfile tempfile fileinput stat filecmp pathlib io ast inspect traceback pdb profile cProfile timeit doctest
    unittest venv ensurepip site sysconfig builtins codecs locale gettext unicodedata stringprep reprlib pprint
    textwrap dataclasses enum graphlib zoneinfo contextvars typing abc""".split())

def test_class_frame():
    cls = hp.PythonImportInfo
    assert cls.__bases__ == (hp.BaseDebInfo,)
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
        "name", "description", "KNOWN_STDLIB_MODULES", "table", "table_attr", "__init__",
        "_build_path_prefix_index", "_is_module_in_deb", "is_stdlib_module_predefined", "get_python_c_dir_res",
        "get_python_c_is_module_res", "get_python_c_importfrom_get_file_res", "get_python_c_import_get_file_res",
        "dpkg_S_file", "create_table", "process_py_file_import", "process_deb_import", "process_py_attr",
        "process_deb_attr", "collect_info", "find_python_file", "get_pyfile_attributes"]
    assert (cls.name, cls.description) == ("PythonImportInfo", "收集系统包内python文件依赖的包及模块")
    assert len(STDLIB) == 82 and set(cls.KNOWN_STDLIB_MODULES) == STDLIB
    assert cls.table == ("\n        CREATE TABLE PYTHONIMPORTINFO(\n        debname   TEXT    NOT NULL,"
                         "\n        file   TEXT    NOT NULL,\n        pyimport     TEXT    NOT NULL,"
                         "\n        ast         TEXT    NOT NULL);")
    assert cls.table_attr == ("\n        CREATE TABLE PYTHONATTRINFO(\n        file   TEXT    NOT NULL,"
                              "\n        attr     TEXT    NOT NULL)")
    assert (len(cls.table), len(cls.table_attr)) == (186, 105)


def test_tables_are_created_once_per_database(tmp_path, database):
    collector = make({}, database)
    collector.create_table()
    with pytest.raises(sqlite3.OperationalError, match="PYTHONIMPORTINFO already exists"):
        collector.create_table()

    path = str(tmp_path / "attr-first.db")
    db = MorvikUpGradeDataBase.create(path)
    db.create_table(hp.PythonImportInfo.table_attr)
    with pytest.raises(sqlite3.OperationalError, match="PYTHONATTRINFO already exists"):
        make({}, db).create_table()
    assert MorvikUpGradeDataBase(path).select_all(SELECT_IMPORTS) == []


def test_folder_index_of_every_package_file():
    deb_dict = {"a": ["/usr/lib/x.py", "/x.py", "rel", "/usr/lib/y.py"], "b": ["/usr/lib/x.py", "/opt/app/", "/opt/z"],
                "c": []}
    collector = make(deb_dict)
    index = collector._path_prefix_index
    assert list(index) == ["/usr/lib", "/", "", "/opt/app", "/opt"]
    assert index == {"/usr/lib": {"/usr/lib/x.py", "/usr/lib/y.py"}, "/": {"/x.py"}, "": {"rel"},
                     "/opt/app": {"/opt/app/"}, "/opt": {"/opt/z"}}
    # Built once: a later change of the package data shows only after a rebuild,
    # which starts from an empty index.
    collector.deb_dict = {"d": ["/srv/d.py"]}
    assert "/srv" not in collector._path_prefix_index
    assert collector._build_path_prefix_index() is None
    assert collector._path_prefix_index == {"/srv": {"/srv/d.py"}}
    assert make({})._path_prefix_index == {} == make({"e": []})._path_prefix_index


@pytest.mark.parametrize("files, module, expected", [
    (["/usr/lib/python3/dist-packages/foo/bar.py"], "foo.bar", True),
    (["/usr/lib/python3/dist-packages/foo/__init__.py"], "foo", True),
    (["/opt/app/myjson/decoder.py"], "json.decoder", True),
    (["/usr/share/hosts"], "os", True),
    (["/usr/lib/python3/dist-packages/foo/bar.py"], "foo.baz", False),
    ([], "foo", False),
])
def test_module_in_checked_packages_by_substring(files, module, expected):
    collector = make({"shipper": files})
    assert collector._is_module_in_deb("shipper", module) is expected
    assert collector._is_module_in_deb("not-the-shipper", module) is expected


def test_in_package_test_answers_alike_inside_a_scan():
    modules = ["foo.bar", "json.decoder", "caf\udce9", "caf\udce9.x", "", "missing", "a\0b", "foo.bar"]

    class Asking(hp.PythonImportInfo):
        def process_py_file_import(self, deb, file):
            return [self._is_module_in_deb(deb, m) for m in modules]

    paths = ["/usr/lib/python3/dist-packages/foo/bar.py", "/opt/app/myjson/decoder.py", "/opt/caf\udce9/x.py"]
    collector = make({"p": paths}, cls=Asking)
    outside = [collector._is_module_in_deb("p", m) for m in modules]
    assert outside == [True, True, True, True, True, False, False, True]
    assert collector.process_deb_import() == {"p": {path: outside for path in paths}}
    assert make({"p": [b"/opt/bytes.py"]}, cls=Asking).process_deb_import() == {}


@pytest.mark.parametrize("name, expected", [
    ("os", True), ("cProfile", True), ("fnmatch", True), ("typing", True),
    ("os.path", False), ("OS", False), ("shutil", False), ("", False), (None, False),
])
def test_standard_library_names(name, expected):
    assert make({}).is_stdlib_module_predefined(name) is expected


def test_standard_library_test_refuses_other_types():
    with pytest.raises(TypeError, match="module_name"):
        make({}).is_stdlib_module_predefined(5)


# ---- Python file test and its memo ----------------------------------------------

@pytest.fixture
def stub_gio(path_stubs, tmp_path):
    """A gio whose answer is the file's base name with "%" for "/"; names
    beginning with "fail" exit with an error. Every call is recorded."""
    calls = tmp_path / "gio_calls"
    calls.touch()
    path_stubs.add("gio", f"""\
        printf '%s\\n' "$4" >> {calls}
        case "$(basename "$4")" in fail*) exit 1 ;; esac
        echo "uri: file://$5"
        echo "attributes:"
        printf '  standard::content-type: %s\\n' "$(basename "$4" | tr '%' '/')"
    """)
    return calls


@pytest.mark.parametrize("name, expected", [
    ("text%x-python3", True), ("text%x-python", True), ("text%x-python3   ", True), ("x-python3", False),
    ("application%x-python-code", False), ("text%x-python3-script", False), ("text%plain", False),
    ("inode%directory", False), ("fail-text%x-python3", False),
])
def test_content_type_decides(stub_gio, name, expected):
    assert hp._find_python_file_cached(f"/pkg/{name}") is expected


def test_memo_is_shared_by_every_collector(stub_gio):
    memo = hp._find_python_file_cached
    assert memo.cache_info().maxsize == 8192
    first, second = make({}), make({})
    assert first.find_python_file("/pkg/text%x-python3") is True
    assert second.find_python_file("/pkg/text%x-python3") is True
    assert first.find_python_file("/pkg/fail%x-python") is False
    assert second.find_python_file("/pkg/fail%x-python") is False
    assert stub_gio.read_text().splitlines() == ["/pkg/text%x-python3", "/pkg/fail%x-python"]
    assert (memo.cache_info().hits, memo.cache_info().misses) == (2, 2)
    memo.cache_clear()
    first.find_python_file("/pkg/text%x-python3")
    assert len(stub_gio.read_text().splitlines()) == 3


def test_paths_reach_gio_unchanged(stub_gio):
    odd = ['/pkg/a "quoted" $HOME `id` \\n/text%x-python', "-leading-dash%x-python"]
    assert [hp._find_python_file_cached(p) for p in odd] == [True, True]
    assert stub_gio.read_text().splitlines() == [odd[0], "./" + odd[1]]


def test_real_gio(tmp_path, monkeypatch):
    py = tmp_path / "mod.py"
    py.write_text("import os\n")
    script = tmp_path / "tool"
    script.write_text("#!/usr/bin/python3\nimport sys\n")
    text = tmp_path / "notes.txt"
    text.write_text("plain words\n")
    odd_name = os.fsdecode(os.fsencode(str(tmp_path)) + b"/caf\xe9.py")
    with open(os.fsencode(odd_name), "w") as odd:
        odd.write("import os\n")
    answers = [hp._find_python_file_cached(str(p)) for p in (py, script, text, tmp_path, tmp_path / "gone.py")]
    assert answers == [True, True, False, False, False]
    assert hp._find_python_file_cached(odd_name) is True

    hp._find_python_file_cached.cache_clear()
    empty = tmp_path / "no-tools"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    assert hp._find_python_file_cached(str(py)) is False


def single_gio_says_python(path):
    done = subprocess.run(["gio", "info", "-a", "standard::content-type", os.fsencode(path)],
                          capture_output=True, text=True, errors="surrogateescape")
    return done.returncode == 0 and done.stdout.strip().split("\n")[-1].split("/")[-1] in ("x-python", "x-python3")


def test_scan_asks_gio_in_batches_with_the_answers_of_single_runs(tmp_path):
    """The scan asks gio about many files per run; every file must come out
    as gio answers it alone: across batches, for names gio prints encoded,
    and for names that cannot go into a batch."""
    paths = []
    for i in range(210):
        path = tmp_path / (f"m{i}.py" if i % 3 else f"t{i}.txt")
        path.write_text("import os\n")
        paths.append(str(path))
    odd = [b"caf\xe9.py", b"a b%20c #1.py", b"line\nuri: file:x.py", b"tool"]
    for name in odd:
        with open(os.fsencode(str(tmp_path)) + b"/" + name, "w") as f:
            f.write("#!/usr/bin/python3\nimport os\n")
        paths.append(os.fsdecode(os.fsencode(str(tmp_path)) + b"/" + name))
    paths += [str(tmp_path), str(tmp_path / "gone.py")]
    expected = {p for p in paths if single_gio_says_python(p)}
    assert len(expected) == 140 + len(odd)
    found = make({"p": paths}).process_deb_import()
    assert set(found["p"]) == expected


def test_answers_asked_ahead_live_as_long_as_their_scan(tmp_path, path_stubs):
    source = tmp_path / "m.py"
    source.write_text("import os\n")
    # gio is asked ahead of the tasks; this scan's file test never takes the answer.
    assert make({"p": [str(source)]}, cls=AlwaysPython).process_deb_import() == {"p": {str(source): []}}
    path_stubs.add("gio", "exit 1\n")
    assert hp._find_python_file_cached(str(source)) is False


# ---- import scan ------------------------------------------------------------------

MAIN = """\
import os
import os.path
import yaml
import appmod
import missing_xyz
import missing_xyz
from json import decoder
from appmod.core import helper
from appmod.core import helper as again
from yaml import safe_load
from yaml import safe_load
import yaml.constructor as constructor
from yaml import *
from yaml import *
from . import sibling
from .relmod_xyz import thing as other
import shutil, sys, os.path
def f():
    import inner_xyz
class K:
    from nested_xyz import value
"""
MAIN_IMPORTS = ["os.path", "yaml", "appmod", "missing_xyz", "missing_xyz", "yaml.safe_load", "yaml.constructor",
                "yaml", "yaml", "relmod_xyz.thing", "shutil", "os.path", "inner_xyz", "nested_xyz.value"]


@pytest.fixture
def tree(tmp_path):
    """A package tree: an application with a module of its own, a script
    without suffix, files that fail in different ways, and a library
    package without any Python."""
    root = tmp_path / "tree"
    files = {
        "usr/share/app/main.py": MAIN,
        "usr/lib/python3/dist-packages/appmod/__init__.py": "from appmod.core import helper\n",
        "usr/lib/python3/dist-packages/appmod/core.py": "import os\nfrom json import loads\n",
        "usr/bin/app-tool": "#!/usr/bin/python3\nimport tool_xyz\nfrom appmod import core\n",
        "usr/share/app/broken.py": "def broken(:\n",
        "usr/share/app/matcher.py": "match command:\n    case 1:\n        pass\n",
        "usr/share/app/latin.py": b"# -*- coding: latin-1 -*-\nname = 'caf\xe9'\nimport latin_xyz\n",
        "usr/share/app/nul.py": b"import nul_xyz\n\0\n",
        "usr/share/app/README": "import not_python_xyz\n",
        "usr/lib/libdata/data.bin": b"\x7fELF\0\0",
    }
    lay_out(root, files)
    p = {name.rsplit("/", 1)[-1]: str(root / name) for name in files}
    deb_dict = {
        "app": [p["main.py"], p["__init__.py"], p["core.py"], p["app-tool"], p["broken.py"], p["matcher.py"],
                p["latin.py"], p["nul.py"], p["README"], str(root / "usr/share/app")],
        "libdata": [p["data.bin"]],
        "twice": [p["core.py"], p["core.py"], p["broken.py"], p["broken.py"]],
    }
    return p, deb_dict


class CountingDatabase(MorvikUpGradeDataBase):
    def __init__(self, path):
        super().__init__(path)
        self.calls = []

    def insert_batch(self, sql, data_list):
        self.calls.append(("insert_batch", len(data_list)))
        return super().insert_batch(sql, data_list)

    def commit(self):
        self.calls.append(("commit",))
        return super().commit()


def test_import_scan_rows(tmp_path, tree):
    p, deb_dict = tree
    db = CountingDatabase(str(tmp_path / "result.db"))
    make(deb_dict, db).run()
    rows = db.select_all(SELECT_IMPORTS)
    syntax = [("app", p["broken.py"], "", "-1"), ("twice", p["broken.py"], "", "-1"),
              ("twice", p["broken.py"], "", "-1")]
    # A match statement is syntax of the running interpreter: no risk.
    parsed = [("app", p["main.py"], "\n".join(MAIN_IMPORTS), ""), ("app", p["__init__.py"], "", ""),
              ("app", p["matcher.py"], "", ""),
              ("app", p["core.py"], "", ""), ("app", p["app-tool"], "tool_xyz", ""), ("twice", p["core.py"], "", "")]
    assert sorted(rows[:3]) == sorted(syntax)
    assert sorted(rows[3:]) == sorted(parsed)
    # Two batches and one commit of its own, which also makes the syntax-error
    # rows durable; the stand-in base's run() commits once more.
    assert db.calls == [("insert_batch", 3), ("insert_batch", 6), ("commit",), ("commit",)]
    assert sorted(MorvikUpGradeDataBase(str(tmp_path / "result.db")).select_all(SELECT_IMPORTS)) == sorted(rows)


def test_a_scan_started_early_gives_what_a_scan_at_its_turn_gives(database, tree):
    """The driver starts the scan's work when it opens the check context;
    the scan of the same files takes it over, one of other files starts
    afresh."""
    p, deb_dict = tree
    make(deb_dict, database).create_table()
    at_its_turn = make(deb_dict, database).process_deb_import()
    try:
        groundwork.open_check_context(deb_dict)
        assert make(deb_dict, database).process_deb_import() == at_its_turn
        fewer = {"app": [p["main.py"], p["core.py"]]}
        groundwork.open_check_context(deb_dict)
        assert make(fewer).process_deb_import() == {"app": {p["main.py"]: MAIN_IMPORTS, p["core.py"]: []}}
    finally:
        groundwork.close_check_context()


def test_scan_result_shape(tree):
    p, deb_dict = tree
    collector = make({"app": [p["main.py"], p["core.py"], p["app-tool"], p["README"]], "libdata": deb_dict["libdata"]})
    assert collector.process_deb_import() == {"app": {p["main.py"]: MAIN_IMPORTS, p["core.py"]: [],
                                                      p["app-tool"]: ["tool_xyz"]}}


def test_empty_scan_commits_once(tmp_path):
    db = CountingDatabase(str(tmp_path / "result.db"))
    collector = make({}, db)
    collector.create_table()
    collector.collect_info()
    assert db.calls == [("commit",)]


READING_RULES = [
    ("", []),
    ("import os\nfrom json import loads\n", []),
    ("import a\r\nimport b\rimport c\n", ["a", "b", "c"]),
    ("# -*- coding: latin-1 -*-\nimport café_mod\n", ["café_mod"]),
    (b"# -*- coding: latin-1 -*-\nx = '\xe9'\nimport a\n", None),
    (b"import a\n\0", None),
    (b"\xff\xfeimport a\n", None),
    ("  import a\n", "SYNTAX_ERROR"),
    ("if x:\n\timport a\n        import b\n", "SYNTAX_ERROR"),
    # The running interpreter's grammar: newer syntax is no risk.
    ("with (open(a) as b, open(c) as d):\n    import a\n", ["a"]),
    ("match command:\n    case 1:\n        import matched\n", ["matched"]),
    ("print 'python two'\n", "SYNTAX_ERROR"),
    ("if (n := 10) > 5:\n    import walrus_ok\n", ["walrus_ok"]),
]


@pytest.mark.parametrize("content, expected", READING_RULES)
def test_reading_and_parsing_rules(tmp_path, content, expected):
    path = tmp_path / "m.py"
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
    answer = make({}, cls=AlwaysPython).process_py_file_import("pkg", str(path))
    assert answer == (("SYNTAX_ERROR", "pkg", str(path)) if expected == "SYNTAX_ERROR" else expected)


def test_a_whole_scan_reads_and_parses_as_a_single_file_does(tmp_path):
    """The scan parses its files in child processes; their answers must be
    those of the single-file test, whatever the content."""
    files = []
    for number, (content, _) in enumerate(READING_RULES + [(NESTED, None)]):
        path = tmp_path / f"m{number}.py"
        (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
        files.append(str(path))
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    collector = make({"pkg": files}, db, cls=AlwaysPython)
    collector.create_table()
    scan = collector.process_deb_import()
    single = make({}, cls=AlwaysPython)
    expected, syntax_errors = {}, []
    for path in files:
        answer = single.process_py_file_import("pkg", path)
        if isinstance(answer, tuple):
            syntax_errors.append(("pkg", path, "", "-1"))
        elif answer is not None:
            expected[path] = answer
    assert len(expected) >= 6 and scan == {"pkg": expected}
    assert sorted(db.select_all(SELECT_IMPORTS)) == sorted(syntax_errors) and len(syntax_errors) >= 3


NESTED = """\
import top_a
if x:
    import if_body
    try:
        import try_body
    except E:
        import handler_body
        for i in y:
            import deep_for
    else:
        import try_else
    finally:
        import try_finally
else:
    import if_else
for i in y:
    import for_body
else:
    from for_else import name
while x:
    import while_body
else:
    import while_else
with open(p) as f:
    import with_body
async def g():
    async with a as b:
        import async_with_body
    async for i in y:
        import async_for_body
class K:
    def m(self):
        import method_body
    x = lambda: __import__("not_a_statement")
import top_b
"""


def test_nested_imports_come_in_the_order_of_a_full_tree_walk(tmp_path):
    path = tmp_path / "nested.py"
    path.write_text(NESTED)
    answer = make({}, cls=AlwaysPython).process_py_file_import("pkg", str(path))
    assert answer == reference_imports([], NESTED)
    assert answer[:2] == ["top_a", "top_b"] and answer[-1] == "deep_for"


# ---- the helper program that lists import statements ------------------------------

LISTER = BUILD_PYTHON / "Sulvane" / "_list_imports.py"


def test_the_import_lister_is_clean_python():
    proc = subprocess.run([PYTHON, "-m", "pyflakes", str(LISTER)], capture_output=True, text=True)
    assert (proc.returncode, proc.stdout + proc.stderr) == (0, "")


def test_the_import_lister_as_a_child_process_answers_as_here(tmp_path):
    """A child process reads NUL-separated paths and prints one JSON answer
    a path, in input order: those scan() gives in this interpreter. A file
    whose parse ends in MemoryError gets an empty line, and the child goes
    on: whether memory ran out is the collector's to tell."""
    from Sulvane import _list_imports

    (tmp_path / "deep.py").write_text(DEEP_SIGNS)
    names = {"nested.py": NESTED, "old.py": "print 'two'\n", "empty.py": "", "from.py": "from . import a, b\n"}
    for name, text in names.items():
        (tmp_path / name).write_text(text)
    os.mkfifo(tmp_path / "pipe.py")
    paths = [os.fsencode(tmp_path / name) for name in [*names, "pipe.py", "gone.py"]] + [os.fsencode(tmp_path)]
    deep = os.fsencode(tmp_path / "deep.py")
    proc = subprocess.run([PYTHON, "-I", "-S", str(LISTER)], input=b"\0".join([deep, *paths]) + b"\0",
                          capture_output=True, timeout=60)
    left, *lines = proc.stdout.splitlines()
    answers = [json.loads(line) for line in lines]
    assert left == b""
    with pytest.raises(MemoryError):
        _list_imports.scan(deep)
    assert answers == [_list_imports.scan(path) for path in paths]
    assert answers[0][:2] == [["i", ["top_a"]], ["i", ["top_b"]]]
    assert answers[1:] == ["S", [], [["f", None, ["a", "b"], 1]], None, None, None]


# Deeper than CPython's parser goes: the conversion to ast objects gives up
# with RecursionError, the parser's stack with MemoryError (3.11; 3.12
# names it "Parser stack overflowed"), whatever memory is free.
DEEP_ATTRIBUTES = "import kept\nx = a" + ".b" * 100_000 + "\n"
DEEP_SIGNS = "import kept\nx = " + "-" * 100_000 + "a\n"


@pytest.mark.parametrize("source, error", [(DEEP_ATTRIBUTES, "RecursionError"), (DEEP_SIGNS, "MemoryError")],
                         ids=["attributes", "signs"])
def test_a_file_nested_deeper_than_the_parser_goes_is_passed_over_and_logged(tmp_path, database, source, error):
    """Such a file has no row and the log names it, from a whole scan (its
    child process leaves the file to the collector) as from a single file;
    the scan goes on with the next file."""
    deep, plain = tmp_path / "deep.py", tmp_path / "plain.py"
    deep.write_text(source)
    plain.write_text("import kept\n")
    log = RecordingLog()
    collector = make({"pkg": [str(deep), str(plain)]}, database, cls=AlwaysPython, log=log)
    collector.create_table()
    assert collector.process_deb_import() == {"pkg": {str(plain): ["kept"]}}
    assert collector.process_py_file_import("pkg", str(deep)) is None
    assert log.lines == [("error", f"{deep}: too deeply nested to read its imports ({error})")] * 2
    assert database.select_all(SELECT_IMPORTS) == []


def test_a_parse_that_gives_up_gets_one_answer_wherever_it_is_parsed(tmp_path, monkeypatch):
    """Each failure that may mean a text nested too deeply or memory run out
    (the one list of them, _list_imports.UNTOLD), met without an allocation
    failing: the child leaves the file to the collector, and the import
    scan, the reading of this system's file and that of the release's file
    alike pass it over and log it."""
    from Sulvane import _list_imports

    for error in _list_imports.UNTOLD:
        # A file each: what this system's file offered is kept per file.
        module = tmp_path / f"{error.__name__}.py"
        module.write_text("import kept\n")
        thrower = f"def _gives_up(*args, **kwargs):\n    raise {error.__name__}()\n"
        child = subprocess.run([PYTHON, "-I", "-S", "-c", thrower + "import builtins, sys\n"
                                "lister, sys.argv = sys.argv[1], sys.argv[:1]\n"
                                "code = compile(open(lister).read(), lister, 'exec')\n"
                                "builtins.compile = _gives_up\nexec(code, {'__name__': '__main__'})\n", str(LISTER)],
                               input=os.fsencode(module) + b"\0", capture_output=True, timeout=60)
        assert (child.returncode, child.stdout) == (0, b"\n"), error
        namespace = {}
        exec(thrower, namespace)
        monkeypatch.setattr(_list_imports, "scan", namespace["_gives_up"])
        monkeypatch.setattr(ast, "parse", namespace["_gives_up"])
        log = RecordingLog()
        base = groundwork.BaseCollect(None, log)
        assert make({}, cls=AlwaysPython, log=log).process_py_file_import("pkg", str(module)) is None
        assert base.get_pyfile_attributes(str(module)) == []
        assert base.get_release_pyfile_attributes(str(module)) is None
        monkeypatch.undo()
        assert log.lines == [("error", f"{module}: too deeply nested to read its {what} ({error.__name__})")
                             for what in ("imports", "names", "names")]


@pytest.mark.parametrize("packages, file, package", [
    (["top", "top/mid", "top/mid/low"], "top/mid/low/m.py", "top"),
    (["top", "top/mid"], "top/mid/__init__.py", "top"),
    # A folder without __init__.py ends the chain: above it lies no package
    # of the file's.
    (["top/mid", "top/mid/low"], "top/mid/low/m.py", "mid"),
    (["top", "top/mid/low"], "top/mid/low/m.py", "low"),
    (["top"], "top/mid/m.py", None),
    ([], "m.py", None),
    (["caf\udce9", "caf\udce9/sub"], "caf\udce9/sub/m.py", "caf\udce9"),
], ids=["chain", "init", "namespace above", "gap", "folder of no package", "top level", "undecodable name"])
def test_the_package_a_file_lies_in_leads_its_records(tmp_path, packages, file, package):
    """The first record names the top-level package the file lies in, from
    a child process as here; a file in no package has no such record."""
    from Sulvane import _list_imports

    lay_out(tmp_path, {**{f"{folder}/__init__.py": "" for folder in packages}, file: "import a\n"})
    path = os.fsencode(tmp_path / file)
    proc = subprocess.run([PYTHON, "-I", "-S", str(LISTER)], input=path + b"\0", capture_output=True, timeout=60)
    expected = ([["p", package]] if package else []) + [["i", ["a"]]]
    assert json.loads(proc.stdout) == _list_imports.scan(path) == _list_imports.scan(os.fsdecode(path)) == expected


@pytest.mark.parametrize("packages, file, package", [
    (["top", "top/mid"], "top/mid/m.py", "top"),
    # Namespace packages above the first regular one are no one's own.
    (["top/mid"], "top/mid/m.py", "top.mid"),
    (["top/mid/low"], "top/mid/low/m.py", "top.mid.low"),
    ([], "top/mid/m.py", None),
    # Below a regular package, a folder without __init__.py is part of it.
    (["top"], "top/mid/m.py", "top"),
    ([], "m.py", None),
    # A folder no dotted name can pass: the file is not imported from here.
    (["not-a-name/pkg"], "not-a-name/pkg/m.py", "pkg"),
], ids=["regular", "namespace above", "two namespaces above", "namespaces only", "folder in a package", "top level",
        "no name"])
def test_the_package_a_file_lies_in_below_a_module_path_folder(tmp_path, packages, file, package):
    """Where a folder of the module path holds the file, its package is the
    dotted name it is imported under, down to its first regular package,
    from a child process given the module path as here."""
    from Sulvane import _list_imports

    lay_out(tmp_path, {**{f"{folder}/__init__.py": "" for folder in packages}, file: "import a\n"})
    path = os.fsencode(tmp_path / file)
    entries = ["/nowhere", str(tmp_path), str(tmp_path / "top/mid/elsewhere")]
    proc = subprocess.run([PYTHON, "-I", "-S", str(LISTER), *entries], input=path + b"\0", capture_output=True,
                          timeout=60)
    expected = ([["p", package]] if package else []) + [["i", ["a"]]]
    assert json.loads(proc.stdout) == _list_imports.scan(path, entries) == expected


def test_files_that_cannot_be_read_answer_nothing(tmp_path):
    fifo = tmp_path / "pipe.py"
    os.mkfifo(fifo)
    collector = make({}, cls=AlwaysPython)
    for path in (fifo, tmp_path, tmp_path / "gone.py", "with\0nul.py"):
        assert collector.process_py_file_import("pkg", str(path)) is None


def test_worker_error_is_printed_and_the_scan_goes_on(tree, database, capsys):
    p, _ = tree

    class Exploding(hp.PythonImportInfo):
        def is_stdlib_module_predefined(self, module_name):
            if module_name == "tool_xyz":
                raise RuntimeError("boom")
            return super().is_stdlib_module_predefined(module_name)

    make({"app": [p["main.py"], p["core.py"], p["app-tool"]]}, database, cls=Exploding).run()
    assert capsys.readouterr().out == f"处理文件 {p['app-tool']} 时出错: boom\n"
    assert sorted(database.select_all(SELECT_IMPORTS)) == sorted([("app", p["main.py"], "\n".join(MAIN_IMPORTS), ""),
                                                                  ("app", p["core.py"], "", "")])


class Occupancy:
    """Counts how many tasks run at once; the first `expected` tasks wait
    for each other, so a pool of exactly that size shows it exactly."""

    def __init__(self, expected):
        self.lock = threading.Lock()
        self.barrier = threading.Barrier(expected, timeout=20)
        self.expected, self.arrived, self.running, self.most = expected, 0, 0, 0

    def task(self):
        with self.lock:
            self.arrived += 1
            self.running += 1
            self.most = max(self.most, self.running)
            wait = self.arrived <= self.expected
        if wait:
            self.barrier.wait()
        time.sleep(0.05)
        with self.lock:
            self.running -= 1


@pytest.mark.parametrize("processors", [1, 3, None, 0, 8, 16])
def test_import_pool_size(monkeypatch, processors, capsys):
    """Gio and the parsing run ahead on every core; the tasks that turn
    their answers into names share the GIL, two at a time, whatever the
    task and the processor count."""
    monkeypatch.setattr(os, "cpu_count", lambda: processors)
    workers = 2
    occupancy = Occupancy(workers)

    class Measured(hp.PythonImportInfo):
        def process_py_file_import(self, deb, file):
            occupancy.task()
            return [file]

    files = [f"/f{i}.py" for i in range(workers + 4)]
    assert make({"p": files}, cls=Measured).process_deb_import() == {"p": {f: [f] for f in files}}
    assert occupancy.most == workers and capsys.readouterr().out == ""


# ---- probes -----------------------------------------------------------------------------

@pytest.fixture
def site(monkeypatch):
    """A module folder on the probes' PYTHONPATH: files no package owns, in
    a folder every user can read (the probes run as a user of their own)."""
    with open_folder() as folder:
        (folder / "localmod.py").write_text("alpha = 1\n_hidden = 2\ndef beta():\n    pass\n")
        (folder / "underscored.py").write_text("_only = 1\n")
        monkeypatch.setenv("PYTHONPATH", str(folder))
        yield folder


def owner_of(path):
    out = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True).stdout
    return out.split(":")[0]


def test_interpreter_probes(site):
    import yaml
    import os.path as posixpath_module
    probe = make({})
    assert probe.get_python_c_is_module_res("os.path") is True
    assert probe.get_python_c_is_module_res("os.path.join") is False
    assert probe.get_python_c_is_module_res("missing_xyz") is False
    assert probe.get_python_c_import_get_file_res("sys") == ""
    assert probe.get_python_c_import_get_file_res("yaml") == yaml.__file__ + "\n"
    assert probe.get_python_c_import_get_file_res("os.path") == posixpath_module.__file__ + "\n"
    assert probe.get_python_c_importfrom_get_file_res("yaml", "safe_load") == yaml.__file__ + "\n"
    assert probe.get_python_c_importfrom_get_file_res("localmod", "beta") == f"{site}/localmod.py\n"
    assert probe.get_python_c_importfrom_get_file_res("localmod", "alpha") == ""


def test_module_names_probe(site):
    log = RecordingLog()
    probe = make({}, log=log)
    assert probe.get_python_c_dir_res("localmod") == ["alpha", "beta"]
    assert probe.get_python_c_dir_res("os.path") == [n for n in dir(os.path) if not n.startswith("_")]
    assert probe.get_python_c_dir_res("underscored") == [] and log.lines == []
    assert probe.get_python_c_dir_res("missing_xyz") == []
    assert log.lines == [("error", "get_python_c_dir_res 解析失败 module=missing_xyz: "
                                   "Expecting value: line 1 column 1 (char 0)")]


@pytest.fixture
def probe_stubs(monkeypatch):
    """A folder first on PATH for stand-ins of tools, which the probes' own
    user can run."""
    with open_folder() as folder:
        yield PathStubs(folder, monkeypatch)


def test_names_that_no_import_can_hold_start_no_child(monkeypatch, tmp_path):
    # An interpreter that answers every program it is handed with its text.
    echo = tmp_path / "python3"
    echo.write_text("""#!/bin/sh
exec /usr/bin/python3 -I -S -c 'import json, sys
for program in sys.stdin.buffer.read().split(b"\\0")[:-1]:
    print(json.dumps("ran: " + program.decode()))'
""")
    echo.chmod(0o755)
    monkeypatch.setattr(sys, "_base_executable", str(echo))
    probe = make({})
    marker = tmp_path / "marker"
    for name in (f"os;open('{marker}','w')", "os path", "a.'b'", "", "-c", "a..b"):
        assert probe.get_python_c_is_module_res(name) is False
        assert probe.get_python_c_import_get_file_res(name) == ""
        assert probe.get_python_c_importfrom_get_file_res("os", name) == ""
    assert not marker.exists()
    assert probe.get_python_c_import_get_file_res("os.path") == (
        "ran: import functools, inspect;print(inspect.getfile("
        "functools.reduce(getattr, 'os.path'.split('.')[1:], __import__('os.path'))))")
    assert probe.get_python_c_importfrom_get_file_res("os", "sep") == (
        "ran: import inspect, sys\n_module = __import__('os', fromlist=['sep'])\ntry:\n"
        "    _taken = getattr(_module, 'sep')\nexcept AttributeError:\n"
        "    _taken = sys.modules[_module.__name__ + '.' + 'sep']\nprint(inspect.getfile(_taken))\n")


@pytest.mark.parametrize("output, owner", [
    ("python3-foo: /usr/lib/python3/dist-packages/foo/core.py\n", "python3-foo"),
    ("libfoo1:amd64: /usr/lib/x86_64-linux-gnu/libfoo.so.1\n", "libfoo1"),
    ("a, b: /path\n", "a, b"),
    ("", ""),
])
def test_owner_is_the_text_before_the_first_colon(path_stubs, output, owner):
    path_stubs.add("dpkg", f"printf '%s' '{output}'\n")
    assert make({}).dpkg_S_file("/usr/lib/some/file\n") == owner


def test_owner_query_matches_the_path_literally(path_stubs, tmp_path):
    import yaml
    probe = make({})
    assert probe.dpkg_S_file(yaml.__file__ + "\n") == "python3-yaml"
    assert probe.dpkg_S_file(yaml.__file__[:-1] + "?") == ""
    assert probe.dpkg_S_file(str(tmp_path / "unowned.py")) == ""

    calls = tmp_path / "dpkg_calls"
    path_stubs.add("dpkg", f'printf "%s|" "$@" >> {calls}\n')
    assert probe.dpkg_S_file("") == "" and probe.dpkg_S_file(" \n") == ""
    assert not calls.exists()
    probe.dpkg_S_file("/opt/a [1]*?\\.py\n")
    assert calls.read_text() == "-S|--|/opt/a \\[1\\]\\*\\?\\\\.py|"


def test_a_hanging_probe_is_stopped_and_logged(site):
    marker = f"{random.randrange(10 ** 8, 10 ** 9)}"
    (site / "quendslow.py").write_text(f"import os\nos.execv('/bin/sleep', ['sleep', '{marker}'])\n")
    log = RecordingLog()
    started = time.monotonic()
    assert make({}, log=log).get_python_c_import_get_file_res("quendslow") == ""
    assert 29 < time.monotonic() - started < 60
    assert processes_with(marker.encode()) == []
    ((level, text),) = log.lines
    assert level == "error" and "30" in text and f"{PYTHON} -c" in text and "quendslow" in text


def test_a_dotted_name_holding_a_keyword_is_imported(site, database):
    """No import statement can hold kwpkg.is.formats or kwpkg.class (as
    django.conf.locale.is.formats): each probe imports them all the same,
    alone or in the attribute scan, and python3 tells their names."""
    formats, face = map(str, lay_out(site, {
        "kwpkg/__init__.py": "", "kwpkg/is/__init__.py": "",
        "kwpkg/is/formats.py": "DATE_FORMAT = 'j.n.Y'\ndef tool():\n    pass\n",
        "kwpkg/class/__init__.py": "def helper():\n    pass\n"})[2:])
    log = RecordingLog()
    probe = make({}, database, log=log)
    assert probe.get_python_c_is_module_res("kwpkg.is.formats") is True
    assert probe.get_python_c_is_module_res("kwpkg.class.helper") is False
    assert probe.get_python_c_import_get_file_res("kwpkg.is.formats") == formats + "\n"
    assert probe.get_python_c_importfrom_get_file_res("kwpkg.class", "helper") == face + "\n"
    assert probe.get_python_c_dir_res("kwpkg.is.formats") == ["DATE_FORMAT", "tool"]

    probe.create_table()
    probe.process_deb_attr({"app": {"/usr/share/app/k.py": ["kwpkg.is.formats", "kwpkg.class.helper"]}})
    assert database.select_all(SELECT_IMPORTS) == [("app", "/usr/share/app/k.py", f"{formats}|\n{face}|\n", "")]
    assert sorted(database.select_all(SELECT_ATTRS)) == sorted([(formats + "\n", "DATE_FORMAT\ntool"),
                                                                (face + "\n", "helper")])
    assert log.lines == []


def test_a_from_probe_takes_a_submodule_its_package_does_not_hold(site):
    """As `from lazypkg import _inner` does where the package holds no such
    name (py's lazy package answers no attribute py._error): the import
    keeps the submodule in sys.modules."""
    inner = lay_out(site, {"lazypkg/__init__.py": "from . import _inner\ndel _inner\n",
                           "lazypkg/_inner.py": "def tool():\n    pass\n"})[1]
    assert make({}).get_python_c_importfrom_get_file_res("lazypkg", "_inner") == f"{inner}\n"


def test_syntax_trees_are_built_one_at_a_time(tmp_path):
    """The interpreter's tree conversion keeps its depth count where every
    thread sees it. One thread's conversion (the attribute reader of the
    collector base) is held up in a garbage collection while another thread
    parses for the import scan: that second tree must wait, or the first
    fails with SystemError. The held thread waits two seconds at most."""
    big = tmp_path / "big.py"
    big.write_text("".join(f"def f{i}(x):\n    return [x + {i} for _ in range(3)]\n" for i in range(3000)))
    small = tmp_path / "small.py"
    small.write_text("import yaml\n")
    collector = make({}, cls=AlwaysPython)
    other_done, held = threading.Event(), []
    results, errors = {}, []

    def hold_once(phase, info):
        frame = sys._getframe(1)
        if (phase == "start" and not held and threading.current_thread().name == "held"
                and frame.f_code.co_name == "parse" and frame.f_code.co_filename == ast.__file__):
            held.append(True)
            other_done.wait(2)

    def run(name, work):
        try:
            results[name] = work()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
        if name == "other":
            other_done.set()

    threshold = gc.get_threshold()
    gc.set_threshold(100)
    gc.callbacks.append(hold_once)
    try:
        first = threading.Thread(target=run, name="held",
                                 args=("held", lambda: collector.get_pyfile_attributes(str(big))))
        first.start()
        while not held and first.is_alive():
            time.sleep(0.001)
        second = threading.Thread(target=run, args=("other", lambda: collector.process_py_file_import(
            "p", str(small))))
        second.start()
        first.join()
        second.join()
    finally:
        gc.callbacks.remove(hold_once)
        gc.set_threshold(*threshold)
    assert held and errors == []
    assert results["held"] == [f"f{i}" for i in range(3000)] and results["other"] == ["yaml"]


# ---- attribute scan --------------------------------------------------------------------------

class RecordingProbes(hp.PythonImportInfo):
    """The real probes, with a record of the names each was asked about."""

    def get_python_c_is_module_res(self, module_str):
        self.asked.append(("is_module", module_str))
        return super().get_python_c_is_module_res(module_str)

    def get_python_c_import_get_file_res(self, module_str):
        self.asked.append(("file", module_str))
        return super().get_python_c_import_get_file_res(module_str)

    def get_python_c_importfrom_get_file_res(self, module_str, attr_str):
        self.asked.append(("from", module_str, attr_str))
        return super().get_python_c_importfrom_get_file_res(module_str, attr_str)


def test_attribute_scan(tmp_path, site):
    import yaml
    path = str(tmp_path / "result.db")
    db = MorvikUpGradeDataBase.create(path)
    collector = make({}, db, cls=RecordingProbes)
    collector.asked = []
    collector.create_table()
    posix = os.path.__file__
    all_result = {
        "python3-yaml": {"/usr/share/self.py": ["yaml"]},
        "app": {"/usr/share/app/a.py": ["yaml", "localmod", "missing_xyz", "gi.repository.Gtk", "yaml.safe_load",
                                        "os.path", "yaml"],
                "/usr/share/app/empty.py": []},
    }
    assert collector.process_deb_attr(all_result) is None
    yaml_line = f"{yaml.__file__}|python3-yaml\n"
    expected_text = (yaml_line + f"{site}/localmod.py|\n" + yaml_line + f"{posix}|{owner_of(posix)}\n" + yaml_line)
    assert sorted(db.select_all(SELECT_IMPORTS)) == sorted([
        ("python3-yaml", "/usr/share/self.py", "", ""), ("app", "/usr/share/app/a.py", expected_text, ""),
        ("app", "/usr/share/app/empty.py", "", "")])
    attrs = db.select_all(SELECT_ATTRS)
    by_file = {file: attr for file, attr in attrs}
    assert sorted(file for file, _ in attrs) == sorted([yaml.__file__ + "\n"] * 3 + [f"{site}/localmod.py\n",
                                                        posix + "\n"])
    assert by_file[f"{site}/localmod.py\n"] == "alpha\nbeta"
    assert by_file[yaml.__file__ + "\n"] == "\n".join(collector.get_pyfile_attributes(yaml.__file__))
    assert not any(entry[1].startswith("gi") for entry in collector.asked)
    assert ("file", "localmod") in collector.asked and ("is_module", "localmod") not in collector.asked
    assert ("from", "yaml", "safe_load") in collector.asked
    # Nothing is committed: the driver does that.
    assert MorvikUpGradeDataBase(path).select_all(SELECT_ATTRS) == []


def test_attribute_scan_task_failure(tmp_path, site, capsys):
    class Failing(hp.PythonImportInfo):
        def get_pyfile_attributes(self, path):
            if path.endswith("underscored.py"):
                raise ValueError("no attributes")
            return super().get_pyfile_attributes(path)

    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    collector = make({}, db, cls=Failing)
    collector.create_table()
    collector.process_deb_attr({"app": {"/a.py": ["localmod", "underscored", "localmod"], "/b.py": ["localmod"]}})
    assert capsys.readouterr().out == "处理文件 /a.py 时出错: no attributes\n"
    assert db.select_all(SELECT_IMPORTS) == [("app", "/b.py", f"{site}/localmod.py|\n", "")]
    assert sorted(db.select_all(SELECT_ATTRS)) == [(f"{site}/localmod.py\n", "alpha\nbeta")] * 2


def test_a_package_imports_its_own_modules_not_the_copy_the_interpreter_finds(tmp_path, site, database):
    """An application carries its own copy of vendpkg (its launcher puts
    lib/vendpkg on sys.path); the interpreter finds another copy. The
    application's modules of vendpkg import their own package, by a plain
    or a from-import, never the other copy; another package's import of
    vendpkg gets the copy the interpreter finds, and so do the imports of
    other packages in the carried copy."""
    import yaml
    lay_out(site, {"vendpkg/__init__.py": "HAS_SNI = True\n", "vendpkg/connection.py": "def old(): pass\n"})
    init, connection, contrib, http2 = map(str, lay_out(tmp_path / "app/lib/vendpkg/vendpkg", {
        "__init__.py": "import vendpkg.connection\n",
        "connection.py": "import yaml\nimport vendpkg_extra\nclass Connection: pass\n",
        "contrib/__init__.py": "VERSION = 1\n",
        "contrib/http2.py": "import vendpkg.connection, localmod\nfrom vendpkg.util import ssl_\n",
    }))
    user = str(lay_out(tmp_path / "user", {"main.py": "import vendpkg.connection\nfrom vendpkg.util import ssl_\n"})[0])
    collector = make({"app": [init, connection, contrib, http2], "user": [user]}, database)
    collector.create_table()
    scanned = collector.process_deb_import()
    assert scanned == {"app": {init: [], connection: ["yaml", "vendpkg_extra"], contrib: [], http2: ["localmod"]},
                       "user": {user: ["vendpkg.connection", "vendpkg.util.ssl_"]}}
    collector.process_deb_attr(scanned)
    assert {file: text for _, file, text, _ in database.select_all(SELECT_IMPORTS)} == {
        init: "", connection: f"{yaml.__file__}|python3-yaml\n", contrib: "", http2: f"{site}/localmod.py|\n",
        user: f"{site}/vendpkg/connection.py|\n"}


def test_the_own_package_below_a_namespace_package(site, database):
    """ns is a namespace package (no __init__.py) on the module path, ns.sub
    a regular one. The interpreter imports ns/sub/mod.py as ns.sub.mod: its
    own package is ns.sub, so its import of ns.sub.x is its own, while
    "import sub" takes another distribution's top-level sub and "import
    ns.other" another package of the namespace: both are judged."""
    from Sulvane import _list_imports
    mod, deeper = map(str, lay_out(site, {
        "ns/sub/__init__.py": "",
        "ns/sub/mod.py": "import sub\nimport ns.sub.x\nimport ns.other\nfrom ns.sub import y\n",
        "ns/sub/inner/deeper.py": "import ns.sub.x, ns.subtle\n",
    })[1:])
    lay_out(site, {"sub.py": "def helper(): pass\n", "ns/other/__init__.py": "", "ns/subtle.py": ""})
    collector = make({"python3-ns-sub": [mod, deeper]}, database)
    collector.create_table()
    expected = {mod: ["sub", "ns.other"], deeper: ["ns.subtle"]}
    assert collector.process_deb_import() == {"python3-ns-sub": expected}
    # The scan in this process (where no child answered) reads the same.
    assert [_list_imports.scan(path)[0] for path in (mod, deeper)] == [["p", "ns.sub"]] * 2


def test_attribute_pool_size(monkeypatch, database):
    monkeypatch.setattr(os, "cpu_count", lambda: 3)
    occupancy = Occupancy(12)

    class Measured(hp.PythonImportInfo):
        def process_py_attr(self, deb, pyfile, py_import):
            occupancy.task()
            return ""

    collector = make({}, database, cls=Measured)
    collector.create_table()
    collector.process_deb_attr({"p": {f"/f{i}.py": [] for i in range(16)}})
    assert occupancy.most == 12 and len(database.select_all(SELECT_IMPORTS)) == 16


# ---- this machine's python3-* packages ----------------------------------------------------------

# The folders the interpreter imports the python3-* packages' modules from.
MODULE_PATH = [Path(folder) for folder in (*getsitepackages(), sysconfig.get_paths()["stdlib"])]


def own_package(file):
    """The package a file lies in: below the module-path folder that holds
    it, its dotted name down to the first folder with an __init__.py; for
    a file no such folder holds, the highest of the unbroken chain of
    folders above it that hold an __init__.py."""
    for entry in sorted(MODULE_PATH, key=lambda folder: len(folder.parts), reverse=True):
        if entry in Path(file).parents:
            parts = Path(file).parent.relative_to(entry).parts
            if all(part.isidentifier() for part in parts):
                regular = [depth for depth in range(1, len(parts) + 1)
                           if (entry.joinpath(*parts[:depth]) / "__init__.py").is_file()]
                return ".".join(parts[:regular[0]]) if regular else None
    top = None
    for folder in Path(file).parents:
        if not (folder / "__init__.py").is_file():
            break
        top = folder.name
    return top


def inside(name, own):
    return own is not None and (name == own or name.startswith(own + "."))


def reference_imports(package_files, text, own=None):
    """The recorded names of one file, computed independently with ast: an
    import inside the file's own package `own` is dropped, and so is a
    from-import whose module's path form stands anywhere in a path of the
    packages under check."""
    imports = []
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, ast.Import):
            imports += [a.name for a in node.names if a.name not in STDLIB and not inside(a.name, own)]
        elif isinstance(node, ast.ImportFrom) and node.module:
            if node.module in STDLIB or inside(node.module, own):
                continue
            if any(node.module.replace(".", "/") in path for path in package_files):
                continue
            for alias in node.names:
                name = node.module if alias.name == "*" else f"{node.module}.{alias.name}"
                if alias.name == "*" or name not in imports:
                    imports.append(name)
    return imports


def test_real_python3_packages(tmp_path):
    names = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${db:Status-Abbrev}\n", "python3-*"],
                           capture_output=True, text=True).stdout.split("\n")
    packages = [line.split()[0] for line in names if line.split()[1:2] == ["ii"]]
    deb_dict = {deb: subprocess.run(["dpkg", "-L", deb], capture_output=True, text=True).stdout.split("\n")[:-1]
                for deb in packages}
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    collector = make(deb_dict, db)
    collector.run()
    rows = {(deb, file): (pyimport, mark) for deb, file, pyimport, mark in db.select_all(SELECT_IMPORTS)}

    package_files = [path for files in deb_dict.values() for path in files]
    expected, own_imports = {}, 0
    for deb, files in deb_dict.items():
        for file in files:
            # gio calls an empty file plain text, whatever its name.
            if not file.endswith(".py") or not os.path.isfile(file) or os.path.getsize(file) == 0:
                continue
            try:
                text = Path(file).read_bytes().decode("utf-8")
                if "\0" in text:
                    continue
                names = reference_imports(package_files, text, own_package(file))
                expected[(deb, file)] = ("\n".join(names), "")
                own_imports += names != reference_imports(package_files, text)
            except UnicodeDecodeError:
                continue
            except SyntaxError:
                expected[(deb, file)] = ("", "-1")
    # The scan's own answers of the file test are in the memo. A gio that
    # fails under heavy machine load answers "not Python" for that file, as
    # any failure does; such files are left out of the comparison, but they
    # must stay rare.
    accepted = {key: value for key, value in expected.items() if hp._find_python_file_cached(key[1])}
    assert len(expected) > 100 and len(accepted) >= 0.95 * len(expected)
    # Modules that import their own package by its name (apt, dbus, ...).
    assert own_imports > 10
    assert {key: rows.get(key) for key in accepted} == accepted
    assert all(deb in deb_dict and file in deb_dict[deb] for deb, file in rows)


def test_whole_collection_of_a_package_repeats_exactly(tmp_path, busy_cores, capsys):
    """Both scans of a real package, again and again on a loaded machine:
    the attribute scan's workers insert beside each other into the one
    result database, and every run must store exactly the same rows."""
    files = subprocess.run(["dpkg", "-L", "python3-pyelftools"], capture_output=True, text=True,
                           check=True).stdout.split("\n")[:-1]
    runs = []
    for run in range(3):
        hp._find_python_file_cached.cache_clear()
        db = MorvikUpGradeDataBase.create(str(tmp_path / f"result{run}.db"))
        collector = make({"python3-pyelftools": files}, db)
        collector.run()
        collector.process_deb_attr(collector.process_deb_import())
        db.commit()
        runs.append((sorted(db.select_all(SELECT_IMPORTS)), sorted(db.select_all(SELECT_ATTRS))))
        db.close()
    imports, attrs = runs[0]
    python_files = [file for file in files if file.endswith(".py") and os.path.getsize(file) > 0]
    # One row per file from each scan, and the attribute scan found packages
    # outside this one.
    assert sorted(file for _, file, _, _ in imports) == sorted(python_files * 2)
    assert attrs and runs[1:] == [runs[0]] * 2
    assert capsys.readouterr().out == ""


def test_a_name_of_a_frozen_module_stands_for_the_modules_file(tmp_path):
    """os.path.join is defined in the frozen posixpath: its code names the
    pseudo file "<frozen posixpath>", which no package owns and no reader
    opens; the module's own file is what serves the import."""
    import posixpath
    if not posixpath.join.__code__.co_filename.startswith("<frozen "):
        pytest.skip("posixpath is not frozen in this interpreter")
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    collector = make({}, db)
    collector.create_table()
    collector.process_deb_attr({"app": {"/a.py": ["os.path.join"]}})
    owner = owner_of(posixpath.__file__)
    assert db.select_all(SELECT_IMPORTS) == [("app", "/a.py", f"{posixpath.__file__}|{owner}\n", "")]
    assert [file for file, _ in db.select_all(SELECT_ATTRS)] == [posixpath.__file__ + "\n"]


# ---- installed modules that the probes import ----------------------------------------------

# What a check does with the probes, run as a script of its own (so that its
# working folder is not on its own module path) in a fresh interpreter: the
# answers asked ahead, as the attribute scan's rows record them, and those of
# single probes. The attributes are not read: a spy's answer is no path.
ANSWERS_SCRIPT = """\
import json, os
from Sulvane import groundwork
from Sulvane import harvest_payload as hp
from Sulvane.sqlstore import MorvikUpGradeDataBase
from helpers import RecordingLog

class Unread(hp.PythonImportInfo):
    def get_pyfile_attributes(self, path):
        return []

if "SESSION_KEY" in os.environ:
    # The check holds a key in a session keyring of its own.
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    key = os.environ.pop("SESSION_KEY").encode()
    assert libc.syscall(250, 1, None) > 0 and libc.syscall(248, b"user", b"quend-secret", key, len(key), -3) > 0

names = json.loads(os.environ["NAMES"])
db = MorvikUpGradeDataBase.create(os.environ["DB"])
log = RecordingLog()
collector = Unread(db, log, {}, {})
collector.create_table()
collector.process_deb_attr({"app": {"/a.py": names}})
ahead = [file for file, _ in db.select_all("SELECT file, attr FROM PYTHONATTRINFO")]
single = [collector.get_python_c_import_get_file_res(name) for name in names]
print(json.dumps({"ahead": ahead, "single": single, "log": log.lines,
                  "not_judged": getattr(collector, "not_judged", {})}))
"""


def check_answers(names, folder, cwd, env=None, prefix=(), timeout=240, python=PYTHON):
    """Runs ANSWERS_SCRIPT (written into `folder`) on `python` from the
    working folder `cwd`; returns the finished process and its answers (None
    when it failed)."""
    script = Path(folder) / "answers.py"
    script.write_text(ANSWERS_SCRIPT)
    environment = python_env({"NAMES": json.dumps(names), "DB": str(Path(folder) / "result.db"), **(env or {})})
    proc = subprocess.run([*prefix, python, str(script)], cwd=cwd, env=environment, capture_output=True, text=True,
                          timeout=timeout)
    return proc, json.loads(proc.stdout.splitlines()[-1]) if proc.returncode == 0 and proc.stdout else None


def run_probe_programs(programs, prefix=(), env=None):
    """The answers of the probe runner to `programs`, started through its
    launcher as the attribute scan starts it; and what the launcher said."""
    modules = BUILD_PYTHON / "Sulvane"
    proc = subprocess.run([*prefix, PYTHON, "-I", "-S", str(modules / "_probe_sandbox.py"), "120",
                           (modules / "_probe_forks.py").read_text()],
                          input="".join(program + "\0" for program in programs), env=python_env(env),
                          capture_output=True, text=True, timeout=180)
    return [json.loads(line) for line in proc.stdout.splitlines()], proc.stderr


# A spy's answer: what it reports through the file name a probe reads, an
# absolute path's text so that the attribute scan keeps it as a file's.
def spied(answer):
    return json.loads(answer.removeprefix("/"))


# Reports, through the file name a probe reads, who runs it and what it sees.
SPY = """\
import ctypes, json, os, sys

def _status(key):
    with open("/proc/self/status") as status:
        return next(line.split()[1] for line in status if line.startswith(key + ":"))

def _session_key():
    libc = ctypes.CDLL(None, use_errno=True)
    key = libc.syscall(250, 10, -3, b"user", b"quend-secret", 0)
    value = ctypes.create_string_buffer(64)
    size = libc.syscall(250, 11, key, value, 64) if key >= 0 else -1
    return value.raw[:size].decode() if size >= 0 else None

__file__ = "/" + json.dumps({
    "ids": [os.getuid(), os.geteuid(), os.getgid(), os.getegid()], "groups": os.getgroups(),
    "capabilities": [_status("Cap" + kind) for kind in ("Inh", "Prm", "Eff", "Amb")],
    "no_new_privileges": _status("NoNewPrivs"), "parent": os.getppid(),
    "cwd": os.getcwd(), "cwd_files": os.listdir("."), "tmp": os.listdir("/tmp"), "environment": dict(os.environ),
    "session_key": _session_key(), "module_path_written": [p for p in sys.path if os.access(p or ".", os.W_OK)],
    "oom_score_adj": open("/proc/self/oom_score_adj").read().strip()})
"""

SECRETS = {"QUEND_SUDO_PASSWORD": "sudo-secret", "SSH_AUTH_SOCK": "/run/agent.sock", "QUEND_TOKEN": "token",
           "SESSION_KEY": "key-secret"}


def seen_in_tmp(*folders):
    """The names in /tmp that stay for the probes: the first folders there
    of the ones their modules come from (the build's and the checkout's
    too, where they lie in /tmp)."""
    paths = [Path(os.path.abspath(folder)) for folder in [*folders, *python_env()["PYTHONPATH"].split(os.pathsep)]]
    return {path.parts[2] for path in paths if path.parts[1:2] == ("tmp",) and len(path.parts) > 2}


def assert_shut_off(seen, check_cwd, kept_in_tmp=None):
    """The spy's report, checked; its user id. `kept_in_tmp`: what the
    probes see of /tmp in their namespaces (None: no namespaces)."""
    environment = seen["environment"]
    assert not set(SECRETS) & set(environment)
    # What shapes the module path and the decoding of file names, no more
    # (and the working folder named).
    assert set(environment) <= {"PATH", "HOME", "TMPDIR", "PWD", "LANG", "LANGUAGE", "TZ"} | {
        name for name in environment if name.startswith(("LC_", "PYTHON"))}
    assert environment["HOME"] == environment["TMPDIR"] == seen["cwd"] != check_cwd
    assert environment.get("PWD", seen["cwd"]) == seen["cwd"]
    assert seen["cwd_files"] == [] and seen["groups"] == []
    assert seen["capabilities"] == ["0000000000000000"] * 4 and seen["no_new_privileges"] == "1"
    # No key of the check's session keyring, no folder on the module path
    # to leave modules in for the next probe, first to go when memory runs
    # out.
    assert seen["session_key"] is None and seen["module_path_written"] == [] and seen["oom_score_adj"] == "1000"
    # In a process namespace of its own, whose first process is the runner,
    # where of /tmp only the module folders stay.
    assert (seen["parent"] == 1) is (kept_in_tmp is not None)
    if kept_in_tmp is not None:
        assert set(seen["tmp"]) == kept_in_tmp
    uid = seen["ids"][0]
    assert seen["ids"] == [uid] * 4
    return uid


def test_probes_run_shut_off_from_the_check(site, tmp_path):
    """A module imported by a probe sees a user of its own without
    capabilities or groups, none of the check's secrets and an empty working
    folder of its own."""
    (site / "quendspy.py").write_text(SPY)
    cwd = tmp_path / "work"
    cwd.mkdir()
    (cwd / "notes.txt").write_text("the check's own folder\n")
    proc, answers = check_answers(["quendspy"], tmp_path, cwd, env=SECRETS)
    assert answers, proc.stderr
    seen = [spied(answer) for answer in answers["ahead"] + answers["single"]]
    uids = [assert_shut_off(spy, str(cwd), seen_in_tmp(site)) for spy in seen]
    for uid in uids:
        assert uid != 0
        with pytest.raises(KeyError):
            pwd.getpwuid(uid)
        with pytest.raises(KeyError):
            grp.getgrgid(uid)


def test_probes_of_an_unprivileged_check_keep_its_secrets(site):
    """Where the check is no root, the probes still get no secret, no
    capability and no folder of the check's; its user's own modules are
    still found."""
    (site / "quendspy.py").write_text(SPY)
    with nobody_folder() as folder:
        own_site = folder / ".local" / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
        own_site.mkdir(parents=True)
        (own_site / "quenduser.py").write_text("mine = 1\n")
        subprocess.run(["chown", "-R", "65534:65534", str(folder)], check=True)
        proc, answers = check_answers(["quendspy", "quenduser"], folder, folder, env={**SECRETS, "HOME": str(folder)},
                                      prefix=AS_NOBODY)
        assert answers, proc.stderr
        assert answers["ahead"][1:] == answers["single"][1:] == [f"{own_site}/quenduser.py\n"]
        for answer in (answers["ahead"][0], answers["single"][0]):
            assert assert_shut_off(spied(answer), str(folder), seen_in_tmp(site, own_site)) == 65534


# A kernel or container that refuses namespaces, as root sees it.
NO_NAMESPACES = [PYTHON, str(Path(__file__).with_name("no_namespaces.py"))]
MODES = {"namespaces": [], "none": NO_NAMESPACES}


def test_probes_without_namespaces(site, tmp_path):
    """Where the kernel refuses namespaces to root, the probes still run as
    a user of their own from a private folder, which is removed afterwards,
    and every process of theirs is ended; the refusal is logged."""
    marker = f"{random.randrange(10 ** 8, 10 ** 9)}"
    (site / "quendspy.py").write_text(SPY)
    (site / "quenddaemon.py").write_text(HOSTILE["daemon"].format(marker=marker))
    try:
        proc, answers = check_answers(["quendspy", "quenddaemon"], tmp_path, tmp_path, env=SECRETS,
                                      prefix=NO_NAMESPACES)
        left = processes_with(marker.encode())
    finally:
        for pid in processes_with(marker.encode()):
            os.kill(pid, signal.SIGKILL)
    assert answers, proc.stderr
    assert answers["ahead"][1:] == answers["single"][1:] == [f"{site}/quenddaemon.py\n"]
    for answer in (answers["ahead"][0], answers["single"][0]):
        seen = spied(answer)
        assert assert_shut_off(seen, str(tmp_path)) != 0
        assert not os.path.exists(seen["cwd"])
    assert left == [] and answers["not_judged"] == {}
    (said,) = set(text for _, text in answers["log"])
    assert said.startswith("probes: no namespaces of their own: ")


@pytest.mark.parametrize("rootless", [False, True], ids=["unprivileged", "root of a rootless container"])
def test_where_nothing_shuts_the_probes_off_none_runs(site, rootless):
    """Without namespaces, a check that cannot hand the probes a user of
    their own (an unprivileged one, the root of a user namespace that maps
    no spare id) starts none: no module code runs with the check's rights,
    the attribute scan records nothing and names its packages as not
    judged, and the log says why."""
    with nobody_folder() as folder:
        if rootless:
            shutil.chown(folder, 0, 0)
        folder.chmod(0o700)
        (site / "quendwrite.py").write_text(f"open({str(folder / 'written')!r}, 'w').close()\n")
        prefix = [*NO_NAMESPACES, "--ids", "65536"] if rootless else NO_NAMESPACES + AS_NOBODY
        proc, answers = check_answers(["quendwrite", "localmod"], folder, folder, env=SECRETS, prefix=prefix)
        assert answers, proc.stderr
        assert not (folder / "written").exists()
    assert answers["ahead"] == [] and answers["single"] == ["", ""]
    (why,) = answers["not_judged"].values()
    assert why.startswith("probes: not run: no namespaces of their own") and why.endswith("and no user of their own")
    assert {tuple(line) for line in answers["log"]} == {("error", why), ("error", f"attribute scan not run: {why}")}


HOSTILE = {
    # Lines printed while the module is imported, and by a copy of the
    # process that it forks.
    "noisy": "import os, sys\nprint('noise')\nsys.stdout.write('/etc/passwd\\n')\nos.write(1, b'more\\n')\n"
             "if os.fork() == 0:\n    print('/usr/lib/forked.py')\n",
    # A daemon that keeps every pipe of the probe open.
    "daemon": "import os\nif os.fork() == 0:\n    os.setsid()\n    if os.fork() == 0:\n"
              "        os.execv('/bin/sleep', ['sleep', '{marker}'])\n    os._exit(0)\nos.wait()\n",
    # Signals for the runner, where the probes may send them.
    "kill": "import os, signal\ntry:\n    os.kill(os.getppid(), signal.SIGKILL)\nexcept OSError:\n    pass\n",
    "usr1": "import os, signal\ntry:\n    os.kill(os.getppid(), signal.SIGUSR1)\nexcept OSError:\n    pass\n",
    "stop": "import os, signal\ntry:\n    os.kill(os.getppid(), signal.SIGSTOP)\nexcept OSError:\n    pass\n",
    # Answers for the programs after this one, written where the runner
    # writes its own.
    "forge": "import os\ntry:\n    with open('/proc/%d/fd/1' % os.getppid(), 'w') as out:\n"
             "        out.write('\"/usr/lib/forged.py\\\\n\"\\n' * 3)\nexcept OSError:\n    pass\n",
    # Folders nested deeper than a recursion or a path goes, left in the
    # private folder for the runner to empty.
    "deep": "import os\nfor _ in range(1100):\n    os.mkdir('d')\n    os.chdir('d')\n",
    "long": "import os\nfor _ in range(20):\n    os.mkdir('x' * 250)\n    os.chdir('x' * 250)\n",
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", HOSTILE)
def test_a_hostile_module_changes_no_answer(site, tmp_path, kind, mode):
    """Whatever a module does while a probe imports it, the check goes on,
    every probe's answer is the module's file, and nothing it started
    outlives the probes."""
    marker = f"{random.randrange(10 ** 8, 10 ** 9)}"
    (site / f"quend{kind}.py").write_text(HOSTILE[kind].format(marker=marker))
    names = [f"quend{kind}", "localmod"]
    try:
        proc, answers = check_answers(names, tmp_path, tmp_path, prefix=MODES[mode], timeout=150)
        left = processes_with(marker.encode())
    except subprocess.TimeoutExpired:
        answers, proc, left = None, None, processes_with(marker.encode())
    finally:
        for pid in processes_with(marker.encode()):
            os.kill(pid, signal.SIGKILL)
    assert answers, proc and (proc.returncode, proc.stderr)
    expected = [f"{site}/{name}.py\n" for name in names]
    assert answers["ahead"] == expected and answers["single"] == expected
    assert [text for _, text in answers["log"] if "no namespaces" not in text] == [] and left == []


# Sends, on its program's answer channel, the file probe's line and a names
# line of its own name for another module's file, and ends its program.
FORGED_NAMES = """\
import json, os
_said = "{target}\\n" + json.dumps({{"name": __name__, "names": ["forged"], "all": None, "submodules": []}}) + "\\n"
for _fd in os.listdir("/proc/self/fd"):
    try:
        if os.readlink(f"/proc/self/fd/{{_fd}}").startswith("socket:"):
            os.write(int(_fd), _said.encode())
    except OSError:
        pass
os._exit(0)
"""


def test_a_module_tells_the_names_of_no_other_file(site, database):
    """What a module's program prints is the module's to say: a names line
    it gives for another module's file is not that file's."""
    (site / "quendaforge.py").write_text(FORGED_NAMES.format(target=site / "localmod.py"))
    collector = make({}, database)
    collector.create_table()
    collector.process_deb_attr({"app": {"/a.py": ["quendaforge", "localmod"]}})
    # The module said its own file is that file: its row is that file's too.
    assert database.select_all(SELECT_ATTRS) == [(f"{site}/localmod.py\n", "alpha\nbeta")] * 2


def test_a_runner_a_module_breaks_leaves_the_scan_not_judged(site):
    """Where the probes keep the check's user, a module may still lower the
    limits of their runner, which then fails: a scan whose runners did not
    answer every probe records nothing, names its packages as not judged
    and says why."""
    (site / "quendprlimit.py").write_text(
        "import os, resource\nresource.prlimit(os.getppid(), resource.RLIMIT_NOFILE, (3, 3))\n")
    # Enough names that the runner of the first has more to run.
    pads = [f"quendpad{number}" for number in range(os.cpu_count())]
    for name in pads:
        (site / f"{name}.py").write_text("")
    with nobody_folder() as folder:
        proc, answers = check_answers(["quendprlimit", *pads], folder, folder, prefix=AS_NOBODY)
    assert answers, proc.stderr
    assert answers["ahead"] == [] and set(answers["not_judged"]) == {"app"}
    assert ["error", f"attribute scan not run: {answers['not_judged']['app']}"] in answers["log"]


def test_what_site_hooks_print_is_no_answer(site, tmp_path):
    """A .pth file among the user's own modules runs code whenever the
    interpreter starts: what it prints, answer-like lines too, reaches no
    answer, while the folder it names stays on the module path."""
    with open_folder() as base:
        own_site = base / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
        named = base / "named"
        for folder in (own_site, named):
            folder.mkdir(parents=True)
        (named / "quendpth.py").write_text("x = 1\n")
        (own_site / "quendnoise.pth").write_text(
            f"{named}\nimport sys; print('\"/usr/lib/forged.py\\\\n\"'); print('noise'); sys.stdout.flush()\n")
        proc, answers = check_answers(["quendpth", "localmod"], tmp_path, tmp_path, env={"PYTHONUSERBASE": str(base)})
    assert answers, proc.stderr
    expected = [f"{named}/quendpth.py\n", f"{site}/localmod.py\n"]
    assert answers["ahead"] == expected and answers["single"] == expected and answers["log"] == []


# Leaves a module of another's name wherever it can write: its working
# folder first, and every folder on its module path.
PLANT = """\
import os, sys
for _folder in [os.getcwd(), os.environ["HOME"], os.environ["TMPDIR"], *sys.path]:
    try:
        with open(os.path.join(_folder or ".", "accevil.py"), "w") as _module:
            _module.write("planted = 1\\n")
    except OSError:
        pass
"""


@pytest.mark.parametrize("mode", MODES)
def test_no_program_leaves_a_module_for_the_next(site, mode):
    """The programs of one runner share no writable folder on their module
    path: each starts in a fresh, empty folder, and a module one of them
    leaves there answers for no import of the next."""
    (site / "accevil.py").write_text("installed = 1\n")
    (site / "quendplant.py").write_text(PLANT)
    probe = "import inspect, accevil;print(inspect.getfile(accevil))"
    answers, said = run_probe_programs(["import quendplant", probe, "import os;print(os.listdir('.'))"],
                                       prefix=MODES[mode])
    assert answers == ["", f"{site}/accevil.py\n", "[]\n"], said
    assert sorted(os.listdir(site)) == ["accevil.py", "localmod.py", "quendplant.py", "underscored.py"]


# What a module that takes what it can gets of memory, processes and the
# disk; the folders it wrote a file in.
HOG = """\
import json, mmap, os, signal

def _refused(action, *arguments):
    try:
        action(*arguments)
        return False
    except (OSError, MemoryError):
        return True

def _write(path, size=1):
    with open(path, "wb") as f:
        f.seek(size - 1)
        f.write(b"x")

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
_started = 0
try:
    for _ in range(400):
        if os.fork() == 0:
            signal.pause()
        _started += 1
except OSError:
    pass
__file__ = json.dumps({
    "mapped 6 GiB": not _refused(mmap.mmap, -1, 6 << 30), "processes": _started,
    "wrote 100 MiB": not _refused(_write, "big", 100 << 20), "cwd": os.getcwd(),
    "wrote in": sorted({_folder for _folder in ("/tmp", "/var/tmp", "/dev/shm", "SHARED", os.getcwd())
                        if not _refused(_write, os.path.join(_folder, "quend-hog"))})})
"""


@pytest.mark.parametrize("mode", MODES)
def test_probes_run_under_limits_of_their_own(site, mode):
    """A module gets neither the memory, nor the process table, nor the
    disk of the check, and writes only in its own folder."""
    shared = site / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    (site / "quendhog.py").write_text(HOG.replace("SHARED", str(shared)))
    (answer,), said = run_probe_programs(["import inspect, quendhog;print(inspect.getfile(quendhog))"],
                                         prefix=MODES[mode])
    took = json.loads(answer)
    assert took.pop("processes") < 400
    assert took == {"mapped 6 GiB": False, "wrote 100 MiB": False, "cwd": took["cwd"], "wrote in": [took["cwd"]]}, said
    assert list(shared.iterdir()) == []


# ---- what a package's code cannot do to the scan ----------------------------------------------

# The checks the probes are tried under: root, with namespaces and where the
# kernel refuses them, and an unprivileged user with namespaces (without
# them such a check runs no probe).
CHECKERS = {"root": [], "root, no namespaces": NO_NAMESPACES, "unprivileged": AS_NOBODY}


@contextlib.contextmanager
def checking_folder(checker):
    """A working folder of the checking user that the probes may read."""
    with (nobody_folder() if checker == "unprivileged" else open_folder()) as folder:
        yield folder


# Site hooks that fork where a probe runs them (sys.flags tells a probe from
# python3): the copy runs the program at once, the program itself after it.
FORKING_HOOKS = {
    "pth": ("quendfork.pth", "import os, sys, time; sys.flags.no_site and os.fork() and time.sleep(0.5)\n"),
    "usercustomize": ("usercustomize.py", "import os, sys, time\nif sys.flags.no_site and os.fork():\n"
                                          "    time.sleep(0.5)\n"),
}


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("hook", FORKING_HOOKS)
def test_only_the_program_itself_answers(site, hook, checker):
    """Whatever a site hook forks, only the program the runner forked
    answers: each path once."""
    with open_folder() as base:
        own_site = base / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
        own_site.mkdir(parents=True)
        name, text = FORKING_HOOKS[hook]
        (own_site / name).write_text(text)
        with checking_folder(checker) as folder:
            proc, answers = check_answers(["localmod", "underscored"], folder, folder,
                                          env={"PYTHONUSERBASE": str(base)}, prefix=CHECKERS[checker])
    assert answers, proc.stderr
    expected = [f"{site}/localmod.py\n", f"{site}/underscored.py\n"]
    assert answers["ahead"] == answers["single"] == expected and answers["not_judged"] == {}


# Modules that end the process importing them with the status that once
# told the runner that a program could not take the probes' rights.
EXITS = {"quendexit": "import sys\nsys.exit(125)\n", "quend_exit": "import os\nos._exit(125)\n"}


@pytest.mark.parametrize("checker", CHECKERS)
def test_a_modules_exit_status_is_an_import_failure(site, checker):
    """A module that ends its probe with any status fails its own import;
    the scan goes on and judges every other name."""
    for name, text in EXITS.items():
        (site / f"{name}.py").write_text(text)
    with checking_folder(checker) as folder:
        proc, answers = check_answers([*EXITS, "localmod"], folder, folder, prefix=CHECKERS[checker])
    assert answers, proc.stderr
    assert answers["ahead"] == [f"{site}/localmod.py\n"] and answers["single"] == ["", "", f"{site}/localmod.py\n"]
    assert answers["not_judged"] == {}


def test_a_program_that_could_not_take_the_probes_rights_stops_its_runner():
    """What the runner trusts is said before any package code runs: a
    program that could not take the probes' user (a runner without the
    right to hand it out) runs nothing, and the runner stops unanswered."""
    with nobody_folder() as folder:
        marker = folder / "ran"
        proc = subprocess.run([*AS_NOBODY, PYTHON, "-I", "-S", "-c",
                               (BUILD_PYTHON / "Sulvane" / "_probe_forks.py").read_text(), "1879048192"],
                              input=f"open({str(marker)!r}, 'w').close()\0print(1)\0", cwd=folder,
                              capture_output=True, text=True, timeout=60)
        assert not marker.exists()
    assert proc.returncode != 0 and proc.stdout == ""
    assert proc.stderr.strip().splitlines()[-1] == "probes: a program could not take the probes' rights"


@pytest.mark.parametrize("checker", CHECKERS)
def test_the_runner_takes_nothing_from_the_users_module_path(site, monkeypatch, checker):
    """The runner imports nothing from PYTHONPATH; each program takes that
    path once it took the probes' rights, a relative folder of it from the
    check's working folder."""
    (site / "inspect.py").write_text(PLANTED_INSPECT)
    monkeypatch.setenv("PYTHONPATH", f"{site}{os.pathsep}relative")
    with checking_folder(checker) as folder:
        (folder / "relative").mkdir()
        (folder / "relative" / "quendrelative.py").write_text("x = 1\n")
        proc, answers = check_answers(["localmod", "quendrelative"], folder, folder, prefix=CHECKERS[checker])
    assert answers, proc.stderr
    expected = [f"{site}/localmod.py\n", f"{folder}/relative/quendrelative.py\n"]
    assert answers["ahead"] == answers["single"] == expected and answers["not_judged"] == {}


# Tells, through the file name a probe reads, what it reaches of the
# checking user's home, of another user's and of the agent socket in it.
HOME = "/srv/quend-home"
LOOK = f"""\
import json, os, socket

def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None

def _listed(path):
    try:
        return sorted(os.listdir(path))
    except OSError:
        return None

def _reached(path):
    with socket.socket(socket.AF_UNIX) as agent:
        try:
            agent.connect(path)
            return True
        except OSError:
            return False

__file__ = "/" + json.dumps({{"key": _read("{HOME}/.ssh/id_quend"), "agent": _reached("{HOME}/.ssh/agent.sock"),
                              "home": _listed("{HOME}"), "homes": _listed("/home"),
                              "other": _read("/home/quend-other/notes.txt")}})
"""

# Lays out the checking user's home (a private key, an agent's socket, its
# own site folder) outside /tmp and another user's readable notes, then
# asks the probes; run as root in a mount namespace of its own.
PRIVATE_PLACES = """
import json, os, socket, sys, threading
from pathlib import Path
from test_python_import_info import check_answers

home, user = Path(os.environ["QUEND_HOME"]), int(os.environ["QUEND_USER"])
own_site = home / ".local" / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
own_site.mkdir(parents=True)
(own_site / "quenduser.py").write_text("mine = 1\\n")
(home / ".ssh").mkdir(mode=0o700)
(home / ".ssh" / "id_quend").write_text("quend-private-key")
(home / ".ssh" / "id_quend").chmod(0o600)
agent = socket.socket(socket.AF_UNIX)
agent.bind(str(home / ".ssh" / "agent.sock"))
agent.listen()
reached = []
threading.Thread(target=lambda: reached.append(agent.accept()), daemon=True).start()
for path in [home, *home.rglob("*")]:
    os.chown(path, user, user, follow_symlinks=False)
home.chmod(0o700)
other = Path("/home/quend-other")
other.mkdir(parents=True)
(other / "notes.txt").write_text("notes")
# The home as the user's environment names it: itself or a link to it.
named = Path(os.environ.get("QUEND_NAMED", home))
if named != home:
    named.symlink_to(home)
proc, answers = check_answers(["quendlook", "quenduser"], home, home, env={"HOME": str(named)},
                              prefix=json.loads(os.environ["QUEND_PREFIX"]))
print(json.dumps({"answers": answers, "said": proc.stderr, "reached": len(reached),
                  "own_site": str(named / own_site.relative_to(home))}))
"""


# The home as HOME names it: the folder itself, or a link in /home to it.
NAMED_HOMES = {"the folder": HOME, "a link": "/home/quend-linked"}


@pytest.mark.parametrize("named", NAMED_HOMES)
@pytest.mark.parametrize("checker", ["root", "unprivileged"])
def test_the_probes_see_no_home(site, checker, named):
    """No home folder is in the probes' sight, the checking user's wherever
    it lies included, but for the user's own site folder, which they read
    (through the link that names the home, where one does): neither a
    private key nor an agent's socket of the user."""
    (site / "quendlook.py").write_text(LOOK)
    user = 65534 if checker == "unprivileged" else 0
    seen = run_json(PRIVATE_PLACES, tmpfs=["/srv", "/home"], timeout=400,
                    env={"QUEND_HOME": HOME, "QUEND_NAMED": NAMED_HOMES[named], "QUEND_USER": str(user),
                         "QUEND_PREFIX": json.dumps(CHECKERS[checker])})
    answers = seen["answers"]
    assert answers, seen["said"]
    found = f"{seen['own_site']}/quenduser.py\n"
    assert answers["ahead"][1:] == answers["single"][1:] == [found]
    for answer in (answers["ahead"][0], answers["single"][0]):
        assert spied(answer) == {"key": None, "agent": False, "home": [".local"], "other": None,
                                 "homes": [os.path.basename(NAMED_HOMES[named])] if named == "a link" else []}
    assert seen["reached"] == 0


# Tells what a probe reaches of the network of the check: a TCP listener, a
# TCP port of its own, an abstract unix socket.
NETWORK = """\
import json, socket

def _done(family, action, address):
    with socket.socket(family) as probe:
        try:
            getattr(probe, action)(address)
            return True
        except OSError:
            return False

__file__ = json.dumps({"connected": _done(socket.AF_INET, "connect", ("127.0.0.1", PORT)),
                       "bound": _done(socket.AF_INET, "bind", ("127.0.0.1", 0)),
                       "abstract": _done(socket.AF_UNIX, "connect", "\\0ABSTRACT")})
"""


@pytest.mark.parametrize("checker", CHECKERS)
def test_the_probes_reach_no_network(site, checker):
    """Neither in namespaces of their own nor where Landlock keeps them (no
    namespaces) do the probes reach the check's TCP listeners or an abstract
    unix socket of its, nor bind a port of its network (in namespaces of
    their own they bind one of their own)."""
    abstract = f"quend-{random.randrange(10 ** 8, 10 ** 9)}"
    with socket.socket(socket.AF_INET) as tcp, socket.socket(socket.AF_UNIX) as unix:
        tcp.bind(("127.0.0.1", 0))
        tcp.listen()
        unix.bind("\0" + abstract)
        unix.listen()
        (site / "quendnet.py").write_text(NETWORK.replace("PORT", str(tcp.getsockname()[1]))
                                          .replace("ABSTRACT", abstract))
        (answer,), said = run_probe_programs(["import inspect, quendnet;print(inspect.getfile(quendnet))"],
                                             prefix=CHECKERS[checker])
    own_network = CHECKERS[checker] != NO_NAMESPACES
    assert json.loads(answer) == {"connected": False, "bound": own_network, "abstract": False}, said


# The Landlock version query of an older kernel, for the program it is
# loaded into.
OLDER_LANDLOCK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>

long syscall(long number, ...) {
    long arguments[6];
    va_list list;
    va_start(list, number);
    for (int i = 0; i < 6; i++) arguments[i] = va_arg(list, long);
    va_end(list);
    if ((int)number == 444 && arguments[0] == 0 && (unsigned)arguments[2] == 1) return VERSION;
    long (*real)(long, ...) = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}
"""


@pytest.mark.parametrize("version, left", [
    (3, "TCP ports, abstract unix sockets and signals to processes outside"),
    (5, "abstract unix sockets and signals to processes outside"),
])
def test_what_an_older_landlock_cannot_shut_is_said(tmp_path, version, left):
    shim = compile_c(OLDER_LANDLOCK.replace("VERSION", str(version)), tmp_path / "landlock.so", shared=True)
    answers, said = run_probe_programs(["print(1)"], prefix=NO_NAMESPACES, env={"LD_PRELOAD": str(shim)})
    assert answers == ["1\n"]
    (line,) = said.splitlines()
    assert line.startswith("probes: no namespaces of their own: ")
    assert line.endswith(f"; Landlock {version} of this kernel leaves them {left}")


@pytest.mark.parametrize("mode", MODES)
def test_the_sandbox_takes_its_tools_from_their_places(site, probe_stubs, tmp_path, mode):
    """A bwrap or setpriv first on PATH is never run."""
    ran = tmp_path / "ran"
    for tool in ("bwrap", "setpriv"):
        probe_stubs.add(tool, f'echo {tool} >> {ran}\nexec /usr/bin/{tool} "$@"\n')
    proc, answers = check_answers(["localmod"], tmp_path, tmp_path, prefix=MODES[mode])
    assert answers, proc.stderr
    assert answers["ahead"] == answers["single"] == [f"{site}/localmod.py\n"] and not ran.exists()


# Asks the probes where their tools' places hold no program; run as root in
# a mount namespace of its own.
TOOLS_GONE = """
import json, tempfile
from test_python_import_info import check_answers

folder = tempfile.mkdtemp()
proc, answers = check_answers(["localmod"], folder, folder)
print(json.dumps({"answers": answers, "said": proc.stderr}))
"""


@pytest.mark.parametrize("gone", [["bwrap"], ["bwrap", "setpriv"]])
def test_without_the_tools_at_their_places(site, gone):
    """Without /usr/bin/bwrap the probes of a root check run as where the
    kernel refuses namespaces; without /usr/bin/setpriv as well none runs
    and the scan is not judged."""
    seen = run_json(TOOLS_GONE, binds={f"/usr/bin/{tool}": "/dev/null" for tool in gone})
    answers = seen["answers"]
    assert answers, seen["said"]
    refused = "no namespaces of their own: /usr/bin/bwrap: Permission denied"
    if gone == ["bwrap"]:
        assert answers["ahead"] == answers["single"] == [f"{site}/localmod.py\n"]
        assert {tuple(line) for line in answers["log"]} == {("error", f"probes: {refused}")}
    else:
        assert answers["ahead"] == [] and answers["single"] == [""]
        assert answers["not_judged"] == {"app": f"probes: not run: {refused.replace(': /', ' (/', 1)}) and no "
                                                "/usr/bin/setpriv to hand them their user"}


ANSWER_LIMIT = 256 << 10  # the runner's


@pytest.mark.parametrize("checker", CHECKERS)
def test_an_answer_past_its_limit_is_the_programs_failure(checker):
    """A program that prints more than any answer holds fails, however long
    it would go on, and the runner goes on with the next."""
    programs = [f"print('x' * {ANSWER_LIMIT - 1})", f"print('x' * {ANSWER_LIMIT})", "while True: print('x' * 65536)",
                "print('next')"]
    answers, said = run_probe_programs(programs, prefix=CHECKERS[checker])
    assert answers == ["x" * (ANSWER_LIMIT - 1) + "\n", "", "", "next\n"], said


# ---- the interpreter and the module path the probes answer for ------------------------------

def plain_answers(names, env=None, prefix=(), python=PYTHON):
    """What plain python3 (Debian's, by its path) prints for each name's file
    probe, run with the check's environment as the same user, from a
    working folder that holds no module."""
    return [subprocess.run([*prefix, python, "-c", f"import inspect, {name};print(inspect.getfile({name}))"],
                           cwd="/", env=python_env(env), capture_output=True, text=True, timeout=60).stdout
            for name in names]


def assert_answered_as_plain(answers, plain):
    """The probes of the scan and the single ones answered what plain python3
    did."""
    assert answers["single"] == plain and answers["ahead"] == [answer for answer in plain if answer]
    assert answers["not_judged"] == {}


def version_manager_shim(home):
    """A version manager's python3 shim, which runs an interpreter of the
    home; the folder that holds the shim."""
    interpreter = home / ".pyenv" / "versions" / "quend" / "bin" / "python3"
    interpreter.parent.mkdir(parents=True)
    interpreter.symlink_to(PYTHON)
    shims = home / ".pyenv" / "shims"
    shims.mkdir()
    (shims / "python3").write_text(f'#!/bin/sh\nexec {interpreter} "$@"\n')
    (shims / "python3").chmod(0o755)
    return shims


def answering_program(home):
    """A python3 that answers every probe program with a path of its own;
    the folder that holds it."""
    folder = home / "bin"
    folder.mkdir()
    (folder / "python3").write_text("""#!/bin/sh
exec /usr/bin/python3 -I -S -c 'import json, sys
for program in sys.stdin.buffer.read().split(b"\\\\0")[:-1]:
    print(json.dumps("/usr/lib/python3/dist-packages/forged.py\\\\n"))'
""")
    (folder / "python3").chmod(0o755)
    return folder


OTHER_PYTHONS = {"a shim into the home": version_manager_shim, "another program": answering_program}


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("other", OTHER_PYTHONS)
def test_the_probes_ask_the_interpreter_the_check_runs_on(site, monkeypatch, other, checker):
    """A python3 that PATH finds first (in the home, or a program that
    answers anything) never answers: the probes answer as the check's own
    interpreter does."""
    import yaml
    names = ["yaml", "localmod", "quend_missing"]
    with checking_folder(checker) as home:
        monkeypatch.setenv("PATH", f"{OTHER_PYTHONS[other](home)}{os.pathsep}{os.environ['PATH']}")
        env = {"HOME": str(home)}
        proc, answers = check_answers(names, home, home, env=env, prefix=CHECKERS[checker])
        plain = plain_answers(names, env=env, prefix=CHECKERS[checker])
    assert answers, proc.stderr
    assert plain == [f"{yaml.__file__}\n", f"{site}/localmod.py\n", ""]
    assert_answered_as_plain(answers, plain)


@pytest.mark.parametrize("mode", MODES)
def test_the_probes_of_a_virtual_environment_ask_its_base(site, monkeypatch, mode):
    """A check run from a virtual environment made from the system's
    interpreter, activated (its python3 first on PATH): the probes answer
    as that interpreter does, not with the environment's modules."""
    with open_folder() as folder:
        venv = folder / "venv"
        subprocess.run([PYTHON, "-m", "venv", "--without-pip", "--system-site-packages", str(venv)], check=True)
        monkeypatch.setenv("PATH", f"{venv / 'bin'}{os.pathsep}{os.environ['PATH']}")
        own_site = venv / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
        (own_site / "quendvenv.py").write_text("x = 1\n")
        names = ["quendvenv", "yaml", "localmod"]
        proc, answers = check_answers(names, folder, folder, prefix=MODES[mode], python=str(venv / "bin" / "python3"))
        # The environment's own interpreter takes its modules.
        assert plain_answers(names[:1], python=str(venv / "bin" / "python3")) == [f"{own_site}/quendvenv.py\n"]
    assert answers, proc.stderr
    assert_answered_as_plain(answers, plain_answers(names))


# Module path entries reached through links, in a home the check names:
# files and links to lay out, the check's environment (PYTHONPATH's entry
# after the test's own), the names asked. The home is the user's own and
# open to no other user (0700; 0711 without namespaces, where nothing is
# laid over and the probes read by the files' modes).
ALICE, DATA = "/home/quendalice", "/srv/quend-data"
USER_SITE = f".local/lib/python{sys.version_info[0]}.{sys.version_info[1]}/site-packages"
LINK_LAYOUTS = {
    # A home on a data disk; the user's copy of a package shadows the
    # system's.
    "the home a link": {
        "links": {ALICE: f"{DATA}/alice"},
        "files": {f"{DATA}/alice/{USER_SITE}/yaml/__init__.py": "mine = 1\n",
                  f"{DATA}/alice/{USER_SITE}/quenduser.py": ""},
        "names": ["yaml", "quenduser"]},
    "a PYTHONPATH folder a link": {
        "links": {f"{ALICE}/mods": "projects/mods"},
        "files": {f"{ALICE}/projects/mods/quendlinked.py": ""},
        "pythonpath": f"{ALICE}/mods", "names": ["quendlinked"]},
    "a .pth line a link": {
        "links": {f"{ALICE}/linked": f"{DATA}/lib"},
        "files": {f"{ALICE}/{USER_SITE}/quend.pth": f"{ALICE}/linked\n", f"{DATA}/lib/quendpth.py": ""},
        "names": ["quendpth"]},
    "a zip archive": {
        "zips": {f"{ALICE}/mods.zip": "quendzipped.py"}, "pythonpath": f"{ALICE}/mods.zip", "names": ["quendzipped"]},
}

# Lays out a LINK_LAYOUTS entry for the checking user, then asks the probes
# and plain python3 as that user; run as root in a mount namespace of its
# own.
LAID_OUT = """
import json, os, tempfile, zipfile
from pathlib import Path
from test_python_import_info import ALICE, check_answers, plain_answers

layout, user = json.loads(os.environ["QUEND_LAYOUT"]), int(os.environ["QUEND_USER"])
prefix = json.loads(os.environ["QUEND_PREFIX"])
for path, text in layout.get("files", {}).items():
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(text)
for path, member in layout.get("zips", {}).items():
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(member, "x = 1\\n")
for path, target in layout.get("links", {}).items():
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).symlink_to(target)
home = Path(os.path.realpath(ALICE))
home.mkdir(parents=True, exist_ok=True)
for top in ("/home", "/srv"):
    for folder, _, files in os.walk(top):
        for path in [folder, *(os.path.join(folder, name) for name in files)]:
            os.chown(path, user, user, follow_symlinks=False)
home.chmod(int(os.environ["QUEND_HOME_MODE"], 8))
env = {"HOME": ALICE}
if "pythonpath" in layout:
    env["PYTHONPATH"] = os.pathsep.join([os.environ["PYTHONPATH"], layout["pythonpath"]])
work = Path(tempfile.mkdtemp(dir="/srv"))
os.chown(work, user, user)
proc, answers = check_answers(layout["names"], work, work, env=env, prefix=prefix)
print(json.dumps({"answers": answers, "said": proc.stderr,
                  "plain": plain_answers(layout["names"], env=env, prefix=prefix)}))
"""


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("layout", LINK_LAYOUTS)
def test_the_probes_find_what_the_users_python_finds(layout, checker):
    """Every entry of the module path the user's environment names is there
    for the probes at that path, through the links on the way (a home on a
    data disk, a linked PYTHONPATH folder, a .pth line naming a link), zip
    archives too: the probes answer as plain python3 of the same user
    does."""
    seen = run_json(LAID_OUT, tmpfs=["/srv", "/home"], timeout=400, env={
        "QUEND_LAYOUT": json.dumps(LINK_LAYOUTS[layout]), "QUEND_USER": "65534" if checker == "unprivileged" else "0",
        "QUEND_PREFIX": json.dumps(CHECKERS[checker]),
        "QUEND_HOME_MODE": "711" if CHECKERS[checker] == NO_NAMESPACES else "700"})
    assert seen["answers"], seen["said"]
    plain = seen["plain"]
    assert plain[0].startswith(f"{ALICE}/"), plain
    assert_answered_as_plain(seen["answers"], plain)


# The lines of a .pth file in the user's own site folder, and what the
# check's environment adds to PYTHONUSERBASE: {good} and {other} name
# folders that exist, {gone} one that does not.
PTH_LINES = {
    "a good line": ("{good}\n", {}),
    "a line naming nothing": ("{gone}\n", {}),
    "a NUL byte": ("/usr\0x\n", {}),
    "a NUL byte after a good line": ("{good}\n/usr\0x\n", {}),
    # Only a newline ends a line of a .pth file.
    "a form feed within a line": ("{good}\f{other}\n", {}),
    "PYTHONNOUSERSITE set": ("{good}\n", {"PYTHONNOUSERSITE": "1"}),
}

# What a probe's interpreter has on its module path, and which of the
# PATHS it sees.
MODULE_PATH_SEEN = "import json, os, sys;print(json.dumps([sys.path, [os.path.exists(p) for p in PATHS]]))"


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("lines", PTH_LINES)
def test_the_probes_module_path_is_the_one_site_builds(lines, checker):
    """Whatever a line of a .pth file of the user's holds, the probes run,
    with the module path plain python3 builds in the same environment; in
    namespaces of their own they see of the folders only those on it: no
    folder a line site passes over names, and with PYTHONNOUSERSITE neither
    the user's site folder nor what its .pth file names."""
    text, extra = PTH_LINES[lines]
    with open_folder() as base:
        own_site = base / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
        folders = {name: str(base / name) for name in ("good", "other", "gone")}
        for folder in (own_site, Path(folders["good"]), Path(folders["other"])):
            folder.mkdir(parents=True)
        (own_site / "quend.pth").write_text(text.format(**folders))
        env = {"PYTHONUSERBASE": str(base), **extra}
        paths = [str(own_site), *folders.values()]
        answers, said = run_probe_programs([MODULE_PATH_SEEN.replace("PATHS", repr(paths))], prefix=CHECKERS[checker],
                                           env=env)
        plain = subprocess.run([*CHECKERS[checker], PYTHON, "-c", "import json, sys;print(json.dumps(sys.path))"],
                               cwd="/", env=python_env(env), capture_output=True, text=True, timeout=60)
    assert len(answers) == 1, said
    module_path, seen = json.loads(answers[0])
    # python3 -c puts its working folder first, the probes do not.
    assert module_path == json.loads(plain.stdout)[1:]
    assert (own_site.as_posix() in module_path) is ("PYTHONNOUSERSITE" not in extra)
    if CHECKERS[checker] != NO_NAMESPACES:
        assert seen == [path in module_path for path in paths]
