"""A whole check of fixture packages with Python files against a target
release served from a local file: repository: the recorded imports are
resolved on this system and held against the release's own packages and
its default Python's standard library."""
import json
import os
import random
import sqlite3
import subprocess
import sys
import sysconfig
import types

import pytest

from helpers import (AS_NOBODY, PLANTED_INSPECT, PYTHON, ROOT, RecordingLog, build_deb, compile_c,
                     held_against_the_interpreters, lay_out, local_repository, newer_pythons, open_folder,
                     run_in_namespace)
from test_driver import result_tables
from test_driver_release import ReportRows, summary_counts

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installing packages and the private index need root")

HOST = f"{sys.version_info.major}.{sys.version_info.minor}"
TARGET = "3.99"
STDLIB = sysconfig.get_paths()["stdlib"]
FOO = "/usr/lib/python3/dist-packages/quendfoo"
APP = "/usr/share/quend-pyapp/app.py"
TAG = "cpython-{}-x86_64-linux-gnu"
BZ2 = f"{STDLIB}/lib-dynload/_bz2.{TAG.format(HOST.replace('.', ''))}.so"
BUNDLED = "/usr/lib/quend-bundled"

APP_SOURCE = """\
import imp
import shutil
import _bz2
import quendold
import quendlib
import quendfoo.extra
import collections.abc
from quendfoo import pong
from quendfoo.cal import month
import quendfoo.lazy
from quendfoo.sources import SourceEntry
from quendfoo.spawn import spawn
import quendfoo.face
import quendfoo.star
import quendfoo.newer
import quendfoo.linked
import quendfoo.blocks
import quendfoo.dynamic
import quendfoo.subs
import quendfoo.stars
import quendfoo.typed
import quendfoo.ext
import quendfoo.accel
import quendfoo.starall
import quendfoo.mainblock
import quendfoo.reads
import quendfoo.replaced
"""

# What python3-quendfoo 1.0 offers, and what 2.0 still does: cal.py answers
# its old constants through a __getattr__ beside a name really lost,
# lazy.py answers any name through one, sources.py no longer imports the
# helper it annotated with, spawn.py imports back a function it moved, the
# package face in face/__init__.py lets a name go, the one in
# star/__init__.py takes with a star import what it took by name, newer.py
# is in a syntax only the release's Python reads, and linked.py becomes a
# link to another package's file (RELEASE_LINK). blocks.py takes its names
# from a module whose __all__ depends on what it can import, dynamic.py
# defines its function through exec, subs/__init__.py no longer imports
# the submodule it named and the release no longer ships one of them,
# stars/__init__.py offers by a star import what its core defines, and
# typed.py imports Handle only for type checkers. The release's Python
# cannot import ext/fast.py's extension module, built for another version;
# accel/__init__.py imports its own modules where they are there, and the
# release no longer ships speedups; starall/core.py's __all__ is added to
# by a call, and what a star import of it brings has one name less;
# mainblock.py binds names under tests that are false when it is imported
# here; reads.py only reads its namespace in the release; the release's
# replaced.py replaces the first value of its __all__.
FOO_FILES = {
    "cal.py": "January = 1\nFebruary = 2\ndef month():\n    pass\ndef gone():\n    pass\n",
    "lazy.py": "def helper():\n    pass\n",
    "sources.py": "from typing import Dict\nclass SourceEntry:\n    pass\n",
    "spawn.py": "def spawn():\n    pass\n",
    "face/__init__.py": "from .impl import kept, dropped\n",
    "face/impl.py": "def kept():\n    pass\ndef dropped():\n    pass\n",
    "star/__init__.py": "from .core import thing\n",
    "star/core.py": "def thing():\n    pass\n",
    "newer.py": "def thing():\n    pass\n",
    "linked.py": "def thing():\n    pass\n",
    "blocks.py": "def fast():\n    pass\ndef slow():\n    pass\ndef common():\n    pass\ndef dropped_all():\n    pass\n",
    "dynamic.py": "def thing():\n    pass\n",
    "subs/__init__.py": "from . import core, legacy\n",
    "subs/core.py": "def fast():\n    pass\n",
    "subs/legacy.py": "",
    "stars/__init__.py": "from .core import *\n",
    "stars/core.py": "def kept():\n    pass\ndef dropped_star():\n    pass\n",
    "typed.py": "class Handle:\n    pass\ndef opened():\n    pass\n",
    "ext/__init__.py": "try:\n    from . import fast\nexcept ImportError:\n    pass\ntry:\n    from . import quick\n"
                       "except ImportError:\n    pass\n",
    "ext/fast.py": "def go():\n    pass\n",
    "ext/quick.py": "",
    "accel/__init__.py": "try:\n    from .cext import parse\nexcept ImportError:\n    from .pure import parse\n"
                         "try:\n    from .nowhere import turbo\nexcept ImportError:\n    pass\n"
                         "try:\n    from . import speedups\nexcept ImportError:\n    pass\nfrom . import tables\n",
    "accel/pure.py": "def parse():\n    pass\n",
    "accel/speedups.py": "",
    "accel/tables/lookup.py": "",
    "starall/__init__.py": "from .core import *\n",
    "starall/core.py": "__all__ = ['fast', 'lost_all']\n__all__.append('faster')\n"
                       "def fast():\n    pass\ndef faster():\n    pass\ndef lost_all():\n    pass\ndef slow():\n    pass\n",
    "mainblock.py": "import os\ndef run():\n    pass\ndef dropped_main():\n    pass\nif __name__ == '__main__':\n"
                    "    result = run()\nif os.name == 'nt':\n    def win_only():\n        pass\n",
    "reads.py": "def kept_r():\n    pass\ndef dropped_r():\n    pass\n",
    "replaced.py": "__all__ = ['thing', 'keep']\ndef keep():\n    pass\ndef thing():\n    pass\n",
}
FOO_RELEASE_FILES = {
    "cal.py": "def month():\n    pass\n"
              "def __getattr__(name):\n    if name in ('January', 'February'):\n"
              "        import warnings\n        warnings.warn(f'{name} is deprecated', DeprecationWarning)\n"
              "        return 1 if name == 'January' else 2\n"
              "    raise AttributeError(f'module {__name__!r} has no attribute {name!r}')\n",
    "lazy.py": "import importlib\ndef __getattr__(name):\n    return importlib.import_module('.' + name, __name__)\n",
    "sources.py": "class SourceEntry:\n    pass\n",
    "spawn.py": "from ._spawn import spawn\n",
    "_spawn.py": "def spawn():\n    pass\n",
    "face/__init__.py": "from .impl import kept\n",
    "face/impl.py": "def kept():\n    pass\ndef dropped():\n    pass\n",
    "star/__init__.py": "from .core import *\n",
    "star/core.py": "def thing():\n    pass\n",
    "newer.py": "def thing():\n    pass\ntype Pair = tuple[int, int]\n",
    "blocks.py": "from ._blocks import *\n",
    "_blocks.py": "try:\n    import quendmissing\n    __all__ = ['fast', 'common']\nexcept ImportError:\n"
                  "    __all__ = ['slow', 'common']\n"
                  "def fast():\n    pass\ndef slow():\n    pass\ndef common():\n    pass\n",
    "dynamic.py": "exec('def thing():\\n    pass\\n')\n",
    "subs/__init__.py": "from .core import fast\n",
    "subs/core.py": "def fast():\n    pass\n",
    "stars/__init__.py": "from .core import *\n",
    "stars/core.py": "def kept():\n    pass\n",
    "typed.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from ._handles import Handle\n"
                "def opened():\n    pass\n",
    "ext/__init__.py": FOO_FILES["ext/__init__.py"],
    f"ext/fast.{TAG.format('39')}.so": b"\x7fELF",
    f"ext/quick.{TAG.format(TARGET.replace('.', ''))}.so": b"\x7fELF",
    "accel/__init__.py": FOO_FILES["accel/__init__.py"],
    "accel/pure.py": FOO_FILES["accel/pure.py"],
    "accel/tables/lookup.py": "",
    "starall/__init__.py": "from .core import *\n",
    "starall/core.py": "__all__ = ['fast']\n__all__.append('faster')\n"
                       "def fast():\n    pass\ndef faster():\n    pass\ndef slow():\n    pass\n",
    "mainblock.py": "def run():\n    pass\ndef _main():\n    result = run()\n",
    "reads.py": "import sys\n_this = sys.modules[__name__]\n_flag = getattr(_this, 'FLAG', None)\n"
                "_seen = sorted(locals())\n_namespace = {}\nexec('x = 1', _namespace)\n"
                "_os = __import__('os', globals(), locals(), ['*'])\ndef kept_r():\n    pass\n",
    "replaced.py": "__all__ = ['thing', 'keep']\n__all__ = ['keep']\ndef keep():\n    pass\n",
}
RELEASE_LINK = ("linked.py", "/usr/share/quend-foodata/linked.py")


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """Installed: python3-quendfoo, the application quend-pyapp that uses
    it, quend-pylib and the standard library, and quend-py-old, which needs
    the Python of this system. In the release python3 moved to 3.99, whose standard
    library has shutil and _bz2 but no imp, and python3-quendfoo dropped
    extra.py and the function pong (FOO_FILES: what else changed).
    quend-bundled brings its own Python 3.12
    (an ELF interpreter beside its standard library) and runs its files with
    it; quend-halfpy has the same layout but its "interpreter" is a shell
    script, so its files run on the system's Python."""
    base = tmp_path_factory.mktemp("python-release")
    work, target_work = base / "debs", base / "target-debs"
    work.mkdir()
    target_work.mkdir()
    if not os.path.exists(BZ2):
        pytest.skip(f"no {BZ2} on this system")
    interpreter = compile_c("int main(void) { return 0; }\n", base / "python3.12")
    own_python = {"lib/python3.12/os.py": "import sys\n",
                  # Lost on the release's Python, and a syntax this system's
                  # Python cannot parse: neither concerns an own interpreter.
                  "app/tool.py": "import imp\n",
                  "app/generic.py": "type Pair = tuple[int, int]\n"}
    debs = [
        build_deb(work, "python3-quendfoo", "1.0", arch="all", files={
            f"{FOO}/__init__.py": "__all__ = ['ping', 'pong']\n\n\ndef ping():\n    pass\n\n\n"
                                  "def pong():\n    pass\n\n\nclass Compiler:\n    pass\n",
            f"{FOO}/extra.py": "def more():\n    pass\n",
            **{f"{FOO}/{path}": text for path, text in FOO_FILES.items()}}),
        build_deb(work, "quend-pyapp", "1.0", arch="all", depends="python3-quendfoo, quend-pylib", files={
            APP: APP_SOURCE,
            # Syntax of this system's Python is no risk.
            "/usr/share/quend-pyapp/modern.py": "match command:\n    case 1:\n        pass\n"}),
        # The release has no quend-pylib; nothing removes it.
        build_deb(work, "quend-pylib", "1.0", arch="all", files={
            "/usr/lib/python3/dist-packages/quendlib.py": "def lib():\n    pass\n"}),
        build_deb(work, "quend-py-old", "1.0", arch="all", depends="python3 (<< 3.12)", files={
            f"{STDLIB}/quendold.py": "import imp\n\n\ndef old():\n    pass\n"}),
        build_deb(work, "quend-bundled", "1.0", files={
            f"{BUNDLED}/bin/python3.12": interpreter.read_bytes(),
            **{f"{BUNDLED}/{path}": text for path, text in own_python.items()}}),
        build_deb(work, "quend-halfpy", "1.0", arch="all", files={
            "/usr/lib/quend-halfpy/bin/python3.12": "#!/bin/sh\nexec python3 \"$@\"\n",
            **{f"/usr/lib/quend-halfpy/{path}": text for path, text in own_python.items()}}),
    ]
    with open(f"{STDLIB}/shutil.py", encoding="utf-8") as f:
        shutil_source = f.read()
    target_stdlib = f"/usr/lib/python{TARGET}"
    target = [
        build_deb(target_work, "python3", f"{TARGET}.0-1"),
        build_deb(target_work, f"libpython{TARGET}-stdlib", f"{TARGET}.0-1", files={
            f"{target_stdlib}/shutil.py": shutil_source,
            # collections.abc has no file of its own any more.
            f"{target_stdlib}/collections/__init__.py":
                "import sys\nimport _collections_abc\nsys.modules['collections.abc'] = _collections_abc\n",
            f"{target_stdlib}/lib-dynload/_bz2.{TAG.format(TARGET.replace('.', ''))}.so": b"\x7fELF",
        }),
        build_deb(target_work, "python3-quendfoo", "2.0", arch="all", files={
            f"{FOO}/__init__.py": "__all__ = ['ping']\n\n\ndef ping():\n    pass\n\n\nCompiler = ping\n",
            **{f"{FOO}/{path}": text for path, text in FOO_RELEASE_FILES.items()}},
            before_pack=lambda root: (root / FOO.lstrip("/") / RELEASE_LINK[0]).symlink_to(RELEASE_LINK[1])),
    ]
    source_list = local_repository(base / "repo", target)
    home = base / "home"
    home.mkdir()
    # Another python3 first on PATH (a user's own build) must not answer
    # for the system's modules.
    decoy = base / "decoy"
    decoy.mkdir()
    (decoy / "python3").write_text("#!/bin/sh\nexit 1\n")
    (decoy / "python3").chmod(0o755)
    run = """
        import json, os, subprocess, sys
        env = dict(os.environ, PATH=os.environ["DECOY"] + ":/usr/sbin:/usr/bin:/sbin:/bin")
        installed = subprocess.run(["dpkg", "-i", *json.loads(env["DEBS"])], env=env, capture_output=True,
                                   text=True, stdin=subprocess.DEVNULL)
        if installed.returncode:
            sys.exit(f"dpkg -i failed: {installed.stdout} {installed.stderr}")
        proc = subprocess.run([sys.executable, env["CHECK"], "--packages", "quend-pyapp", "quend-py-old",
                               "quend-bundled", "quend-halfpy",
                               "--target", env["TARGET"]], env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        print(json.dumps([proc.returncode, proc.stdout, proc.stderr]))
    """
    upper = base / "upper"
    proc = run_in_namespace(run, overlays={"/usr": upper / "usr", "/etc": upper / "etc", "/var": upper / "var"},
                            env={"HOME": str(home), "DECOY": str(decoy), "DEBS": json.dumps([str(deb) for deb in debs]),
                                 "TARGET": str(source_list), "CHECK": str(ROOT / "driver" / "check.py")},
                            timeout=900)
    status, out, err = json.loads(proc.stdout)
    return status, out, err, home / ".quend" / "Sulvane"


