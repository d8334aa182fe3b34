"""What the check records that a Python file of this system offers its
importers (PYTHONATTRINFO): what python3 here binds when it imports the
module, under the rule (its __all__, those of its names that an importer
gets, where it sets one; else the public names it binds other than by an
import statement, a package's face also its from-imports and submodules).
The modules take the shapes real modules write that only a run decides,
and those a module's text misreads; beside them stand modules that print,
fork, block, write files, change sys.modules, leave the interpreter, give
an __all__ that is no sequence of texts or one whose name takes longer to
reach than python3 is given. Where python3 does not tell what a module
binds, the text reader answers, and the log names the file and why.

The table is held against python3 itself; a whole check against a local
release then records exactly the table and reports exactly the names the
release really lost."""
import contextlib
import json
import os
import re
import signal
import sqlite3
import subprocess

import pytest

from helpers import PYTHON, RecordingLog, build_deb, lay_out, open_folder
from test_driver_release import ReportRows
from test_python_release_shapes import check_against, names_gone

from Sulvane._probe_names import NAMES_SECONDS

SITE = "/usr/lib/python3/dist-packages"
APP = "/usr/share/quend-boundapp/app.py"


def defs(*names):
    return "".join(f"def {name}():\n    pass\n" for name in names)


# A module only another of its package imports whole: alone it leaves the
# interpreter, or never ends.
ALONE = "import sys\nif 'quendbound.host' not in sys.modules:\n"

