"""A whole check against a local release of a package whose modules get
names written into them from outside while they are imported: by a
submodule the face imports, by the face into its submodule, by a module of
another package, by another package's helper through its caller's frame,
and by plug-ins a subpackage loads that the face star-imports. Beside them
stand a module that star-imports and from-imports the same module, one
whose __all__ lists what it imports, and each module's own names, one of
which the release lost.

python3 here records the written names, which no reading of the module's
own text shows: they are never reported lost on a guess, and the log says
they are not judged. What the release's text shows lost is reported."""
import os
import re

import pytest

from helpers import PYTHON, build_deb, lay_out
from test_python_release_shapes import RELEASE_PYTHON, bound, check_against, python_findings_gone

SITE = "/usr/lib/python3/dist-packages"
APP = "/usr/share/quend-outapp/app.py"


JSON_NAMES = ["dump", "dumps", "load", "loads", "JSONDecoder", "JSONDecodeError", "JSONEncoder"]


def defs(*names):
    return "".join(f"def {name}():\n    pass\n" for name in names)


# python3-quendout as installed (1.0) and in the release (2.0).
HERE = {
    "quendout/__init__.py": "from . import sub\n" + defs("own_a", "gone_a"),
    "quendout/sub.py": "import quendout\nquendout.extra_a = 1\nsetattr(quendout, 'extra_b', 2)\n",
    "quendout/facew/__init__.py": "from . import core\ncore.extra_c = 1\n",
    "quendout/facew/core.py": defs("own_c", "gone_c"),
    "quendout/patched.py": "import quendpatch\n" + defs("own_p", "gone_p"),
    "quendout/framed.py": "from quendhelp import register\nregister('extra_d')\n" + defs("own_d", "gone_d"),
    "quendout/withplugs/__init__.py": "from .plugs import *\n" + defs("own_w", "gone_w"),
    "quendout/withplugs/plugs/__init__.py": "import importlib\nfor _name in ('alpha',):\n"
                                            "    importlib.import_module('.' + _name, __name__)\n",
    "quendout/withplugs/plugs/alpha.py": defs("run_alpha"),
    "quendout/starfrom.py": "from .consts import *\nfrom .consts import CODE\n",
    "quendout/consts.py": "CODE = 1\nOTHER = 2\n",
    "quendout/listed.py": "from .consts import OTHER\nfrom json import *\n__all__ = ['OTHER', 'own_l']\n" + defs("own_l"),
    "quendout/futured.py": "from __future__ import annotations\nfrom json import *\n" + defs("own_f"),
}
RELEASE = {
    **HERE,
    # The submodule no longer writes one of the two names.
    "quendout/__init__.py": "from . import sub\n" + defs("own_a"),
    "quendout/sub.py": "import quendout\nquendout.extra_a = 1\n",
    "quendout/facew/core.py": defs("own_c"),
    "quendout/patched.py": "import quendpatch\n" + defs("own_p"),
    "quendout/framed.py": "from quendhelp import register\nregister('extra_d')\n" + defs("own_d"),
    "quendout/withplugs/__init__.py": "from .plugs import *\n" + defs("own_w"),
    "quendout/starfrom.py": "from .consts import *\n",
    "quendout/consts.py": "OTHER = 2\n",
    "quendout/listed.py": "__all__ = ['own_l']\n" + defs("own_l"),
    "quendout/futured.py": "from __future__ import annotations\n" + defs("own_f"),
}
# Shipped alike on both sides by packages of their own, which the app does
# not import.
OTHERS = {
    "python3-quendpatch": {f"{SITE}/quendpatch/__init__.py": "import quendout.patched as _target\n"
                                                             "_target.extra_p = 1\n"},
    "python3-quendhelp": {f"{SITE}/quendhelp/__init__.py": "import sys\n\n\ndef register(name):\n"
                                                           "    sys._getframe(1).f_globals[name] = 1\n"},
}