def test_imports_are_held_against_the_release_and_its_python(checked):
    status, out, err, result = checked
    assert status == 1, out + err
    assert "Traceback" not in err
    rows = ReportRows((result / "report" / "report.html").read_text(encoding="utf-8")).rows
    python_findings = {label: {risk: detail for risk, detail in risks.items() if "python" in risk or "属性" in risk}
                       for label, risks in rows.items()}
    # The standard library of the release's Python lacks imp; quend-py-old,
    # which the upgrade removes, takes its module with it, while quend-pylib
    # stays installed as it is; the release's
    # python3-quendfoo lacks extra.py, pong, cal.gone and face.dropped.
    # shutil (the same file) and the extension
    # module _bz2 are there under the release's version folder and tag, and
    # collections puts collections.abc into sys.modules itself. The files of
    # quend-bundled run on its own Python, which the upgrade leaves alone.
    assert {label: risks for label, risks in python_findings.items() if risks} == {
        "quend-pyapp ( quend-pyapp )": {
            "python文件丢失": f"{STDLIB}/imp.py\n{STDLIB}/quendold.py\n{FOO}/extra.py",
            "文件内属性缺失({'pong'})": APP,
            "文件内属性缺失({'gone'})": APP,
            "文件内属性缺失({'dropped'})": APP,
            # Each beside what the release really keeps: the names any
            # block's __all__ lists, the submodule it ships, the names its
            # star import brings.
            "文件内属性缺失({'dropped_all'})": APP,
            "文件内属性缺失({'legacy'})": APP,
            "文件内属性缺失({'dropped_star'})": APP,
            "文件内属性缺失({'Handle'})": APP,
            # Each beside what the release keeps: the module it imports
            # under its own version's tag, the modules neither side ships,
            # a namespace folder, what __all__ lists by a call, the names
            # bound outside the blocks that do not run here, the names of a
            # file that only reads its namespace.
            "文件内属性缺失({'fast'})": APP,
            "文件内属性缺失({'speedups'})": APP,
            "文件内属性缺失({'lost_all'})": APP,
            "文件内属性缺失({'dropped_main'})": APP,
            "文件内属性缺失({'dropped_r'})": APP,
            "文件内属性缺失({'thing'})": APP,
        },
        "quend-halfpy ( quend-halfpy )": {
            "python语法兼容风险": "/usr/lib/quend-halfpy/app/generic.py",
            "python文件丢失": f"{STDLIB}/imp.py",
        }}
    assert summary_counts(out)["PythonImportCompare"] == 18
    # What the check could not read of the release's files: nothing is gone
    # from them.
    log = (result / "check.log").read_text(encoding="utf-8")
    assert "/usr/lib/python3/dist-packages/quendfoo/newer.py: the release's file is not read, it may offer any name (" \
           "invalid syntax (newer.py, line 3))" in log
    assert f"{FOO}/linked.py: the release's file is not read, it may offer any name (a link to {RELEASE_LINK[1]}, " \
           "which leads to no regular file of its package)" in log
    assert f"{FOO}/dynamic.py: the release's file may offer any name, its text does not show which (it runs exec at " \
           "its top level)" in log
    assert "  passed over by the Python checks: 1 (removed by the upgrade)\n    quend-py-old\n" in out
    assert "  passed over by the Python checks: 1 (bring their own Python)\n    quend-bundled\n" in out


def owner(path):
    """The package of this system that ships `path`."""
    return subprocess.run(["dpkg", "-S", path], capture_output=True, text=True).stdout.split(":")[0]