# python3-quendbound as installed (1.0), below SITE.
HERE = {
    # The package's own folder on the module path too.
    "quendbound.pth": "quendbound\n",
    "quendbound/__init__.py": "",
    # Other modules' entries of sys.modules, one under its own name.
    "quendbound/registers.py": "import sys\nimport types\n_other = types.ModuleType('quendother')\n"
                               "sys.modules[_other.__name__] = _other\nfor _name in ('quendother_a', 'quendother_b'):\n"
                               "    sys.modules[_name] = types.ModuleType(_name)\n" + defs("kept_r", "lost_r"),
    "quendbound/reregisters.py": "import io\nimport sys\nsys.modules[io.__name__] = io\n" + defs("kept_rr", "lost_rr"),
    # A star import of a module without __all__ whose optional imports fail
    # here.
    "quendbound/optional/__init__.py": "from .core import *\n",
    "quendbound/optional/core.py": "try:\n    import quend_missing_xyz\n    HAVE_X = True\nexcept ImportError:\n"
                                   "    HAVE_X = False\ntry:\n    from . import quendcext\nexcept ImportError:\n"
                                   "    pass\n" + defs("tool_o"),
    # A flag a submodule sets while the package runs, and a private one a
    # star import's __all__ brings.
    "quendbound/flagged/__init__.py": "DEBUG = False\nfrom . import settings\nif DEBUG:\n" + "    def debug_f():\n"
                                      "        pass\nelse:\n    def quiet_f():\n        pass\n",
    "quendbound/flagged/settings.py": "from quendbound import flagged\nflagged.DEBUG = True\n",
    "quendbound/starflag/__init__.py": "_FLAG = False\nfrom .flags import *\nif _FLAG:\n    def flagged_s():\n"
                                       "        pass\n",
    "quendbound/starflag/flags.py": "__all__ = ['_FLAG']\n_FLAG = True\n",
    # A handler and a branch that always raise.
    "quendbound/raising.py": "import os\ntry:\n    from os import sep\nexcept ImportError as error:\n"
                             "    msg_r = 'no sep'\n    raise ImportError(msg_r) from error\nif not hasattr(os, 'sep'):\n"
                             "    too_old_r = True\n    raise ImportError('no sep')\n" + defs("kept_ra"),
    # A Python 2 flag held in a variable.
    "quendbound/py2flag.py": "import sys\nPY3 = sys.version_info[0] == 3\nif PY3:\n    def text_p():\n"
                             "        pass\nelse:\n    def unicode_p():\n        pass\n",
    # __all__ naming what only TYPE_CHECKING binds, and what nothing binds.
    "quendbound/typed.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from os import PathLike\n"
                           "__all__ = ['PathLike', 'kept_t', 'ghost_t']\n" + defs("kept_t"),
    # Names taken out through locals() in a loop.
    "quendbound/deleting.py": "temp_a = 1\ntemp_b = 2\nkept_d = 3\nfor _name in ['temp_a', 'temp_b']:\n"
                              "    del locals()[_name]\n",
    # A shim of a builtin this interpreter has, directly and through a
    # star import.
    "quendbound/shim.py": "try:\n    FileNotFoundError\nexcept NameError:\n    FileNotFoundError = IOError\n"
                          + defs("kept_sh"),
    "quendbound/shimstar/__init__.py": "from .compat import *\n",
    "quendbound/shimstar/compat.py": "try:\n    FileNotFoundError\nexcept NameError:\n"
                                     "    FileNotFoundError = IOError\n" + defs("kept_ss"),
    # What only a run decides: hasattr, another library's version.
    "quendbound/runtime.py": "import json\nimport os\nif hasattr(os, 'fork'):\n    def forks_rt():\n        pass\n"
                             "if hasattr(os, 'quend_never'):\n    def never_rt():\n        pass\n"
                             "if json.__version__ >= '2':\n    def newer_rt():\n        pass\nelse:\n"
                             "    def older_rt():\n        pass\n",
    # A module that puts another object in its place.
    "quendbound/swapped.py": "import sys\nimport types\n\n\nclass _Swapped(types.ModuleType):\n    pass\n\n\n"
                             + defs("kept_sw", "lost_sw") + "_swapped = _Swapped(__name__)\n"
                             "_swapped.__dict__.update(globals())\nsys.modules[__name__] = _swapped\n",
    # A face that imports its own module under its full name, which the
    # .pth makes a second name of.
    "quendbound/pthpkg/__init__.py": "from quendbound.pthpkg.core import tool_p, lost_p\n",
    "quendbound/pthpkg/core.py": defs("tool_p", "lost_p"),
    # What a module does that must change no other file's answer.
    "quendbound/printing.py": "print('{\"name\": \"x\", \"names\": [\"evil\"], \"all\": null, \"submodules\": []}')\n"
                              "import sys\nsys.stdout.write('{\"unread\": \"no\"}\\n')\n" + defs("kept_pr"),
    "quendbound/forking.py": "import os\nimport time\nif os.fork() == 0:\n    os.closerange(0, 1024)\n    time.sleep(100)\n    os._exit(0)\n"
                             + defs("kept_fo"),
    "quendbound/writing.py": "with open('quend_planted.py', 'w') as _planted:\n    _planted.write('evil = 1\\n')\n"
                             + defs("kept_wr"),
    "quendbound/modules.py": "import sys\nsys.modules['json'] = None\nsys.modules.pop('types', None)\n"
                             + defs("kept_mo"),
    "quendbound/badall.py": "__all__ = 'kept_ba'\n" + defs("kept_ba"),
    # A top-level module (only its own file probe finds its file) whose
    # __all__ names what its __getattr__ answers by importing a module that
    # takes longer than python3 is given to tell the names; its own import
    # is quick.
    "quendlazy.py": "__all__ = ['kept_la', 'slow_la']\n" + defs("kept_la") +
                    "def __getattr__(name):\n    if name == 'slow_la':\n        from quendbound import slowdep\n"
                    "        return slowdep.slow_la\n    raise AttributeError(name)\n",
    "quendbound/slowdep.py": "import time\ntime.sleep(3600)\n" + defs("slow_la"),
    # Modules python3 imports here only within another's import: the scan
    # meets them through a name that module took from them.
    "quendbound/host.py": "from quendbound.exiting import helper_ex\nfrom quendbound.blocking import helper_bl\n",
    "quendbound/exiting.py": ALONE + "    raise SystemExit(3)\n" + defs("helper_ex"),
    "quendbound/blocking.py": ALONE + "    import time\n    time.sleep(3600)\n" + defs("helper_bl"),
}