# Module -> (the names asked of it, those the release lost, those of them
# written from outside it).
SHAPES = {
    "quendout": (["own_a", "gone_a", "extra_a", "extra_b"], {"gone_a", "extra_b"}, {"extra_a", "extra_b"}),
    "quendout.facew.core": (["own_c", "gone_c", "extra_c"], {"gone_c"}, {"extra_c"}),
    "quendout.patched": (["own_p", "gone_p", "extra_p"], {"gone_p"}, {"extra_p"}),
    "quendout.framed": (["own_d", "gone_d", "extra_d"], {"gone_d"}, {"extra_d"}),
    "quendout.withplugs": (["own_w", "gone_w", "alpha"], {"gone_w"}, {"alpha"}),
    # A name a star import brings is offered, though a from-import names it
    # too.
    "quendout.starfrom": (["CODE", "OTHER"], {"CODE"}, set()),
    "quendout.consts": (["CODE", "OTHER"], {"CODE"}, set()),
    # A name its own import binds and its __all__ lists: the reading of
    # this system's copy cannot follow the star import of a module no
    # package of it ships, and its text still shows the name.
    "quendout.listed": (["OTHER", "own_l"], {"OTHER"}, set()),
    # Likewise what a star import brought; the future import's name, which
    # python3 leaves in both, is no loss.
    "quendout.futured": (["annotations", "own_f", *JSON_NAMES], set(JSON_NAMES), set()),
}


def module_file(module):
    path = module.replace(".", "/")
    return f"{SITE}/{path}/__init__.py" if f"{path}/__init__.py" in HERE else f"{SITE}/{path}.py"


def side(files):
    return {f"{SITE}/{path}": text for path, text in files.items()}


def test_the_interpreters_lose_what_the_table_says(tmp_path):
    if not os.access(RELEASE_PYTHON, os.X_OK):
        pytest.skip(f"no {RELEASE_PYTHON} to stand for the release's Python")
    asked = {module: names for module, (names, _, _) in SHAPES.items()}
    found = {}
    for version, python, files in (("1.0", PYTHON, HERE), ("2.0", RELEASE_PYTHON, RELEASE)):
        others = {path.lstrip("/"): text for texts in OTHERS.values() for path, text in texts.items()}
        lay_out(tmp_path / version, {**{path.lstrip("/"): text for path, text in side(files).items()}, **others})
        found[version] = bound(python, tmp_path / version, asked)
    assert found["1.0"] == {module: set(names) for module, (names, _, _) in SHAPES.items()}
    assert {module: found["1.0"][module] - found["2.0"][module] for module in SHAPES} == \
           {module: lost for module, (_, lost, _) in SHAPES.items()}


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """Installed: 1.0 and quend-outapp, which imports each module; the
    release holds 2.0. The check of quend-outapp against it."""
    base = tmp_path_factory.mktemp("outside-writes")
    debs, target = [], [build_deb(base / "target-debs", "python3", "3.13.0-1")]
    for folder, version, files, found in (("debs", "1.0", HERE, debs), ("target-debs", "2.0", RELEASE, target)):
        found.append(build_deb(base / folder, "python3-quendout", version, arch="all", files=side(files),
                               depends="python3-quendpatch, python3-quendhelp"))
        found += [build_deb(base / folder, name, version, arch="all", files=files) for name, files in OTHERS.items()]
    debs.append(build_deb(base / "debs", "quend-outapp", "1.0", arch="all", depends="python3-quendout",
                          files={APP: "".join(f"import {module}\n" for module in SHAPES)}))
    return check_against(base, debs, target, "quend-outapp")


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="installing packages and the private index need root")


@needs_root
def test_names_written_from_outside_are_not_reported_lost_but_own_losses_are(checked):
    status, out, err, result = checked
    assert status == 1, out + err
    assert "Traceback" not in err
    assert python_findings_gone(result) == {tuple(sorted(lost - outside)) for _, lost, outside in SHAPES.values()
                                            if lost - outside}


@needs_root
def test_the_log_names_what_is_not_judged(checked):
    """Each name written from outside that the release's text does not
    show is named as not judged, under its own file, the lost one too."""
    log = (checked[3] / "check.log").read_text(encoding="utf-8")
    unjudged = {file: set(names.split(", ")) for file, names in
                re.findall(r"INFO (\S+): python3 here binds (.+) in it, which reading this system's file does not "
                           r"show \(written from outside it, or only a run binds them\); the release is not judged on "
                           r"them", log)}
    assert "extra_b" in unjudged[module_file("quendout")]
    for module, (_, _, outside) in SHAPES.items():
        assert unjudged.get(module_file(module), set()) <= outside, module