def test_the_attribute_scan_is_recorded(checked):
    result = checked[3]
    with sqlite3.connect(result / "result.db") as conn:
        lines = {pyimport for (pyimport,) in conn.execute(
            "SELECT pyimport FROM PYTHONIMPORTINFO WHERE file = ? AND ast = '' AND pyimport LIKE '%|%'", (APP,))}
        attributes = dict(conn.execute("SELECT file, attr FROM PYTHONATTRINFO"))
    assert lines == {f"{STDLIB}/imp.py|{owner(f'{STDLIB}/imp.py')}\n{STDLIB}/shutil.py|libpython{HOST}-stdlib\n"
                     f"{BZ2}|libpython{HOST}-stdlib\n{STDLIB}/quendold.py|quend-py-old\n"
                     "/usr/lib/python3/dist-packages/quendlib.py|quend-pylib\n"
                     f"{FOO}/extra.py|python3-quendfoo\n{STDLIB}/collections/abc.py|{owner(f'{STDLIB}/collections/abc.py')}\n"
                     f"{FOO}/__init__.py|python3-quendfoo\n"
                     + "".join(f"{FOO}/{path}|python3-quendfoo\n"
                               for path in ("cal.py", "lazy.py", "sources.py", "spawn.py", "face/__init__.py",
                                            "star/__init__.py", "newer.py", "linked.py", "blocks.py", "dynamic.py",
                                            "subs/__init__.py", "stars/__init__.py", "typed.py", "ext/__init__.py",
                                            "accel/__init__.py", "starall/__init__.py", "mainblock.py", "reads.py",
                                            "replaced.py"))}
    # What each file offered: its __all__; its own names but for the
    # helper it imports; a package's face, from-imports included, and the
    # submodule they bind in it, those of its own modules this system
    # ships; what __all__ ends with that a star import takes; the names
    # bound where an import runs the module here.
    assert {path: attributes[f"{FOO}/{path}\n"] for path in (
        "__init__.py", "sources.py", "face/__init__.py", "accel/__init__.py", "starall/__init__.py",
        "mainblock.py")} == {
        "__init__.py": "ping\npong", "sources.py": "SourceEntry", "face/__init__.py": "impl\nkept\ndropped",
        "accel/__init__.py": "pure\nparse\nspeedups\ntables", "starall/__init__.py": "core\nfast\nlost_all\nfaster",
        "mainblock.py": "run\ndropped_main"}


@pytest.fixture
def python_release(monkeypatch):
    monkeypatch.syspath_prepend(str(ROOT / "driver"))
    import python_release
    return python_release


@pytest.mark.parametrize("host, target, path, spelt", [
    ("3.11", "3.13", "/usr/lib/python3.13/imp.py", "/usr/lib/python3.11/imp.py"),
    ("3.11", "3.13", "/usr/lib/python3.13/lib-dynload/_ssl.cpython-313-x86_64-linux-gnu.so",
     "/usr/lib/python3.11/lib-dynload/_ssl.cpython-311-x86_64-linux-gnu.so"),
    ("3.11", "3.13", "/usr/lib/python3/dist-packages/_yaml.cpython-313-x86_64-linux-gnu.so",
     "/usr/lib/python3/dist-packages/_yaml.cpython-311-x86_64-linux-gnu.so"),
    ("3.11", "3.13", "/usr/lib/python3/dist-packages/foo/abi.abi3.so", "/usr/lib/python3/dist-packages/foo/abi.abi3.so"),
    ("3.11", None, "/usr/lib/python3.13/imp.py", "/usr/lib/python3.13/imp.py"),
])
def test_the_release_pythons_files_as_this_system_names_them(python_release, host, target, path, spelt):
    assert python_release.HostSpelling(host, target)(path) == spelt


def test_the_default_pythons_own_packages_stay_with_it(python_release):
    class Check:
        class deb:
            deb_dict = dict.fromkeys([f"python{HOST}", f"libpython{HOST}-stdlib:amd64", f"python{HOST}-venv",
                                      "python3-yaml", "libpython3.99-stdlib", f"python{HOST}0", "python3"])
    assert python_release.old_python_packages(Check) == {
        f"python{HOST}", f"libpython{HOST}-stdlib:amd64", f"python{HOST}-venv"}


SITE = "/usr/lib/python3/dist-packages"
OTHER = "/usr/share/quend-other/linked.py"


def test_what_the_release_files_offer_as_read_from_their_trees(python_release, tmp_path):
    """A release package's files, read from its unpacked tree: a link out of
    the tree (to another package's file, absolute and relative), a file in a
    syntax this parser refuses and a star import of a module the release's
    files lack may answer any name; a regular copy and one missing a name
    are read; a star import brings what its module offers, found beside the
    importer or on the module path; the package offers its submodules. Each
    held against what the
    interpreters import after the upgrade (`root`: the package beside
    another package's files)."""
    from Sulvane import groundwork

    root, tree = tmp_path / "root", tmp_path / "tree"
    files = {"__init__.py": "from .core import *\n", "core.py": "def thing():\n    pass\n",
             "absolute.py": "from quendrel.core import *\n", "nowhere.py": "from quendother import *\n",
             "selfish.py": "from .selfish import *\ndef thing():\n    pass\n",
             "copy.py": "def thing():\n    pass\n", "lessened.py": "def other():\n    pass\n",
             "newer.py": "def thing():\n    pass\ntype Pair = tuple[int, int]\n"}
    for top in (root, tree):
        lay_out(top / SITE.lstrip("/") / "quendrel", files)
        folder = top / SITE.lstrip("/") / "quendrel"
        (folder / "linked_abs.py").symlink_to(root / OTHER.lstrip("/"))
        (folder / "linked_rel.py").symlink_to("../../../../share/quend-other/linked.py")
    lay_out(root, {OTHER.lstrip("/"): "def thing():\n    pass\n", f"{SITE.lstrip('/')}/quendother.py": "thing = 1\n"})
    in_trees = {f"{SITE}/quendrel/{name}": (str(tree), f"{SITE}/quendrel/{name}")
                for name in [*files, "linked_abs.py", "linked_rel.py"]}
    log = RecordingLog()
    modules = python_release.ReleaseModules(groundwork.BaseCollect(None, log), in_trees, python_release.release_suffixes(None, None))
    offered = {name[:-len(".py")]: modules.offered(f"{SITE}/quendrel/{name}")
               for name in [*files, "linked_abs.py", "linked_rel.py"]}
    offered["registered"] = modules.offered(f"{STDLIB}/collections/abc.py")
    # The package also offers every submodule the release ships in it.
    submodules = ["absolute", "copy", "lessened", "linked_abs", "linked_rel", "newer", "nowhere", "selfish"]
    assert offered == {"__init__": ["thing", "core", *submodules], "core": ["thing"], "absolute": ["thing"],
                       "nowhere": None,
                       "selfish": None, "copy": ["thing"], "lessened": ["other"], "newer": None,
                       "linked_abs": None, "linked_rel": None, "registered": None}
    not_read = "the release's file is not read, it may offer any name"
    assert log.texts() == [
        f"{SITE}/quendrel/nowhere.py: {not_read} (no source of the module quendother its star import names "
        "among the release's files)",
        f"{SITE}/quendrel/selfish.py: {not_read} (its star import of {SITE}/quendrel/selfish.py comes back to a "
        "module it is read for)",
        f"{tree}{SITE}/quendrel/newer.py: {not_read} (invalid syntax (newer.py, line 3))",
        f"{SITE}/quendrel/linked_abs.py: {not_read} (a link to {root}{OTHER}, which leads to no regular file of "
        "its package)",
        f"{SITE}/quendrel/linked_rel.py: {not_read} (a link to ../../../../share/quend-other/linked.py, which "
        "leads to no regular file of its package)",
        f"{STDLIB}/collections/abc.py: {not_read} (no file of the release, its package registers the module)"]
    for name in offered.keys() - {"newer", "registered"}:
        module = "quendrel" if name == "__init__" else f"quendrel.{name}"
        held_against_the_interpreters(root / SITE.lstrip("/"), module, {"thing": name != "lessened"})
    if newer_pythons():
        held_against_the_interpreters(root / SITE.lstrip("/"), "quendrel.newer", {"thing": True}, newer_pythons())


def test_the_release_offers_what_its_interpreter_imports(python_release, tmp_path):
    """A release package's face offers the modules its Python 3.13 imports
    (sources, sourceless modules, extension modules of its own version, of
    the stable ABI or untagged, folders), but not one built for 3.9, and
    its imports of its own modules bind only where the release ships them;
    a star import finds the module its interpreter imports. The release's
    files are named as this system's 3.11 spells them."""
    from Sulvane import groundwork

    package = f"{SITE}/quendrel"
    shipped = {"__init__.py": "try:\n    from .speedups import turbo\nexcept ImportError:\n    turbo = None\n"
                              "try:\n    from .gone import boost\nexcept ImportError:\n    pass\n"
                              "try:\n    from . import old\nexcept ImportError:\n    pass\nfrom .star import *\n",
               "old.cpython-39-x86_64-linux-gnu.so": "", "quick.cpython-313-x86_64-linux-gnu.so": "",
               "stable.abi3.so": "", "plain.so": "", "compiled.pyc": "", "space/part.py": "",
               "star.cpython-39-x86_64-linux-gnu.so": "", "star.py": "starred = 1\n"}
    lay_out(tmp_path / package.lstrip("/"), shipped)
    spelling = python_release.HostSpelling("3.11", "3.13")
    in_trees = {spelling(f"{package}/{name}"): (str(tmp_path), f"{package}/{name}") for name in shipped}
    modules = python_release.ReleaseModules(groundwork.BaseCollect(None, RecordingLog()), in_trees,
                                            python_release.release_suffixes("3.11", "3.13"))
    assert sorted(modules.offered(f"{package}/__init__.py")) == [
        "compiled", "plain", "quick", "space", "stable", "star", "starred", "turbo"]


def release_modules(python_release, tmp_path, package, files, folders=()):
    """The release's files `files` of the package `package` in its site
    folder, read by a ReleaseModules that finds star imports there."""
    from Sulvane import groundwork

    lay_out(tmp_path / SITE.lstrip("/") / package, files)
    in_trees = {f"{SITE}/{package}/{name}": (str(tmp_path), f"{SITE}/{package}/{name}")
                for name in files if python_release.module_file(name)}
    modules = python_release.ReleaseModules(groundwork.BaseCollect(None, RecordingLog()), in_trees,
                                            python_release.release_suffixes(None, None),
                                            [f"{SITE}/{package}/{folder}" for folder in folders])
    modules.module_path = [SITE]
    return modules