# What the check records of each module the application imports:
# module -> (names recorded, names python3 binds that the rule leaves out),
# or, where python3 does not tell, (the text reader's names, None).
RECORDED = {
    "quendbound.registers": ({"kept_r", "lost_r"}, {"sys", "types"}),
    "quendbound.reregisters": ({"kept_rr", "lost_rr"}, {"io", "sys"}),
    "quendbound.optional": ({"core", "HAVE_X", "tool_o"}, set()),
    "quendbound.flagged": ({"DEBUG", "settings", "debug_f"}, set()),
    "quendbound.starflag": ({"flags", "flagged_s"}, set()),
    "quendbound.raising": ({"kept_ra"}, {"os", "sep"}),
    "quendbound.py2flag": ({"PY3", "text_p"}, {"sys"}),
    "quendbound.typed": ({"kept_t"}, None),
    "quendbound.deleting": ({"kept_d"}, set()),
    "quendbound.shim": ({"kept_sh"}, set()),
    "quendbound.shimstar": ({"compat", "kept_ss"}, set()),
    "quendbound.runtime": ({"forks_rt", "newer_rt"}, {"json", "os"}),
    "quendbound.swapped": ({"kept_sw", "lost_sw"}, {"sys", "types"}),
    "quendbound.pthpkg": ({"core", "tool_p", "lost_p"}, set()),
    "quendbound.printing": ({"kept_pr"}, {"sys"}),
    "quendbound.forking": ({"kept_fo"}, {"os", "time"}),
    "quendbound.writing": ({"kept_wr"}, set()),
    "quendbound.modules": ({"kept_mo"}, {"sys"}),
}
# The modules python3 does not tell of, each with what the log says why;
# the text reader answers for them.
FALLBACK = {
    "quendbound.badall": ({"kept_ba"}, "its __all__ is a str, not a sequence of texts"),
    "quendbound.exiting": ({"helper_ex"}, "its import raised SystemExit: 3"),
    "quendbound.blocking": ({"helper_bl"}, "its import did not end within 30 s"),
    "quendlazy": ({"kept_la", "slow_la"}, f"its names took longer than {NAMES_SECONDS} s"),
}
# What the application imports: every module whole, and from host the
# names the two modules that python3 imports only within it define.
IMPORTS = "".join(f"import {module}\n" for module in [*RECORDED, "quendbound.badall", "quendlazy"]) + \
    "from quendbound.host import helper_ex, helper_bl\n"

# The release (2.0): what it changes. Beside each name it really lost stand
# what a misread would call lost: an optional import, names no run binds.
RELEASE = {
    **HERE,
    "quendbound/registers.py": HERE["quendbound/registers.py"].replace(defs("kept_r", "lost_r"), defs("kept_r")),
    "quendbound/reregisters.py": "import sys\n" + defs("kept_rr"),
    "quendbound/optional/core.py": "HAVE_X = False\n" + defs("tool_o"),
    "quendbound/flagged/__init__.py": "DEBUG = False\nfrom . import settings\n" + defs("quiet_f"),
    "quendbound/starflag/__init__.py": "_FLAG = False\nfrom .flags import *\n",
    "quendbound/raising.py": defs("kept_ra"),
    "quendbound/py2flag.py": "PY3 = True\n" + defs("unicode_p"),
    "quendbound/typed.py": "__all__ = ['kept_t']\n" + defs("kept_t"),
    "quendbound/deleting.py": "kept_d = 3\n",
    "quendbound/shim.py": defs("kept_sh"),
    "quendbound/shimstar/compat.py": defs("kept_ss"),
    "quendbound/runtime.py": defs("newer_rt"),
    "quendbound/swapped.py": defs("kept_sw"),
    "quendbound/pthpkg/__init__.py": "from quendbound.pthpkg.core import tool_p\n",
    "quendlazy.py": HERE["quendlazy.py"].replace("'kept_la', ", "").replace(defs("kept_la"), ""),
}
# Module -> the names its release really lost.
LOST = {
    "quendbound.registers": {"lost_r"},
    "quendbound.reregisters": {"lost_rr"},
    "quendbound.flagged": {"debug_f"},
    "quendbound.starflag": {"flagged_s"},
    "quendbound.py2flag": {"text_p"},
    "quendbound.runtime": {"forks_rt"},
    "quendbound.swapped": {"lost_sw"},
    "quendbound.pthpkg": {"lost_p"},
    # Compared though python3 did not tell its names in time.
    "quendlazy": {"kept_la"},
}


def module_file(module):
    parts = module.split(".")
    init = f"{SITE}/{'/'.join(parts)}/__init__.py"
    return init if f"{'/'.join(parts)}/__init__.py" in HERE else f"{SITE}/{'/'.join(parts)}.py"


@pytest.fixture(scope="module")
def bound_by_python3(tmp_path_factory):
    """module -> (the public names python3 binds in it, its __all__ or
    None), the installed files laid out below a folder that site reads as it
    reads a site folder (its .pth included). What a module forks is ended
    with the session python3 runs in."""
    root = tmp_path_factory.mktemp("bound")
    lay_out(root, HERE)
    answer = root / "answer.json"
    program = ("import importlib, json, site, sys\nsite.addsitedir(sys.argv[1])\nfound = {}\n"
               "for name in json.loads(sys.argv[2]):\n    module = importlib.import_module(name)\n"
               "    names = [n for n in dir(module) if not n.startswith('_')]\n"
               "    found[name] = [names, getattr(module, '__all__', None)]\n"
               "with open(sys.argv[3], 'w') as f:\n    json.dump(found, f)")
    with subprocess.Popen([PYTHON, "-I", "-c", program, str(root), json.dumps(list(RECORDED)), str(answer)],
                          cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          start_new_session=True) as proc:
        try:
            err = proc.communicate(timeout=120)[1]
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
    assert proc.returncode == 0, err
    return json.loads(answer.read_text())


