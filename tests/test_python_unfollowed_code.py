"""A whole check against a local release of packages whose modules bind
names by code the text reader cannot follow, or whose star import meets a
module that does not parse here, and of a name python3 made from a text.

- A module that binds its own names by code (a loop writing globals(),
  globals().update, exec of a definition, setattr on its own entry of
  sys.modules, a star import of a module whose __all__ is computed or of a
  built-in module) reads as "any name" here; in the release it binds them
  plainly and lacks one. The release's interpreter does not bind it: a
  loss, whatever the reading of this system's copy could not tell.
- A star import of a package whose face no longer imports a submodule
  loses it, though the release ships a module that does not parse here:
  one nothing imports runs on no import, and one the face imports brings
  only the submodules it spells.
- A name whose function exec made answers "<string>" for its file: that
  name is passed over and logged, and the importer's other losses count.

What the release lost is reported, and nothing else."""
import os
import re

import pytest

from helpers import PYTHON, build_deb, lay_out
from test_python_release_shapes import RELEASE_PYTHON, bound, check_against, defs, python_findings_gone

SITE = "/usr/lib/python3/dist-packages"
APP = "/usr/share/quend-codeapp/app.py"

JSON_NAMES = ["encode_basestring", "encode_basestring_ascii", "make_encoder", "make_scanner", "scanstring"]

# python3-quendcode as installed (1.0) and in the release (2.0).
HERE = {
    "quendcode/__init__.py": "",
    "quendcode/globs.py": "for _name in ('alpha', 'gone_g'):\n    globals()[_name] = 1\n",
    "quendcode/updated.py": "globals().update(dict(beta=1, gone_u=2))\n",
    "quendcode/execd.py": "exec('def gamma():\\n    pass\\ndef gone_e():\\n    pass\\n')\n",
    "quendcode/selfset.py": "import sys\nsetattr(sys.modules[__name__], 'gone_s', 1)\ndelta = 1\n",
    "quendcode/_computed.py": "__all__ = [name for name in ('eps', 'gone_c')]\n" + defs("eps", "gone_c"),
    "quendcode/computed.py": "from ._computed import *\n",
    "quendcode/builtin.py": "from _json import *\n",
    "quendcode/made.py": "exec('def made():\\n    pass\\n')\n",
    # A star import of the package, whose face imports a submodule.
    "quendreach/__init__.py": "from . import sub\n",
    "quendreach/sub.py": "",
    "quendreach/api.py": "from quendreach import *\n" + defs("own_r"),
    "quendpart/__init__.py": "from . import _impl, sub\n",
    "quendpart/_impl.py": "from . import extra\n",
    "quendpart/extra.py": "",
    "quendpart/sub.py": "",
    "quendpart/user.py": "from quendpart import *\n" + defs("own_p"),
}
RELEASE = {
    **HERE,
    "quendcode/globs.py": "alpha = 1\n",
    "quendcode/updated.py": "beta = 1\n",
    "quendcode/execd.py": defs("gamma"),
    "quendcode/selfset.py": "delta = 1\n",
    "quendcode/computed.py": "from ._computed import eps\n",
    "quendcode/builtin.py": "from _json import scanstring\n",
    # The face no longer imports sub; the release's module of a newer
    # grammar that spells an import is imported by nothing.
    "quendreach/__init__.py": "",
    "quendreach/_typing.py": "type Path = str\nimport os\n",
    # The face still imports _impl, which does not parse here and spells
    # extra alone.
    "quendpart/__init__.py": "from . import _impl\n",
    "quendpart/_impl.py": "type Alias = int\nfrom . import extra\n",
}

# Module -> (the names asked of it, those the release lost).
SHAPES = {
    "quendcode.globs": (["alpha", "gone_g"], {"gone_g"}),
    "quendcode.updated": (["beta", "gone_u"], {"gone_u"}),
    "quendcode.execd": (["gamma", "gone_e"], {"gone_e"}),
    "quendcode.selfset": (["delta", "gone_s"], {"gone_s"}),
    "quendcode.computed": (["eps", "gone_c"], {"gone_c"}),
    "quendcode.builtin": (JSON_NAMES, set(JSON_NAMES) - {"scanstring"}),
    "quendreach.api": (["own_r", "sub"], {"sub"}),
    "quendpart.user": (["own_p", "extra", "sub"], {"sub"}),
}


def side(files):
    return {f"{SITE}/{path}": text for path, text in files.items()}


def test_the_interpreters_lose_what_the_table_says(tmp_path):
    if not os.access(RELEASE_PYTHON, os.X_OK):
        pytest.skip(f"no {RELEASE_PYTHON} to stand for the release's Python")
    asked = {module: names for module, (names, _) in SHAPES.items()}
    found = {}
    for version, python, files in (("1.0", PYTHON, HERE), ("2.0", RELEASE_PYTHON, RELEASE)):
        lay_out(tmp_path / version, {path.lstrip("/"): text for path, text in side(files).items()})
        found[version] = bound(python, tmp_path / version, asked)
    assert found["1.0"] == {module: set(names) for module, (names, _) in SHAPES.items()}
    assert {module: found["1.0"][module] - found["2.0"][module] for module in SHAPES} == \
           {module: lost for module, (_, lost) in SHAPES.items()}


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """Installed: 1.0 and quend-codeapp, which imports each module and the
    function exec made; the release holds 2.0. The check of quend-codeapp
    against it."""
    base = tmp_path_factory.mktemp("unfollowed-code")
    debs, target = [], [build_deb(base / "target-debs", "python3", "3.13.0-1")]
    for folder, version, files, found in (("debs", "1.0", HERE, debs), ("target-debs", "2.0", RELEASE, target)):
        found.append(build_deb(base / folder, "python3-quendcode", version, arch="all", files=side(files)))
    app = "".join(f"import {module}\n" for module in SHAPES) + "from quendcode.made import made\n"
    debs.append(build_deb(base / "debs", "quend-codeapp", "1.0", arch="all", depends="python3-quendcode",
                          files={APP: app}))
    return check_against(base, debs, target, "quend-codeapp")


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="installing packages and the private index need root")


@needs_root
def test_what_the_release_lost_is_reported_and_nothing_else(checked):
    status, out, err, result = checked
    assert status == 1, out + err
    assert "Traceback" not in err and "时出错" not in out, out + err
    assert python_findings_gone(result) == {tuple(sorted(lost)) for _, lost in SHAPES.values()}


@needs_root
def test_the_log_names_what_it_passed_over_and_what_stays_unjudged(checked):
    """The name exec made is named once with what python3 said; no name of
    the modules that bind their own is left unjudged; only the star import
    whose face runs a module that does not parse here is opened, and only
    to what that module spells."""
    log = (checked[3] / "check.log").read_text(encoding="utf-8")
    passed = [line.split(" INFO ", 1)[1] for line in log.splitlines() if "which is no file" in line]
    assert passed == ["quendcode.made.made: python3 gives '<string>' as the file that holds it, which is no "
                      "file: which file serves it cannot be told, and it is not judged"]
    assert not re.search(r"python3 here binds .* the release is not judged on them", log)
    opened = [line.split(" INFO ", 1)[1] for line in log.splitlines() if "does not parse here" in line]
    assert opened == [f"{SITE}/quendpart/__init__.py: a star import of it may bring its submodules extra, its "
                      f"package's module {SITE}/quendpart/_impl.py does not parse here"]