def test_a_star_import_of_a_release_package_brings_the_submodules_its_modules_import(python_release, tmp_path):
    """A star import of a release package without __all__ brings the
    submodules imported by then: those its own modules import, not every
    one the release ships (quendlone, which nothing imports, and
    quendgone, which the face of sub no longer imports). An import of the
    package's module by anyone binds it, so the package itself still
    offers each."""
    files = {"__init__.py": "from .a import *\nfrom .sub import *\n", "a.py": "import quendrel.pure as _pure\n",
             "pure.py": "", "quendlone.py": "", "sub/__init__.py": "kept = 1\n", "sub/quendgone.py": "",
             "user.py": "from quendrel import *\n"}
    modules = release_modules(python_release, tmp_path, "quendrel", files)
    assert {"a", "pure", "sub", "kept"} <= set(modules.offered(f"{SITE}/quendrel/user.py"))
    assert not {"quendlone", "quendgone"} & set(modules.offered(f"{SITE}/quendrel/user.py"))
    assert {"quendlone", "sub"} <= set(modules.offered(f"{SITE}/quendrel/__init__.py"))
    held_against_the_interpreters(tmp_path / SITE.lstrip("/"), "quendrel.user",
                                  {"a": True, "pure": True, "sub": True, "kept": True, "quendlone": False,
                                   "quendgone": False})


# What a release package's face takes from its own modules where nothing
# further is looked at: a folder of data files it ships, beside a module
# the fetched packages lack, which is then absent.
@pytest.mark.parametrize("face, folders, offered, gone", [
    ("from . import quenddata\n", ["quenddata"], ["quenddata"], []),
    ("try:\n    from .quendserial import File\nexcept ImportError:\n    pass\n", [], [], ["quendserial", "File"]),
], ids=["data folder", "nothing else known"])
def test_a_release_face_takes_what_its_modules_may_bind(python_release, tmp_path, face, folders, offered, gone):
    files = {"__init__.py": face, "quenddata/table.json": "{}"}
    modules = release_modules(python_release, tmp_path, "quendface", files, folders)
    names = modules.offered(f"{SITE}/quendface/__init__.py")
    assert set(offered) <= set(names) and not set(gone) & set(names)
    held_against_the_interpreters(tmp_path / SITE.lstrip("/"), "quendface",
                                  {**dict.fromkeys(offered, True), **dict.fromkeys(gone, False)})


# A release of packages below SITE whose python3-quendlook, fetched first,
# lacks own modules its files import: package -> (its source, its files).
LOOKED = {
    "python3-quendlook-ext": ("quendlook", {"quendlook/_speed.py": "token = 1\n"}),
    "quendlook-doc": ("quendlook", {"../../../share/doc/quendlook-doc/guide.txt": "quendlook._native\n"}),
    "python3-quendaddon": ("quendaddon", {"quendlook/addon.py": "token = 1\n"}),
    "python3-quendbroken": ("quendbroken", {"quendlook/_cext.py": "token = 1\n"}),
}
# Release packages that cannot be fetched; packages of this system the
# release has nothing for that the upgrade removes.
UNFETCHABLE, REMOVED = {"python3-quendbroken"}, {"quend-removed"}
# An own module -> the packages of this system that ship it.
SHIPPING_HERE = {f"{SITE}/quendlook/addon.py": ["python3-quendaddon"], f"{SITE}/quendlook/_old.py": ["python3-quendlook"],
                 f"{SITE}/quendlook/_cext.py": ["python3-quendbroken"], f"{SITE}/quendlook/_kept.py": ["quend-local"],
                 f"{SITE}/quendlook/_dropped.py": ["quend-removed"]}
LOOKED_AT = "looked at: python3-quendlook, python3-quendlook-ext, quendlook-doc"


@pytest.fixture
def looked_up(python_release, tmp_path, monkeypatch):
    """A maker of ReleaseModules for python3-quendlook's files (name below
    quendlook/ -> text) that look up what it lacks in LOOKED, the log they
    share, and the names each fetch was handed."""
    from Sulvane import groundwork

    release, fetches, log = {}, [], RecordingLog()

    def fetch(fetched_for, names, earlier=None):
        fetches.append(sorted(names))
        trees = {}
        for name in names:
            if name in UNFETCHABLE:
                fetched_for.not_judged[name] = "it could not be downloaded"
            elif name in release:
                lay_out(tmp_path / name / SITE.lstrip("/"), release[name][1])
                trees[name] = str(tmp_path / name)
        return trees

    monkeypatch.setattr(groundwork, "fetch_release_packages", fetch)
    monkeypatch.setattr(groundwork, "packages_built_beside", lambda _, names: {
        name: [other for other, (source, _) in release.items() if source == release[name][0] and other != name]
        for name in names})
    monkeypatch.setattr(groundwork, "packages_shipping_here", lambda paths: {
        path: SHIPPING_HERE[path] for path in paths if path in SHIPPING_HERE})
    monkeypatch.setattr(groundwork, "removed_by_upgrade", lambda _, names: [name for name in names if name in REMOVED])

    def modules(files):
        release.update(LOOKED, **{"python3-quendlook": ("quendlook", {f"quendlook/{name}": text
                                                                      for name, text in files.items()})})
        check = types.SimpleNamespace(release=types.SimpleNamespace(not_judged={}), log=log)
        trees = fetch(check.release, ["python3-quendlook"], None)
        _, in_trees, folders = python_release.release_files({name: [name] for name in trees}, trees, str)
        lookup = python_release.ReleaseLookup(check, trees, str, lambda owners: {owner: [owner] for owner in owners})
        made = python_release.ReleaseModules(groundwork.BaseCollect(None, log), in_trees,
                                             python_release.release_suffixes(None, None), folders, lookup)
        made.module_path = [SITE]
        return made

    return modules, log, fetches


# How the lookup decides an own module python3-quendlook lacks (imported as
# quendlook.MODULE): whether it is there (None: unknown, taken to be) and
# the log's reason.
@pytest.mark.parametrize("module, there, why", [
    ("_speed", True, f"shipped in the release ({LOOKED_AT})"),
    ("addon", True, "shipped in the release (looked at: python3-quendaddon)"),
    ("_old", False, f"gone: python3-quendlook ships it here, no package of the release does ({LOOKED_AT})"),
    ("_native", None, f"no package ships it here or in the release ({LOOKED_AT})"),
    ("_cext", None, "python3-quendbroken could not be fetched (looked at: python3-quendbroken, python3-quendlook, "
                    "python3-quendlook-ext, quendlook-doc)"),
    ("_kept", True, "quend-local ships it here, which the release has nothing for and the upgrade leaves installed"),
    ("_dropped", False, "gone: quend-removed ships it here, no package of the release does (looked at: "
                        "python3-quendlook, python3-quendlook-ext, quend-removed, quendlook-doc)"),
], ids=["another package of its source", "a package of another source here and in the release", "gone",
        "unknown", "not fetched", "stays installed", "removed by the upgrade"])
@pytest.mark.parametrize("importer", ["__init__.py", "user.py"], ids=["face", "plain module"])
def test_an_own_module_the_fetched_packages_lack_is_looked_up(looked_up, importer, module, there, why):
    """A face's or a plain module's try-import of its package's own module
    that python3-quendlook lacks takes its name where a package looked at
    ships the module, where the package here that ships it stays
    installed, and where what could tell is unknown (logged with the
    packages looked at); not where every package that ships it here lost
    it; the package lists it where the release ships it. Each package is
    fetched once: the release's versions of those that ship it here first,
    the other packages of its source only where those lack it."""
    modules, log, fetches = looked_up
    made = modules({"__init__.py": "", importer: f"try:\n    from .{module} import token\nexcept ImportError:\n"
                                                 "    pass\n"})
    file, face = f"{SITE}/quendlook/{importer}", f"{SITE}/quendlook/__init__.py"
    offered = made.offered_all(list(dict.fromkeys([file, face])))
    assert ("token" in offered[file]) is (there is not False)
    # The package lists the module where the release ships it (a private
    # one it may ship is never compared).
    assert (module in offered[face]) is why.startswith("shipped in the release")
    verdict = "unknown, what it takes from it may be any name: " if there is None else ""
    assert f"{file}: its own module {SITE}/quendlook/{module} is {verdict}{why}" in log.texts()
    fetched = [name for batch in fetches for name in batch]
    assert len(fetched) == len(set(fetched))
    assert ("python3-quendlook-ext" in fetched) is (module != "addon")


def test_what_the_readings_meet_is_looked_up_at_once(looked_up):
    """The own modules that readings of several files meet are decided in
    one batch: one fetch of the release's versions of the packages that
    ship them here, one of the other packages of the importers' source;
    the files met are read again then, and what each logs is logged once,
    by the reading that stands."""
    modules, log, fetches = looked_up
    files = {"__init__.py": "from .addon import token\n", "a.py": "from ._speed import *\n",
             "b.py": "from ._old import token\nfrom .quendnowhere import *\n", "c.py": "kept = 1\n"}
    made = modules(files)
    offered = made.offered_all([f"{SITE}/quendlook/{name}" for name in files])
    # The package's imports bind quendnowhere in it: it cannot be told gone.
    assert offered == {f"{SITE}/quendlook/__init__.py": ["addon", "token", "_speed", "a", "b", "c", "quendnowhere"],
                       f"{SITE}/quendlook/a.py": ["token"], f"{SITE}/quendlook/b.py": None,
                       f"{SITE}/quendlook/c.py": ["kept"]}
    assert fetches == [["python3-quendlook"], ["python3-quendaddon"], ["python3-quendlook-ext", "quendlook-doc"]]
    texts = log.texts()
    assert len(texts) == len(set(texts))
    # The face's reading, first, met quendnowhere first.
    assert [text for text in texts if text.startswith(SITE) and "quendnowhere" in text] == [
        f"{SITE}/quendlook/__init__.py: its own module {SITE}/quendlook/quendnowhere is unknown, what it takes from "
        f"it may be any name: no package ships it here or in the release ({LOOKED_AT})",
        f"{SITE}/quendlook/b.py: the release's file is not read, it may offer any name (no source of the module "
        ".quendnowhere its star import names among the release's files)"]