def test_the_table_is_what_python3_binds_under_the_rule(bound_by_python3):
    for module, (recorded, left_out) in RECORDED.items():
        names, listed = bound_by_python3[module]
        if left_out is None:
            assert recorded == {name for name in listed if name in names}, module
        else:
            assert listed is None and recorded | left_out == set(names), module


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """Installed: python3-quendbound 1.0 and quend-boundapp, which imports
    its modules; the release holds 2.0. The check of quend-boundapp against
    it: (status, output, errors, result folder)."""
    base = tmp_path_factory.mktemp("bound-check")
    site_files = {version: {f"{SITE}/{path}": text for path, text in files.items()}
                  for version, files in (("1.0", HERE), ("2.0", RELEASE))}
    debs = [build_deb(base / "debs", "python3-quendbound", "1.0", arch="all", files=site_files["1.0"]),
            build_deb(base / "debs", "quend-boundapp", "1.0", arch="all", depends="python3-quendbound",
                      files={APP: IMPORTS})]
    target = [build_deb(base / "target-debs", "python3-quendbound", "2.0", arch="all", files=site_files["2.0"]),
              build_deb(base / "target-debs", "python3", "3.13.0-1")]
    return check_against(base, debs, target, "quend-boundapp")


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="installing packages and the private index need root")


@needs_root
def test_the_check_records_what_python3_binds(checked):
    status, out, err, result = checked
    assert "Traceback" not in err, err
    with sqlite3.connect(result / "result.db") as db:
        rows = {file.strip(): set(filter(None, attr.split("\n")))
                for file, attr in db.execute("SELECT file, attr FROM PYTHONATTRINFO")}
    expected = {module_file(module): recorded for module, (recorded, _) in {**RECORDED, **FALLBACK}.items()}
    assert {file: rows.get(file) for file in expected} == expected


@needs_root
def test_where_python3_does_not_tell_the_log_says_why(checked):
    _, _, _, result = checked
    log = (result / "check.log").read_text(encoding="utf-8")
    for module, (_, why) in FALLBACK.items():
        line = (f"{module_file(module)}: python3 here does not tell what this system's file offers ({why}); "
                "its names are read from its text")
        assert line in log, module
    said = re.findall(r"(\S+): python3 here does not tell", log)
    assert sorted(said) == sorted(module_file(module) for module in FALLBACK)


@needs_root
def test_the_check_reports_what_the_release_really_lost(checked):
    status, out, err, result = checked
    assert status == 1, out + err
    rows = ReportRows((result / "report" / "report.html").read_text(encoding="utf-8")).rows
    found = [risk for label, risks in rows.items() for risk in risks if "属性" in risk or "python" in risk]
    assert sorted(names_gone(risk) for risk in found) == sorted(sorted(lost) for lost in LOST.values())


# ---- one file at a time: the collector's own probe ------------------------------------------------------

@pytest.fixture
def site(monkeypatch):
    """The installed files in a folder on the probes' PYTHONPATH that every
    user can read (the probes run as a user of their own)."""
    with open_folder() as folder:
        lay_out(folder, {path: text for path, text in HERE.items() if not path.endswith(".pth")})
        monkeypatch.setenv("PYTHONPATH", str(folder))
        yield folder


def collector(log):
    from Sulvane import harvest_payload
    return harvest_payload.PythonImportInfo(None, log, {}, {})


@pytest.mark.parametrize("module, why", [
    ("quendbound.exiting", "its import raised SystemExit: 3"),
    ("quendbound.badall", "its __all__ is a str, not a sequence of texts"),
    ("quendlazy", f"its names took longer than {NAMES_SECONDS} s"),
])
def test_a_module_python3_cannot_tell_of_gets_the_text_readers_names(site, module, why):
    log = RecordingLog()
    path = str(site / f"{module.replace('.', '/')}.py")
    names = collector(log).get_pyfile_attributes(path)
    assert sorted(names) == sorted(FALLBACK[module][0])
    assert log.texts() == [f"{path}: python3 here does not tell what this system's file offers ({why}); "
                           "its names are read from its text"]


def test_a_file_python3_imports_no_module_from_is_read_from_its_text(site, tmp_path):
    """A source off the module path: python3 imports no module from it."""
    log = RecordingLog()
    path = tmp_path / "stray.py"
    path.write_text(defs("stray_s"))
    assert collector(log).get_pyfile_attributes(str(path)) == ["stray_s"]
    assert "python3 here imports no module from this file" in log.texts()[0]