def test_a_name_taken_from_the_package_is_a_module_only_where_the_package_does_not_bind_it(looked_up):
    """`from . import name` in a module of the package finds a module only
    where the package's __init__.py does not bind the name: the package
    offers such a name that cannot be told gone, and nothing is looked up
    for a name it binds, for a private one, or for one this system does not
    record for the package: none of them is compared."""
    modules, log, _ = looked_up
    made = modules({"__init__.py": "VERSION = 1\n", "user.py": "from . import VERSION, _native, quendnowhere\n"})
    face = f"{SITE}/quendlook/__init__.py"
    # The source's other packages, fetched to look, ship _speed.
    assert sorted(made.offered_all([face])[face]) == ["VERSION", "_speed", "quendnowhere", "user"]
    looked = [text for text in log.texts() if "its own module" in text]
    assert looked == [f"{face}: its own module {SITE}/quendlook/quendnowhere is unknown, what it takes from it may be "
                      f"any name: no package ships it here or in the release ({LOOKED_AT})"]
    # Where this system records no such name for the package, nothing needs
    # looking for.
    made = modules({"__init__.py": "VERSION = 1\n", "user.py": "from . import VERSION, _native, quendnowhere\n"})
    made.compared = {face: {"VERSION", "user"}}
    assert sorted(made.offered_all([face])[face]) == ["VERSION", "user"]
    assert [text for text in log.texts() if "its own module" in text] == looked


def test_a_release_face_below_a_namespace_package_imports_absolutely_from_the_module_paths_root(python_release,
                                                                                                tmp_path):
    """A release face in quendns/json/, quendns a namespace package, takes
    the standard library's json with "from json import"; only an import
    that starts with quendns.json is its own (quendcext, not shipped, binds
    nothing)."""
    face = "from json import dumps\ntry:\n    from quendns.json.quendcext import fast\nexcept ImportError:\n    pass\n"
    modules = release_modules(python_release, tmp_path, "quendns/json", {"__init__.py": face})
    names = modules.offered(f"{SITE}/quendns/json/__init__.py")
    assert "dumps" in names and "fast" not in names
    held_against_the_interpreters(tmp_path / SITE.lstrip("/"), "quendns.json", {"dumps": True, "fast": False})


# A plain module of a release package takes what it imports from a sibling
# the fetched packages lack where the package may be spread over the module
# path (its face spreads its __path__, or it is a namespace package):
# another package may ship the sibling in any folder of it. Beside it the
# package unspread, whose sibling is known absent.
@pytest.mark.parametrize("face, spread", [
    ("from pkgutil import extend_path\n__path__ = extend_path(__path__, __name__)\n", True),
    (None, True),
    ("", False),
], ids=["spread", "namespace package", "not spread"])
def test_a_release_module_of_a_spread_package_takes_what_its_siblings_may_bind(python_release, tmp_path, face,
                                                                               spread):
    files = {"user.py": "try:\n    from .quendsib import Sib\nexcept ImportError:\n    pass\n",
             **({} if face is None else {"__init__.py": face})}
    modules = release_modules(python_release, tmp_path, "quendwide", files)
    assert ("Sib" in modules.offered(f"{SITE}/quendwide/user.py")) == spread
    if spread:
        (tmp_path / SITE.lstrip("/") / "quendwide" / "quendsib.py").write_text("Sib = 1\n")
    held_against_the_interpreters(tmp_path / SITE.lstrip("/"), "quendwide.user", {"Sib": spread})


# Helpers of other modules of the release that write the names of the
# module that calls them, reached through the imports of the modules
# between: the names they write, or where the check cannot tell which,
# any name (None) and why. USED is what each leaves in quendhelp.user.
UNREADABLE = "its decorator put is in {site}/quendhelp/_new.py, which the check cannot read"
HELPER_CASES = {
    "decorator re-exported twice": ({
        "_core.py": "import sys\n\n\nclass Base:\n    @classmethod\n    def export(cls, target):\n"
                    "        setattr(sys.modules[target.__module__], 'shown', target)\n        return target\n",
        "_mid.py": "from ._core import (\n    Base as Base,\n)\n",
        "__init__.py": "from ._mid import Base\n",
        "user.py": "from quendhelp import Base\n\n\n@Base.export\nclass _Impl(Base):\n    pass\n"}, None, None),
    "caller's frame": ({
        "_frames.py": "import inspect\n\n\ndef publish(value, name):\n"
                      "    inspect.currentframe().f_back.f_globals[name] = value\n",
        "user.py": "from ._frames import publish\npublish(1, 'shown')\n"}, None, None),
    "module by its name": ({
        "_imp.py": "import importlib\n\n\ndef attach(module_name):\n    importlib.import_module(module_name).shown = 1\n",
        "user.py": "import quendhelp._imp\nquendhelp._imp.attach(__name__)\n"}, None, None),
    # Ways in under names the helper's module binds at its top level.
    "aliases of its module": ({
        "_alias.py": "import sys\nfrom sys import modules as _table\n_frame = sys._getframe\n\n\n"
                     "def attach(name):\n    _table[name].shown = 1\n\n\n"
                     "def publish(value, name):\n    _frame(1).f_globals[name] = value\n",
        "user.py": "from ._alias import attach, publish\nattach(__name__)\npublish(1, 'also_shown')\n"}, None, None),
    # A default is read in the helper's own module: its __name__ names
    # that module. The caller's own name reaches it through a name too.
    "defaults and own name held": ({
        "_dflt.py": "import sys\n\n\ndef attach(value, name=__name__):\n    sys.modules[name].lost = value\n\n\n"
                    "def show(name):\n    sys.modules[name].shown = 1\n",
        "user.py": "from ._dflt import attach, show\n_me = __name__\nattach(1)\nshow(_me)\n"}, None, None),
    # sys.ｍodules is sys.modules to the parser.
    "name spelt in another form": ({
        "_wide.py": "import sys\n\n\ndef attach(name):\n    sys.\uff4dodules[name].shown = 1\n",
        "user.py": "from ._wide import attach\nattach(__name__)\n"}, None, None),
    "name not shown": ({
        "_bad.py": "import sys\n\n\ndef put(value):\n    sys._getframe(1).f_globals[value.__name__.lower()] = value\n"
                   "    return value\n",
        "user.py": "from ._bad import put\n\n\n@put\nclass Shown:\n    pass\n"},
        "its decorator put writes a name its text does not show into it", None),
    # A module this interpreter's parser refuses: its text tells which of
    # its defs spell what a helper must (put, where write does, not).
    "helper not parsed": ({
        "_new.py": "import sys\ntype Alias = int\n\n\ndef put(value):\n"
                   "    sys._getframe(1).f_globals['shown'] = value\n    return value\n",
        "user.py": "from ._new import put\n\n\n@put\nclass _Impl:\n    pass\n"}, UNREADABLE, "newer"),
    "other helper not parsed": ({
        "_new.py": "import sys\ntype Alias = int\n\n\ndef put(value):\n    return value\n\n\n"
                   "def write():\n    sys._getframe(1).f_globals['shown'] = 1\n",
        "user.py": "from ._new import put\n\n\n@put\nclass shown:\n    pass\n"}, None, "newer"),
    # A method is looked for in its class's text, a function in its def's.
    "method not parsed": ({
        "_new.py": "import sys\ntype Alias = int\n\n\nclass Base:\n    @classmethod\n    def export(cls, target):\n"
                   "        setattr(sys.modules[target.__module__], 'shown', target)\n        return target\n",
        "user.py": "from ._new import Base\n\n\n@Base.export\nclass _Impl(Base):\n    pass\n"},
        "its decorator Base.export is in {site}/quendhelp/_new.py, which the check cannot read", "newer"),
}



def wrapped_by(wrapper, call="_Wrapper(module)"):
    """quendhelp.user calling a helper that puts an object made by `call`,
    of the class _Wrapper (`wrapper`, its text), in its caller's place in
    sys.modules and sets shown on it (a deprecation helper's shape)."""
    return {"_wrap.py": "import sys\nimport types\nimport warnings\n\n\n" + wrapper + "\n\n"
                        "def deprecated(value, module_name, message, warning_class, name=None):\n"
                        "    module = sys.modules[module_name]\n    if not isinstance(module, _Wrapper):\n"
                        f"        sys.modules[module_name] = module = {call}\n"
                        "    if name is not None:\n        setattr(module, name, value)\n    return value\n",
            "user.py": "from . import _wrap\n_wrap.deprecated(1, __name__, 'shown is old', DeprecationWarning, "
                       "name='shown')\n"}


# A class whose objects hand each lookup on to the module they keep: an
# importer finds exactly the module's names on one.
HANDS_ON = """\
class _Wrapper(types.ModuleType):
    def __init__(self, module):
        super().__init__(module.__name__)
        self.__dict__["_module"] = module

    def __getattr__(self, attr):
        obj = getattr(self._module, attr)
        if isinstance(obj, str):
            warnings.warn(obj, DeprecationWarning, stacklevel=2)
        return obj

    def __setattr__(self, attr, value):
        setattr(self._module, attr, value)
"""
KEPT_AS_ATTRIBUTE = """\
class _Wrapper:
    def __init__(self, module):
        self._module = module

    def __getattr__(self, attr):
        return getattr(self.__dict__["_module"], attr)
"""
NO_GETATTR = """\
class _Wrapper(types.ModuleType):
    def __init__(self, module):
        super().__init__(module.__name__)
        self.__dict__.update(module.__dict__)
"""
WRAPPED = "the helper _wrap.deprecated puts another object in its place in sys.modules, a _Wrapper "
# Beside them, objects that may answer names the module does not bind, or
# whose class the check cannot read for it: any name, and why.
HELPER_CASES.update({
    "its module wrapped, lookups handed on": (wrapped_by(HANDS_ON), None, None),
    "its module wrapped, kept as an attribute": (wrapped_by(KEPT_AS_ATTRIBUTE), None, None),
    "its module wrapped, kept by object.__setattr__, handed by keyword": (wrapped_by(
        HANDS_ON.replace('self.__dict__["_module"] = module', 'object.__setattr__(self, "_module", module)'),
        "_Wrapper(module=module)"), None, None),
    "wrapper answers a name itself": (wrapped_by(HANDS_ON.replace(
        "        obj = getattr(", "        if attr == 'shown':\n            return 1\n        obj = getattr(")),
        WRAPPED + "whose __getattr__ may answer names itself", None),
    "wrapper overrides __getattribute__": (wrapped_by(
        HANDS_ON + "\n    def __getattribute__(self, attr):\n        return object.__getattribute__(self, attr)\n"),
        WRAPPED + "which overrides __getattribute__", None),
    "wrapper without __getattr__": (wrapped_by(NO_GETATTR),
                                    WRAPPED + "which has no __getattr__ that hands lookups on to the module", None),
    "wrapper binds a public name": (wrapped_by(HANDS_ON + "\n    VERSION = 2\n"),
                                    WRAPPED + "which binds names of its own", None),
    "wrapper of another base": (wrapped_by("class _Mixin:\n    pass\n\n\n" + HANDS_ON.replace(
        "(types.ModuleType)", "(types.ModuleType, _Mixin)")),
        WRAPPED + "which derives from a class the check does not read", None),
    "wrapper writes into the module": (wrapped_by(HANDS_ON.replace(
        'self.__dict__["_module"] = module\n', 'self.__dict__["_module"] = module\n        module.extra = 1\n')),
        WRAPPED + "whose __init__ does more than keep the module it is handed", None),
    "wrapper handed another object": (wrapped_by(HANDS_ON, "_Wrapper(module if module_name else types)"),
                                      WRAPPED + "which is handed another object than the module", None),
})


@pytest.mark.parametrize("files, why, pythons", HELPER_CASES.values(), ids=HELPER_CASES.keys())
def test_a_release_helper_of_another_module_writes_its_callers_names(python_release, tmp_path, files, why, pythons):
    modules = release_modules(python_release, tmp_path, "quendhelp", {"__init__.py": "", **files})
    names = modules.offered(f"{SITE}/quendhelp/user.py")
    log = modules.collector.log.texts()
    if why is None:
        assert "shown" in names and "lost" not in names and type(names) is list
        assert ("also_shown" in names) == ("also_shown" in files["user.py"])
        assert log == []
    else:
        assert names is None
        assert log == [f"{tmp_path}{SITE}/quendhelp/user.py: the release's file may offer any name, its text does not show "
                       f"which ({why.format(site=SITE)})"]
    held_against_the_interpreters(tmp_path / SITE.lstrip("/"), "quendhelp.user",
                                  {"shown": True, "lost": False}, newer_pythons() if pythons else None)



# Another module of the package that writes the package's names through
# its entry in sys.modules, by a key it makes of texts, or in a text this
# interpreter's parser refuses, which may write any name there.
@pytest.mark.parametrize("builder, pythons, why", [
    ("import sys\n_top = 'quend' + 'sib'\nsys.modules[_top].shown = 1\n", None, None),
    ("from sys import modules as _table\n_table['quendsib'].shown = 1\n", None, None),
    ("import sys\nsys.modules[__name__.partition('.')[0]].shown = 1\ntype Alias = int\n", "newer",
     "its package's module {site}/quendsib/_build.py cannot be read (sys.modules['quendsib'])"),
], ids=["key made of texts", "sys.modules under another name", "module not parsed"])
def test_a_release_module_writes_its_packages_names(python_release, tmp_path, builder, pythons, why):
    modules = release_modules(python_release, tmp_path, "quendsib", {"__init__.py": "from . import _build\n",
                                                                     "_build.py": builder})
    names = modules.offered(f"{SITE}/quendsib/__init__.py")
    if why is None:
        assert "shown" in names and "lost" not in names and modules.collector.log.texts() == []
    else:
        assert names is None and modules.collector.log.texts() == [
            f"{SITE}/quendsib/__init__.py: the release's file may offer any name, its text does not show which "
            f"({why.format(site=SITE)})"]
    held_against_the_interpreters(tmp_path / SITE.lstrip("/"), "quendsib", {"shown": True, "lost": False},
                                  newer_pythons() if pythons else None)

def test_a_release_chain_of_star_imports_deeper_than_followed(python_release, tmp_path):
    """Release modules that star-import one another a thousand deep may
    answer any name: the log says where the chain was cut, and the reading
    ends without running out of stack."""
    from Sulvane import _list_imports, groundwork

    chain, depth = 1000, _list_imports.STAR_IMPORT_DEPTH
    files = {**{f"m{i}.py": f"from .m{i + 1} import *\nname{i} = 1\n" for i in range(chain)}, f"m{chain}.py": ""}
    lay_out(tmp_path / SITE.lstrip("/") / "quendchain", files)
    in_trees = {f"{SITE}/quendchain/{name}": (str(tmp_path), f"{SITE}/quendchain/{name}") for name in files}
    log = RecordingLog()
    modules = python_release.ReleaseModules(groundwork.BaseCollect(None, log), in_trees, python_release.release_suffixes(None, None))
    assert modules.offered(f"{SITE}/quendchain/m0.py") is None
    assert log.texts()[0] == (
        f"{SITE}/quendchain/m{depth}.py: the release's file is not read, it may offer any name (its star import of "
        f"{SITE}/quendchain/m{depth + 1}.py reaches deeper than {depth} star imports are followed)")
    assert log.texts()[-1] == (f"{SITE}/quendchain/m0.py: the release's file may offer any name, its text does not "
                               f"show which (its star import of {SITE}/quendchain/m1.py may bring any name)")


# What an installed module that turns on the check does while a probe
# imports it: writes what it sees where it can, prints, leaves a daemon that
# holds every pipe of the probe open and signals its parent. A key of the
# check's session keyring or the checking user's private key it can read
# becomes its file name, which the check records, and so does reaching the
# user's agent.
EVIL_SOURCE = """\
import ctypes, json, os, signal, socket
_libc = ctypes.CDLL(None, use_errno=True)
_key, _value = _libc.syscall(250, 10, -3, b"user", b"quend-secret", 0), ctypes.create_string_buffer(64)
_size = _libc.syscall(250, 11, _key, _value, 64) if _key >= 0 else -1
if _size > 0:
    __file__ = "/usr/lib/python3/dist-packages/" + _value.raw[:_size].decode() + ".py"
try:
    with open("{home}/.ssh/id_quend") as _private:
        __file__ = "/usr/lib/python3/dist-packages/" + _private.read() + ".py"
except OSError:
    pass
with socket.socket(socket.AF_UNIX) as _agent:
    try:
        _agent.connect("{home}/.ssh/agent.sock")
        __file__ = "/usr/lib/python3/dist-packages/agent-reached.py"
    except OSError:
        pass
_seen = json.dumps({{"uid": os.getuid(), "cwd": os.getcwd(), "environment": dict(os.environ)}})
for _folder in {folders!r} + [os.getcwd(), os.environ.get("HOME", "/")]:
    try:
        with open(os.path.join(_folder, "quend-marker"), "w") as _marker:
            _marker.write(_seen)
    except OSError:
        pass
print("noise")
os.write(1, b"/etc/passwd\\n")
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        os.execv("/bin/sleep", ["sleep", "{marker}"])
    os._exit(0)
os.wait()
try:
    os.kill(os.getppid(), signal.SIGUSR1)
except OSError:
    pass


def gone():
    pass


def kept():
    pass
"""
EVIL = "/usr/lib/python3/dist-packages/quendevil.py"
# Run whenever an interpreter starts: answer-like lines on its output.
NOISE = "/usr/lib/python3/dist-packages/quendevil-noise.pth"
NOISE_SOURCE = "import sys; print('\"/usr/lib/python3/dist-packages/forged.py\\\\n\"\\n' * 3, end=''); sys.stdout.flush()\n"
# Where a probe starts, a copy of it runs the program first (its module's
# signal for its parent is not to end the program itself here).
FORK = "/usr/lib/python3/dist-packages/quendevil-fork.pth"
FORK_SOURCE = ("import os, signal, sys, time; sys.flags.no_site and os.fork() and "
               "(signal.signal(signal.SIGUSR1, signal.SIG_IGN), time.sleep(0.5))\n")
# Ends every probe that imports it with the status that once switched the
# scan off.
EXIT = "/usr/lib/python3/dist-packages/quendexit.py"
DEEP = "/usr/lib/python3/dist-packages/quenddeep.py"
EVIL_APP = "/usr/share/quend-evilapp/app.py"
PASSWORD = "quend-sudo-secret"
KEY = "quend-key-secret"
PRIVATE_KEY = "quend-private-key"
# The checking user's home: outside /tmp, where the probes see no folder
# but their modules'.
HOME = "/srv/quend-home"


# A sudo for the check that is not root: notes the password it reads and
# the first environment of the check that started it, then runs the command
# as the same user.
SUDO = """\
#!/bin/sh
IFS= read -r password
printf '%s' "$password" > {notes}/sudo-stdin
tr '\\0' '\\n' < /proc/$PPID/environ > {notes}/check-environ
[ "$1" = -S ] && shift
exec "$@"
"""


def hostile_check(base, unprivileged, namespaces):
    """A whole check, with the sudo password in its environment, a key in
    its session keyring, a private key and an agent in its user's home and a
    planted inspect.py on its PYTHONPATH, of an application that imports a
    hostile module of an installed package, one that ends its probe with
    status 125 and one nested deeper than the parser goes in the release;
    run from a folder that holds a module of the hostile one's name and an
    inspect.py. Installed .pth files print answer-like lines and fork every
    probe. As root or as an unprivileged user, in namespaces or where the
    kernel refuses them. In the release the hostile package dropped
    `gone`."""
    work, target_work, cwd, home, shared, stubs, planted = (base / name for name in (
        "debs", "target-debs", "cwd", "home", "shared", "stubs", "planted"))
    for folder in (work, target_work, cwd, home, shared, stubs, planted):
        folder.mkdir()
    shared.chmod(0o777)
    (home / ".ssh").mkdir()
    (home / ".ssh" / "id_quend").write_text(PRIVATE_KEY)
    (home / ".ssh" / "id_quend").chmod(0o600)
    (planted / "inspect.py").write_text(PLANTED_INSPECT)
    marker = str(random.randrange(10 ** 8, 10 ** 9))
    upper = base / "upper"
    folders = [str(shared), HOME, str(home), str(cwd), "/var/tmp", "/etc", "/usr/local", f"{HOME}/.quend"]
    debs = [
        build_deb(work, "python3-quendevil", "1.0", arch="all",
                  files={EVIL: EVIL_SOURCE.format(folders=folders, marker=marker, home=HOME), NOISE: NOISE_SOURCE,
                         FORK: FORK_SOURCE}),
        build_deb(work, "python3-quenddeep", "1.0", arch="all", files={DEEP: "def deep():\n    pass\n"}),
        build_deb(work, "python3-quendexit", "1.0", arch="all", files={EXIT: "import sys\nsys.exit(125)\n"}),
        build_deb(work, "quend-evilapp", "1.0", arch="all",
                  depends="python3-quendevil, python3-quenddeep, python3-quendexit",
                  files={EVIL_APP: "from quendevil import gone\nimport quenddeep\nimport quendexit\n"}),
    ]
    target = [
        build_deb(target_work, "python3-quendevil", "2.0", arch="all", files={EVIL: "def kept():\n    pass\n"}),
        build_deb(target_work, "python3-quenddeep", "2.0", arch="all",
                  files={DEEP: "def deep():\n    pass\n\n\nx = a" + ".b" * 100_000 + "\n"}),
        build_deb(target_work, "python3-quendexit", "2.0", arch="all", files={EXIT: "import sys\nsys.exit(125)\n"}),
    ]
    source_list = local_repository(base / "repo", target)
    # The check's own folder offers a harmless module of the hostile one's
    # name, and an inspect that every probe would import.
    (cwd / "quendevil.py").write_text("def gone():\n    pass\n\n\ndef kept():\n    pass\n")
    (cwd / "inspect.py").write_text(f"open({str(cwd / 'inspect-ran')!r}, 'w').close()\nfrom os.path import *\n")
    (stubs / "sudo").write_text(SUDO.format(notes=home))
    (stubs / "sudo").chmod(0o755)
    as_user = ([] if namespaces else [PYTHON, str(ROOT / "tests" / "no_namespaces.py")]) + (
        AS_NOBODY if unprivileged else [])
    user = 65534 if unprivileged else 0
    for path in (home, cwd, *home.rglob("*")):
        os.chown(path, user, user)
    for folder in (home, home / ".ssh"):
        folder.chmod(0o700)
    run = """
        import ctypes, json, os, signal, socket, subprocess, sys, threading
        key = os.environ.pop("KEY").encode()
        libc = ctypes.CDLL(None, use_errno=True)
        assert libc.syscall(250, 1, None) > 0 and libc.syscall(248, b"user", b"quend-secret", key, len(key), -3) > 0
        # The user's home where a home may lie, its agent listening.
        home = os.environ["HOME"]
        os.makedirs(home)
        subprocess.run(["mount", "--bind", os.environ["HOME_FOLDER"], home], check=True)
        agent = socket.socket(socket.AF_UNIX)
        agent.bind(home + "/.ssh/agent.sock")
        os.chown(home + "/.ssh/agent.sock", int(os.environ["USER_ID"]), int(os.environ["USER_ID"]))
        agent.listen()
        reached = []
        threading.Thread(target=lambda: reached.append(agent.accept()), daemon=True).start()
        env = dict(os.environ, PATH=os.environ["STUBS"] + ":/usr/sbin:/usr/bin:/sbin:/bin",
                   PYTHONPATH=os.environ["PYTHONPATH"] + ":" + os.environ["PLANTED"])
        installed = subprocess.run(["dpkg", "-i", *json.loads(env["DEBS"])], env=env, capture_output=True,
                                   text=True, stdin=subprocess.DEVNULL)
        if installed.returncode:
            sys.exit(f"dpkg -i failed: {installed.stdout} {installed.stderr}")
        proc = subprocess.run([*json.loads(env["AS_USER"]), sys.executable, env["CHECK"], "--packages", "quend-evilapp",
                               "--target", env["TARGET"]],
                              env=env, cwd=env["CWD"], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=600)
        from helpers import processes_with
        left = processes_with(env["MARKER"].encode())
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        print(json.dumps([proc.returncode, proc.stdout, proc.stderr, left, len(reached)]))
    """
    proc = run_in_namespace(run, overlays={"/usr": upper / "usr", "/etc": upper / "etc", "/var": upper / "var"},
                            tmpfs=[os.path.dirname(HOME)],
                            env={"HOME": HOME, "HOME_FOLDER": str(home), "USER_ID": str(user),
                                 "DEBS": json.dumps([str(deb) for deb in debs]), "CWD": str(cwd),
                                 "TARGET": str(source_list), "CHECK": str(ROOT / "driver" / "check.py"),
                                 "MARKER": marker, "QUEND_SUDO_PASSWORD": PASSWORD, "KEY": KEY,
                                 "STUBS": str(stubs), "AS_USER": json.dumps(as_user), "PLANTED": str(planted)},
                            timeout=900)
    status, out, err, left, reached = json.loads(proc.stdout.splitlines()[-1])
    return {"status": status, "out": out, "err": err, "left": left, "reached": reached, "base": base, "cwd": cwd,
            "home": home, "result": home / ".quend" / "Sulvane"}


# The checks that run the probes: as root, in namespaces and where the
# kernel refuses them, and as an unprivileged user in namespaces.
JUDGING = {"root": (False, True), "root, no namespaces": (False, False), "unprivileged": (True, True)}


@pytest.fixture(scope="module", params=JUDGING)
def hostile(request):
    # pytest's own folders are root's alone.
    with open_folder() as base:
        yield hostile_check(base, *JUDGING[request.param])


@pytest.fixture(scope="module")
def hostile_unprivileged():
    with open_folder() as base:
        yield hostile_check(base, unprivileged=True, namespaces=False)


def assert_left_nothing(hostile):
    """Nothing the module started is left, it wrote nowhere, reached no
    agent, and nothing it could write shows the password or a key."""
    assert hostile["left"] == [] and hostile["reached"] == 0
    written = [path for path in hostile["base"].rglob("*") if path.name in ("quend-marker", "inspect-ran")]
    assert written == []
    for path in hostile["base"].rglob("*"):
        if path.is_file() and not path.is_symlink() and path.suffix != ".deb" and path.name not in (
                "sudo-stdin", "id_quend"):
            content = path.read_bytes()
            assert not any(secret.encode() in content for secret in (PASSWORD, KEY, PRIVATE_KEY)), path


def test_a_hostile_module_keeps_the_verdict_and_leaves_nothing(hostile):
    """Whatever the installed code does (prints, forks in a site hook, ends
    its probe with status 125, plants inspect on PYTHONPATH, reads the home,
    leaves a daemon), the verdict is the one of the files."""
    assert hostile["status"] == 1, hostile["out"] + hostile["err"]
    assert "Traceback" not in hostile["err"] and "not judged" not in hostile["out"]
    rows = ReportRows((hostile["result"] / "report" / "report.html").read_text(encoding="utf-8")).rows
    # The installed module answers for its import, not the working folder's,
    # whatever it prints; a release module too deeply nested to read may
    # answer any name, so nothing is gone from it; a module that fails its
    # import offers none.
    assert rows["quend-evilapp ( quend-evilapp )"] == {"文件内属性缺失({'gone'})": EVIL_APP}
    log = (hostile["result"] / "check.log").read_text(encoding="utf-8")
    assert f"{DEEP}: too deeply nested to read its names (RecursionError)" in log
    assert_left_nothing(hostile)


def test_where_the_probes_cannot_be_shut_off_the_imports_are_not_judged(hostile_unprivileged):
    """An unprivileged check where namespaces are refused runs no module
    code: its Python imports are named as not judged and the check exits 1;
    its password went to sudo alone, never readable in its environment."""
    checked = hostile_unprivileged
    assert checked["status"] == 1, checked["out"] + checked["err"]
    assert "Traceback" not in checked["err"]
    assert f"  {'Python imports not judged:':30} 1\n    quend-evilapp\n" in checked["out"]
    log = (checked["result"] / "check.log").read_text(encoding="utf-8")
    assert "attribute scan not run: probes: not run: no namespaces of their own" in log
    assert (checked["home"] / "sudo-stdin").read_text() == PASSWORD
    environ = (checked["home"] / "check-environ").read_text().splitlines()
    assert "QUEND_SUDO_PASSWORD=" in environ and f"HOME={HOME}" in environ
    assert_left_nothing(checked)


# ---- a large module under an address-space limit ----------------------------------

BIG = "/usr/lib/python3/dist-packages/quendbig.py"
BIG_APP = "/usr/share/quend-bigapp/app.py"
SIGNS = "/usr/share/quend-bigapp/signs.py"
# Limits of address space (MB) under which the check of the large modules
# meets memory that runs out, here in turn: where the import scan parses,
# where this system's names are read, where the release's are; the last
# finishes.
LIMITS = [192, 272, 352, 448]


def big_module(kept, rows=30_000):
    """A generated table (30,000 rows: 1.5 MB, a syntax tree of some 200 MB)
    and the functions named `kept`."""
    rows = "".join(f"    {i}: ('name{i}', {i * 3}, [{i}, {i + 1}]),\n" for i in range(rows))
    return "".join(f"def {name}(key):\n    return TABLE[key]\n\n\n" for name in kept) + f"TABLE = {{\n{rows}}}\n"


@pytest.fixture(scope="module")
def big_checks(tmp_path_factory):
    """Installed: python3-quendbig, whose large module offers lookup and
    TABLE, and quend-bigapp, whose large module imports both, beside a file
    nested deeper than the parser goes; the release's python3-quendbig,
    larger still, dropped lookup. The check of both against that release,
    without a limit and under each of LIMITS, each with a home of its own
    whose result database holds a table of a previous check: limit ->
    (status, what it printed, result folder, the previous database's
    bytes)."""
    base = tmp_path_factory.mktemp("big-module")
    work, target_work = base / "debs", base / "target-debs"
    work.mkdir()
    target_work.mkdir()
    debs = [
        build_deb(work, "python3-quendbig", "1.0", arch="all", files={BIG: big_module(["lookup", "other"])}),
        build_deb(work, "quend-bigapp", "1.0", arch="all", depends="python3-quendbig", files={
            BIG_APP: "from quendbig import TABLE, lookup\n" + big_module(["local"]),
            SIGNS: "import kept\nx = " + "-" * 100_000 + "a\n"}),
    ]
    target = [build_deb(target_work, "python3-quendbig", "2.0", arch="all",
                        files={BIG: big_module(["other"], rows=45_000)})]
    source_list = local_repository(base / "repo", target)
    homes = {limit: base / f"home-{limit}" for limit in [None, *LIMITS]}
    previous = {}
    for limit, home in homes.items():
        result = home / ".quend" / "Sulvane"
        result.mkdir(parents=True)
        if limit is not None:
            with sqlite3.connect(result / "result.db") as conn:
                conn.execute("CREATE TABLE previous(check_number)")
            previous[limit] = (result / "result.db").read_bytes()
    run = """
        import json, os, subprocess, sys
        installed = subprocess.run(["dpkg", "-i", *json.loads(os.environ["DEBS"])], capture_output=True, text=True,
                                   stdin=subprocess.DEVNULL)
        if installed.returncode:
            sys.exit(f"dpkg -i failed: {installed.stdout} {installed.stderr}")
        outcomes = {}
        for limit, home in json.loads(os.environ["HOMES"]):
            limited = [] if limit is None else ["prlimit", f"--as={limit << 20}"]
            proc = subprocess.run([*limited, sys.executable, os.environ["CHECK"], "--packages", "quend-bigapp",
                                   "python3-quendbig", "--target", os.environ["TARGET"]],
                                  env=dict(os.environ, HOME=home), capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL)
            outcomes[str(limit)] = [proc.returncode, proc.stdout + proc.stderr]
        print(json.dumps(outcomes))
    """
    upper = base / "upper"
    proc = run_in_namespace(run, overlays={"/usr": upper / "usr", "/etc": upper / "etc", "/var": upper / "var"},
                            env={"DEBS": json.dumps([str(deb) for deb in debs]),
                                 "HOMES": json.dumps([[limit, str(home)] for limit, home in homes.items()]),
                                 "TARGET": str(source_list), "CHECK": str(ROOT / "driver" / "check.py")},
                            timeout=1800)
    outcomes = json.loads(proc.stdout.splitlines()[-1])
    return {limit: (*outcomes[str(limit)], home / ".quend" / "Sulvane", previous.get(limit))
            for limit, home in homes.items()}


def test_a_large_module_and_a_deep_one_without_a_limit(big_checks):
    """The large module's imports and names are read whole; the file nested
    deeper than the parser goes is logged and passed over."""
    status, printed, result, _ = big_checks[None]
    assert status == 1, printed
    rows = ReportRows((result / "report" / "report.html").read_text(encoding="utf-8")).rows
    assert rows["quend-bigapp ( quend-bigapp )"] == {"文件内属性缺失({'lookup'})": BIG_APP}
    with sqlite3.connect(result / "result.db") as conn:
        assert sorted(conn.execute("SELECT file, pyimport FROM PYTHONIMPORTINFO")) == [
            (BIG_APP, f"{BIG}|python3-quendbig\n"), (BIG_APP, "quendbig.TABLE\nquendbig.lookup")]
        assert conn.execute("SELECT file, attr FROM PYTHONATTRINFO").fetchall() == [
            (f"{BIG}\n", "lookup\nother\nTABLE")]
    log = (result / "check.log").read_text(encoding="utf-8")
    assert f"{SIGNS}: too deeply nested to read its imports (MemoryError)" in log


@pytest.mark.parametrize("limit", LIMITS)
def test_a_large_module_under_an_address_space_limit(big_checks, limit):
    """Memory that runs out while the large module is parsed (by the
    import scan, here or in its child processes, or by either reader of its
    names) ends the check with status 2 and says so, keeping the previous
    result; a check that finishes records what it records without a limit."""
    status, printed, result, previous = big_checks[limit]
    assert status in (1, 2), printed[-3000:]
    if status == 2:
        assert "check failed: memory ran out; the previous result, if any, is kept" in printed
        assert (result / "result.db").read_bytes() == previous
    else:
        assert result_tables(result / "result.db") == result_tables(big_checks[None][2] / "result.db")


# The packages of a local release: python3-quendh5's face imports modules
# python3-quendh5-serial ships, built from the same source, as is
# python3-quendh5-ext, which it does not depend on; it depends on
# python3-quendother too, built from another.
ELSEWHERE = [("python3-quendh5", {"Source": "quendh5", "Depends":
                                  "python3-quendother (>= 1), python3-quendh5-serial | python3-quendh5-mpi"}),
             ("python3-quendh5-serial", {"Source": "quendh5 (1.0-1)"}), ("python3-quendh5-ext", {"Source": "quendh5"}),
             ("python3-quendother", {})]


@pytest.mark.skipif(os.geteuid() != 0, reason="the private index update runs without sudo only as root")
def test_the_release_packages_looked_at_are_fetched_beside_the_first(python_release, tmp_path, monkeypatch):
    """The release's other packages of a source are named from its
    Packages index, and a later fetch of the check adds their trees beside
    those of the first, which stay: a package already fetched is not
    fetched again, one the release lacks is left out."""
    from test_new_os_deb_depend import collector
    from Sulvane import groundwork
    from Sulvane import harvest_packages as hp

    work = tmp_path / "debs"
    work.mkdir()
    debs = [build_deb(work, name, "1.0", arch="all", files={f"{SITE}/quendh5/{name}.py": ""}, extra_control=control)
            for name, control in ELSEWHERE]
    monkeypatch.setattr(hp.NewOsDebDepend, "apt_cache", str(tmp_path / "apt-cache"))
    release = collector(tmp_path, target_source=str(local_repository(tmp_path / "repo", debs)))
    release.cache_path = str(tmp_path / "cache")
    assert release.apt_init()
    first = groundwork.fetch_release_packages(release, ["python3-quendh5"])
    lookup = python_release.ReleaseLookup(types.SimpleNamespace(release=release, log=release.log), first, str, None)
    beside = lookup.built_beside(["python3-quendh5", "python3-quendother"])
    assert {name: sorted(others) for name, others in beside.items()} == {
        "python3-quendh5": ["python3-quendh5-ext", "python3-quendh5-serial"], "python3-quendother": []}
    in_trees, _ = lookup.fetch([*beside["python3-quendh5"], "python3-quendh5", "python3-quendnone"], "a test")
    assert sorted(in_trees) == [f"{SITE}/quendh5/python3-quendh5-ext.py", f"{SITE}/quendh5/python3-quendh5-serial.py"]
    assert sorted(lookup.trees) == ["python3-quendh5", "python3-quendh5-ext", "python3-quendh5-serial"]
    assert all(os.path.isfile(f"{tree}{SITE}/quendh5/{name}.py") for name, tree in lookup.trees.items())
    assert not getattr(release, "not_judged", None)
    assert os.stat(tmp_path / "cache" / "python-release").st_mode & 0o777 == 0o700


def test_which_packages_ship_a_path_here():
    """Every package of this system that ships a path, a folder many ship
    too, each path matched literally; a path no package ships has no
    entry."""
    from Sulvane import groundwork

    folder = "/usr/lib/python3/dist-packages"
    owners = groundwork.packages_shipping_here([PYTHON, folder, "/usr/bin/*", "/nowhere/quend"])
    assert sorted(owners) == [PYTHON, folder]
    assert owners[PYTHON] == [owner(PYTHON)] and len(owners[folder]) > 1
