"""A whole check against a local release of a package whose modules are
written in the shapes real modules take: each module's shape beside a name
its release really lost. What is lost is what the interpreters bind: this
system's Python imports the installed files, the release's Python (3.13
stands for it) the release's, and the check reports exactly the names the
first binds and the second does not."""
import ast
import json
import os
import re
import subprocess

import pytest

from helpers import PYTHON, ROOT, build_deb, lay_out, local_repository, run_in_namespace
from test_driver_release import INSTALL, ReportRows

RELEASE_PYTHON = "/root/.pyenv/versions/3.13.0/bin/python3"
SITE = "/usr/lib/python3/dist-packages"
REMOTE = "/usr/share/quendremote"
APP = "/usr/share/quend-shapesapp/app.py"
SOURCE = {"Source": "quendshapes"}


def defs(*names):
    """The text of a module that defines the functions `names`."""
    return "".join(f"def {name}():\n    pass\n" for name in names)


# A helper of the package's own that puts an object in its caller's place
# in sys.modules (a deprecation helper's shape): deprecated's, whose class
# hands each lookup on to the module, or lenient's, whose class answers the
# names it keeps for old callers itself.
DEPRECATE = """\
import sys
import types
import warnings


class _Deprecated:
    def __init__(self, value, message):
        self.value = value
        self.message = message


class _ModuleWithDeprecations(types.ModuleType):
    def __init__(self, module):
        super().__init__(module.__name__)
        self.__dict__["_module"] = module

    def __getattr__(self, attr):
        obj = getattr(self._module, attr)
        if isinstance(obj, _Deprecated):
            warnings.warn(obj.message, DeprecationWarning, stacklevel=2)
            obj = obj.value
        return obj

    def __setattr__(self, attr, value):
        setattr(self._module, attr, value)

    def __dir__(self):
        return ["_module", *dir(self._module)]


class _Lenient(types.ModuleType):
    def __init__(self, module):
        super().__init__(module.__name__)
        self.__dict__["_module"] = module

    def __getattr__(self, attr):
        if attr.startswith("legacy"):
            return None
        return getattr(self._module, attr)

    def __dir__(self):
        return dir(self._module)


def deprecated(value, module_name, message, name=None):
    module = sys.modules[module_name]
    if not isinstance(module, _ModuleWithDeprecations):
        sys.modules[module_name] = module = _ModuleWithDeprecations(module)
    dv = _Deprecated(value, message)
    if name is not None:
        setattr(module, name, dv)
    return dv


def lenient(module_name):
    sys.modules[module_name] = _Lenient(sys.modules[module_name])
"""
USES_DEPRECATE = "from quendshapes import _deprecate\n"
# A wrapper of its own whose class is patched after its statement to
# answer every name itself.
PATCHED = """\
import sys, types
class _Wrapper(types.ModuleType):
    def __init__(self, module):
        super().__init__(module.__name__)
        self.__dict__["_module"] = module
    def __getattr__(self, attr):
        return getattr(self._module, attr)
    def __dir__(self):
        return dir(self._module)
def _lenient(self, attr):
    return getattr(self._module, attr, None)
_Wrapper.__getattr__ = _lenient
def _wrap(module_name):
    sys.modules[module_name] = _Wrapper(sys.modules[module_name])
_wrap(__name__)
"""


# python3-quendshapes as installed (1.0) and in the release (2.0), below
# SITE. Each module is asked for the names its shape is about.
HERE = {
    "quendshapes/__init__.py": "",
    # An absolute import of the standard library's json from a package
    # folder of that name.
    "quendshapes/json/__init__.py": "from json import dumps, decoder\nfrom json.decoder import JSONDecodeError\n",
    # A package spread over two folders of the module path: its module
    # remote lies in the folder quendremote.pth adds.
    "quendspread/__init__.py": "from pkgutil import extend_path\n__path__ = extend_path(__path__, __name__)\n"
                               "from .remote import far, far_gone\n",
    # A star import of a core whose __all__ a top-level loop adds to.
    "quendshapes/looped/__init__.py": "from .core import *\n",
    "quendshapes/looped/core.py": "__all__ = ['kept3', 'lost3']\nfor _name in ('extra3',):\n"
                                  "    __all__.append(_name)\n" + defs("kept3", "lost3", "extra3"),
    # A face that takes a submodule of its subpackage by name.
    "quendshapes/starpkg/__init__.py": "from .sub import tool4, helpers4, parts4\n",
    "quendshapes/starpkg/sub/__init__.py": "from . import parts4\n" + defs("tool4"),
    "quendshapes/starpkg/sub/helpers4.py": "",
    "quendshapes/starpkg/sub/parts4.py": "",
    # A face that imports a module another package of its source ships, and
    # a folder of data files.
    "quendshapes/split/__init__.py": "from ._ext5 import fast5, slow5\nfrom . import data5\n",
    "quendshapes/split/data5/table.txt": "1 2 3\n",
    "quendshapes/aliased.py": defs("kept6", "alias6"),
    "quendshapes/framed.py": defs("frame6", "module6"),
    "quendshapes/ownns.py": defs("ownkept6", "owngone6"),
    "quendshapes/brk/__init__.py": "from .core import *\n",
    "quendshapes/brk/core.py": "__all__ = ['kept7', 'loop7', 'gone7']\n" + defs("kept7", "loop7", "gone7"),
    "quendshapes/never.py": "if False:\n    def ghost9():\n        pass\n" + defs("kept9", "gone9"),
    "quendshapes/osalias.py": "import os as _os\nfrom sys import platform\nif _os.name == 'nt':\n"
                              "    def windll10():\n        pass\nelse:\n    def posix10():\n        pass\n"
                              "if platform == 'win32':\n    def formaterror10():\n        pass\n" + defs("kept10"),
    "quendshapes/platforms.py": "import os\nimport sys\nif sys.platform.lower().startswith('win'):\n"
                                "    errortab11 = {}\nif os.name in ('nt', 'ce'):\n    def wince11():\n        pass\n"
                                "if sys.platform.startswith('linux'):\n    def linux11():\n        pass\n"
                                + defs("kept11"),
    "quendshapes/flagged.py": "import sys\nwin32_and_ctypes = False\nif sys.platform == 'win32':\n"
                              "    win32_and_ctypes = True\nif win32_and_ctypes:\n    def winsize12():\n"
                              "        pass\nelse:\n    def termsize12():\n        pass\n",
    "quendshapes/swapped.py": "import sys\nimport types\n\n\nclass _Swapped(types.ModuleType):\n    pass\n\n\n"
                              + defs("kept13") + "oldmod = sys.modules[__name__]\nnewmod = _Swapped(__name__)\n"
                              "newmod.__dict__.update(oldmod.__dict__)\nsys.modules[__name__] = newmod\n"
                              "del newmod.newmod, newmod.oldmod\n",
    "quendshapes/registers.py": "import sys\nimport types\n"
                                "sys.modules['quendregistered'] = types.ModuleType('quendregistered')\n"
                                + defs("kept13b", "gone13"),
    "quendshapes/enums.py": "DEBUG14 = 1\nTEMPLATE14 = 2\nGONE14 = 4\n" + defs("kept14"),
    "quendshapes/converted.py": "ALERT_CLOSE14 = 0\n" + defs("kept14b"),
    "quendshapes/computed.py": "keysym15 = 1\n",
    "quendshapes/sysmods.py": defs("api15"),
    "quendshapes/sysread.py": defs("kept15", "gone15"),
    "quendshapes/globalsread.py": defs("kept16", "gone16"),
    # Helpers of the package's own that write a module's names from
    # outside it: a decorator through sys.modules[cls.__module__], a
    # function through its caller's frame.
    "quendshapes/_backend.py": "import sys\n\n\nclass _Backend:\n    show22 = canvas22 = None\n\n"
                               "    @staticmethod\n    def export(cls):\n        for name in ['show22', 'canvas22']:\n"
                               "            setattr(sys.modules[cls.__module__], name, getattr(cls, name))\n"
                               "        return cls\n",
    "quendshapes/_compat.py": "import sys\n\n\ndef use_impl(value, name=None, globs=None):\n"
                              "    name = name or value.__name__\n    globs = globs or sys._getframe(1).f_globals\n"
                              "    globs[name + 'Py'] = value\n    return value\n",
    "quendshapes/exported.py": "show22 = canvas22 = None\n" + defs("gone22"),
    "quendshapes/framewrite.py": "GHOST23 = GHOST23Py = -1\n" + defs("Impl23", "Impl23Py", "gone23"),
    "quendshapes/sib/__init__.py": defs("fast24", "slow24", "gone24"),
    "quendshapes/merged.py": "merged25 = 1\n" + defs("gone25"),
    "quendshapes/filtered.py": "OP_A26 = Options26 = 1\n" + defs("gone26"),
    # Modules the helpers of _deprecate put objects in the place of: one
    # the same on both sides, one that loses a name, one whose object
    # still answers the name it lost.
    "quendshapes/_deprecate.py": DEPRECATE,
    "quendshapes/wrapped.py": USES_DEPRECATE + defs("kept27", "old27")
                              + "_deprecate.deprecated(old27, __name__, 'use kept27', name='old27')\n",
    "quendshapes/wraplost.py": USES_DEPRECATE + defs("kept28", "old28", "gone28")
                               + "_deprecate.deprecated(old28, __name__, 'use kept28', name='old28')\n",
    "quendshapes/lenient.py": USES_DEPRECATE + defs("kept29", "legacy29") + "_deprecate.lenient(__name__)\n",
    "quendshapes/patched.py": defs("kept35", "old35") + PATCHED,
}
RELEASE = {
    **HERE,
    "quendshapes/json/__init__.py": "from json import dumps, decoder\n",
    "quendspread/__init__.py": "from pkgutil import extend_path\n__path__ = extend_path(__path__, __name__)\n"
                               "from .remote import far\n",
    # The release spells its __all__ whole: what a loop adds may be any name.
    "quendshapes/looped/core.py": "__all__ = ['kept3', 'extra3']\n" + defs("kept3", "lost3", "extra3"),
    # Now a star import of the subpackage, which imports one of its
    # submodules itself.
    "quendshapes/starpkg/__init__.py": "from .sub import *\n",
    "quendshapes/split/__init__.py": "from ._ext5 import fast5\nfrom . import data5\n",
    # Names written through the module object under another name, and
    # through exec into the module's namespace or into one of its own.
    "quendshapes/aliased.py": "import sys\n_this = sys.modules[__name__]\n_same = _this\n"
                              "setattr(_same, 'alias6', len)\n" + defs("kept6"),
    "quendshapes/framed.py": "import importlib\nimport sys\n"
                             "exec('def frame6():\\n    pass\\n', sys._getframe().f_globals)\n"
                             "exec('module6 = 1', importlib.import_module(__name__).__dict__)\n",
    "quendshapes/ownns.py": "_namespace = dict()\nexec('owngone6 = 1', _namespace)\n" + defs("ownkept6"),
    # __all__ given in a loop that break leaves before it is given again.
    "quendshapes/brk/core.py": "__all__ = ['kept7']\nfor _round in (1, 2):\n    __all__ = ['kept7', 'loop7']\n"
                               "    if _round:\n        break\n    __all__ = ['kept7']\n"
                               + defs("kept7", "loop7", "gone7"),
    "quendshapes/never.py": defs("kept9"),
    "quendshapes/osalias.py": defs("kept10"),
    "quendshapes/platforms.py": defs("kept11"),
    "quendshapes/flagged.py": "win32_and_ctypes = False\n",
    "quendshapes/swapped.py": defs("kept13"),
    "quendshapes/registers.py": "import sys\nimport types\n"
                                "sys.modules['quendregistered'] = types.ModuleType('quendregistered')\n"
                                + defs("kept13b"),
    # Names an enum helper writes into the module.
    "quendshapes/enums.py": "import enum\n\n\n@enum.global_enum\nclass Flags14(enum.IntFlag):\n    DEBUG14 = 1\n"
                            "    TEMPLATE14 = 2\n\n\n" + defs("kept14"),
    "quendshapes/converted.py": "import enum\n\n\nclass _Alerts:\n    ALERT_CLOSE14 = 0\n\n\n"
                                "enum.IntEnum._convert_('Alert14', __name__, lambda name: name.startswith('ALERT_'),"
                                " source=_Alerts)\n" + defs("kept14b"),
    # The module object reached by a computed name, and through sys.modules
    # under another name.
    "quendshapes/computed.py": "import sys\n_modname = globals()['__name__']\n_self = sys.modules[_modname]\n"
                               "setattr(_self, 'keysym15', 1)\n",
    "quendshapes/sysmods.py": "from sys import modules as sys_modules\nsetattr(sys_modules[__name__], 'api15', len)\n",
    "quendshapes/sysread.py": "from sys import modules as sys_modules\n_spelt = sys_modules[__name__].__name__\n"
                              + defs("kept15"),
    "quendshapes/globalsread.py": "_globals = globals()\n_count = len(_globals)\n" + defs("kept16"),
    "quendshapes/exported.py": "from quendshapes._backend import _Backend\n\n\n@_Backend.export\n"
                               "class _Agg(_Backend):\n    pass\n",
    "quendshapes/framewrite.py": "from quendshapes._compat import use_impl\nGHOST23 = use_impl(-1, 'GHOST23')\n\n\n"
                                 "@use_impl\nclass Impl23:\n    pass\n",
    # Another module of the package writes the package's names through its
    # entry in sys.modules.
    "quendshapes/sib/__init__.py": "from . import _build\n",
    "quendshapes/sib/_build.py": "import sys\nsys.modules['quendshapes.sib'].fast24 = len\n"
                                 "setattr(sys.modules['quendshapes.sib'], 'slow24', len)\n",
    # |= through a name that holds the namespace.
    "quendshapes/merged.py": "_g = globals()\n_g |= {'merged25': 1}\n",
    # The members of a source of its own that an enum helper's filter
    # admits (ssl's shape): a name it does not admit is still lost.
    "quendshapes/filtered.py": "import enum\nimport types\n_source = types.SimpleNamespace(OP_A26=1)\n"
                               "enum.IntFlag._convert_('Options26', __name__, lambda name: name.startswith('OP_'),"
                               " source=_source)\n",
    "quendshapes/wraplost.py": USES_DEPRECATE + defs("kept28", "old28")
                               + "_deprecate.deprecated(old28, __name__, 'use kept28', name='old28')\n",
    "quendshapes/lenient.py": USES_DEPRECATE + defs("kept29") + "_deprecate.lenient(__name__)\n",
    "quendshapes/patched.py": defs("kept35") + PATCHED,
    # A file whose bytes its encoding does not decode, which no interpreter
    # runs: though its text spells a write into sys.modules, it writes
    # none, and the losses of its package's modules still count.
    "quendshapes/_stray.py": b"import sys\nsys.modules['quendshapes.sysread'].gone15 = 'caf\xe9'\n",
}
# Shipped alike on both sides by python3-quendshapes-ext, of the same
# source, and by python3-quendremote.
EXT = {f"{SITE}/quendshapes/split/_ext5.py": defs("fast5", "slow5")}
REMOTE_FILES = {f"{SITE}/quendremote.pth": "../../../share/quendremote\n",
                f"{REMOTE}/quendspread/remote.py": defs("far", "far_gone")}

UNPARSED = {"new": 30, "coded": 31, "exec": 36, "fstr": 37}
# python3-quendlone, of a source of its own (no package of its source the
# check does not fetch may ship more of its modules), as installed and in
# the release: a face below a namespace package that imports from the
# standard library's json, and a plain module of a spread package that
# star-imports a sibling python3-quendwideb ships alike on both sides.
LONE = {
    "quendns/json/__init__.py": "from json import dumps, decoder\n",
    "quendwide/__init__.py": "from pkgutil import extend_path\n__path__ = extend_path(__path__, __name__)\n",
    "quendwide/user.py": "from .sibling import *\n" + defs("own_w"),
    # A star import of a package whose own module imports a submodule of
    # it: in the release that module does not parse here (a newer
    # grammar, also one that imports through exec or in an f-string that
    # reuses its quotes) or is not utf-8 (an encoding it declares), though
    # the release's Python imports it.
    **{f"quend{kind}/{path}": text for kind, number in UNPARSED.items() for path, text in {
        "__init__.py": f"from ._impl import thing{number}\n",
        "_impl.py": f"from . import extra{number}\nthing{number} = 1\n",
        f"extra{number}.py": "",
        "user.py": f"from quend{kind} import *\n" + defs(f"kept{number}", f"gone{number}")}.items()},
    # The same, but the release's modules that do not parse here import
    # nothing on any interpreter: a Python 2 script, a template shipped as
    # data, an alias of a newer grammar.
    "quendplain/__init__.py": "from . import extra34\n",
    "quendplain/extra34.py": "",
    "quendplain/user.py": "from quendplain import *\n" + defs("kept34"),
    # Modules the release ships in another shape, imported the same way: a
    # module become a package, and a package become a module.
    "quendmoved/__init__.py": "",
    "quendmoved/core.py": defs("own32", "gone32"),
    "quendmoved/util/__init__.py": defs("own33"),
}
MOVED = {"quendmoved/core.py": "quendmoved/core/__init__.py", "quendmoved/util/__init__.py": "quendmoved/util.py"}
LONE_RELEASE = {**{MOVED.get(path, path): text for path, text in LONE.items()},
                "quendmoved/core/__init__.py": defs("own32"),
                "quendns/json/__init__.py": "from json import dumps\n",
                "quendnew/_impl.py": "type Alias30 = int\nfrom . import extra30\nthing30 = 1\n",
                "quendnew/user.py": "from quendnew import *\n" + defs("kept30"),
                "quendcoded/_impl.py": b"# -*- coding: latin-1 -*-\nfrom . import extra31\nthing31 = 'caf\xe9'\n",
                "quendcoded/user.py": "from quendcoded import *\n" + defs("kept31"),
                "quendexec/_impl.py": "type Alias36 = int\nexec('from . import extra36')\nthing36 = 1\n",
                "quendexec/user.py": "from quendexec import *\n" + defs("kept36"),
                "quendfstr/_impl.py": 'thing37 = f"{__import__("quendfstr.extra37")}"\n',
                "quendfstr/user.py": "from quendfstr import *\n" + defs("kept37"),
                "quendplain/__init__.py": "",
                "quendplain/_legacy.py": 'print "python 2"\n',
                "quendplain/templates/module.py": "def {{ name }}():\n    pass\n",
                "quendplain/_typing.py": "type Alias34 = int\n"}
WIDEB = {f"{SITE}/quendwide/sibling.py": defs("sib_w")}

# Own modules the fetched packages lack, looked up in the release's other
# packages: as installed and in the release. A face that takes a name from
# its own module where that is there, and another module; the release no
# longer ships either, nor does any other package of its source
# (quendshapes-doc and the -ext and -plug packages, which the check would
# not fetch otherwise), and its text names them only in a docstring and a
# comment. A face that imports a module only another package of its source
# ships. A face whose own module no package ships anywhere: unknown.
LOOKED_HERE = {
    "quendshapes/lossy/__init__.py": "try:\n    from ._speed17 import fast17\nexcept ImportError:\n    pass\n"
                                     "from . import gone17\n" + defs("kept17"),
    "quendshapes/lossy/_speed17.py": defs("fast17"),
    "quendshapes/lossy/gone17.py": "",
    "quendshapes/plugged/__init__.py": "from . import extra18\nfrom .extra18 import run18\n" + defs("kept18", "gone18"),
    "quendshapes/unknown21/__init__.py": "try:\n    from ._native21 import speed21\nexcept ImportError:\n"
                                         "    speed21 = None\n" + defs("kept21", "gone21"),
}
LOOKED_RELEASE = {
    "quendshapes/lossy/__init__.py": '"""Once also quendshapes.lossy.gone17 (from . import gone17)."""\n'
                                     "try:\n    from ._speed17 import fast17\nexcept ImportError:\n    pass\n"
                                     "# lossy.gone17 went away\n" + defs("kept17"),
    "quendshapes/plugged/__init__.py": "from . import extra18\nfrom .extra18 import run18\n" + defs("kept18"),
    "quendshapes/unknown21/__init__.py": "try:\n    from ._native21 import speed21\nexcept ImportError:\n"
                                         "    speed21 = None\n" + defs("kept21"),
}
HERE.update(LOOKED_HERE)
RELEASE.update(LOOKED_RELEASE)
# A plug-in layout: python3-quendplug's plain module star-imports a sibling
# that python3-quendplug-addon, of another source, ships beside it alike on
# both sides.
PLUG = {f"{SITE}/quendplug/__init__.py": "", f"{SITE}/quendplug/host.py": "from .addon20 import *\n"
        + defs("kept20", "gone20")}
PLUG_RELEASE = {**PLUG, f"{SITE}/quendplug/host.py": "from .addon20 import *\n" + defs("kept20")}
LOOKED_PACKAGES = {
    "quendshapes-doc": (SOURCE, {"/usr/share/doc/quendshapes-doc/guide.txt": "quendshapes.lossy._speed17\n"}),
    "python3-quendshapes-plug": (SOURCE, {f"{SITE}/quendshapes/plugged/extra18.py": defs("run18")}),
    "python3-quendplug-addon": ({"Source": "quendaddon"}, {f"{SITE}/quendplug/addon20.py": defs("hook20")}),
}

# Module -> (the names asked of it, those the release lost). Beside each
# lost name stand names kept, or bound in the release in a way its text
# must be read for, or bound here in a text only where a test this system
# never passes holds.
SHAPES = {
    "quendshapes.json": (["dumps", "decoder", "JSONDecodeError"], {"JSONDecodeError"}),
    "quendns.json": (["dumps", "decoder"], {"decoder"}),
    "quendwide.user": (["own_w", "sib_w"], set()),
    "quendspread": (["extend_path", "remote", "far", "far_gone"], {"far_gone"}),
    "quendshapes.looped": (["core", "kept3", "extra3", "lost3"], {"lost3"}),
    "quendshapes.starpkg": (["sub", "tool4", "parts4", "helpers4"], {"helpers4"}),
    "quendshapes.split": (["fast5", "data5", "slow5"], {"slow5"}),
    "quendshapes.aliased": (["kept6", "alias6"], set()),
    "quendshapes.framed": (["frame6", "module6"], set()),
    "quendshapes.ownns": (["ownkept6", "owngone6"], {"owngone6"}),
    "quendshapes.brk": (["core", "kept7", "loop7", "gone7"], {"gone7"}),
    "quendshapes.never": (["ghost9", "kept9", "gone9"], {"gone9"}),
    "quendshapes.osalias": (["windll10", "formaterror10", "kept10", "posix10"], {"posix10"}),
    "quendshapes.platforms": (["errortab11", "wince11", "kept11", "linux11"], {"linux11"}),
    "quendshapes.flagged": (["win32_and_ctypes", "winsize12", "termsize12"], {"termsize12"}),
    "quendshapes.swapped": (["kept13", "oldmod", "newmod"], set()),
    "quendshapes.registers": (["kept13b", "gone13"], {"gone13"}),
    "quendshapes.enums": (["DEBUG14", "TEMPLATE14", "kept14", "GONE14"], {"GONE14"}),
    "quendshapes.converted": (["ALERT_CLOSE14", "kept14b"], set()),
    "quendshapes.computed": (["keysym15"], set()),
    "quendshapes.sysmods": (["api15"], set()),
    "quendshapes.sysread": (["kept15", "gone15"], {"gone15"}),
    "quendshapes.globalsread": (["kept16", "gone16"], {"gone16"}),
    "quendshapes.exported": (["show22", "canvas22", "gone22"], {"gone22"}),
    "quendshapes.framewrite": (["GHOST23", "GHOST23Py", "Impl23", "Impl23Py", "gone23"], {"gone23"}),
    "quendshapes.sib": (["fast24", "slow24", "gone24"], {"gone24"}),
    "quendshapes.merged": (["merged25", "gone25"], {"gone25"}),
    "quendshapes.filtered": (["OP_A26", "Options26", "gone26"], {"gone26"}),
    "quendshapes.wrapped": (["kept27", "old27"], set()),
    "quendshapes.wraplost": (["kept28", "old28", "gone28"], {"gone28"}),
    "quendshapes.lenient": (["kept29", "legacy29"], set()),
    "quendshapes.patched": (["kept35", "old35"], set()),
    "quendnew.user": (["kept30", "gone30", "extra30", "thing30"], {"gone30"}),
    "quendcoded.user": (["kept31", "gone31", "extra31", "thing31"], {"gone31"}),
    "quendplain.user": (["kept34", "extra34"], {"extra34"}),
    "quendexec.user": (["kept36", "gone36", "extra36", "thing36"], {"gone36"}),
    "quendfstr.user": (["kept37", "gone37", "extra37", "thing37"], {"gone37"}),
    "quendmoved.core": (["own32", "gone32"], {"gone32"}),
    "quendmoved.util": (["own33"], set()),
}
SHAPES.update({
    "quendshapes.lossy": (["kept17", "fast17", "gone17"], {"fast17", "gone17"}),
    "quendshapes.plugged": (["extra18", "run18", "kept18", "gone18"], {"gone18"}),
    "quendshapes.unknown21": (["speed21", "kept21", "gone21"], {"gone21"}),
    "quendplug.host": (["hook20", "kept20", "gone20"], {"gone20"}),
})


def side(shapes, lone):
    """The packages of one side: name -> (control fields, install path ->
    text)."""
    return {"python3-quendshapes": (SOURCE, {f"{SITE}/{path}": text for path, text in shapes.items()}),
            "python3-quendshapes-ext": (SOURCE, EXT),
            "python3-quendremote": ({}, REMOTE_FILES),
            "python3-quendlone": ({}, {f"{SITE}/{path}": text for path, text in lone.items()}),
            "python3-quendwideb": ({}, WIDEB)}


SIDES = {"1.0": side(HERE, LONE), "2.0": side(RELEASE, LONE_RELEASE)}
for _version, _plug in (("1.0", PLUG), ("2.0", PLUG_RELEASE)):
    SIDES[_version].update(LOOKED_PACKAGES, **{"python3-quendplug": ({}, _plug)})


def side_debs(folder, version):
    folder.mkdir()
    return [build_deb(folder, name, version, arch="all", files=files, extra_control=control)
            for name, (control, files) in SIDES[version].items()]


def bound(python, root, asked):
    """Which of the names asked of each module `python` finds on it, the
    files of a side laid out below `root` and its site folder read as site
    reads one (.pth files included): module -> names found."""
    program = ("import importlib, json, site, sys\nsite.addsitedir(sys.argv[1])\n"
               "print(json.dumps({module: [name for name in names if hasattr(importlib.import_module(module), name)]"
               " for module, names in json.loads(sys.argv[2]).items()}))")
    done = subprocess.run([python, "-I", "-c", program, f"{root}{SITE}", json.dumps(asked)], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    return {module: set(names) for module, names in json.loads(done.stdout).items()}


@pytest.fixture(scope="module")
def lost_by_the_interpreters(tmp_path_factory):
    """Module -> the names asked of it that this system's Python binds on
    the installed files and the release's Python does not on the
    release's."""
    if not os.access(RELEASE_PYTHON, os.X_OK):
        pytest.skip(f"no {RELEASE_PYTHON} to stand for the release's Python")
    base = tmp_path_factory.mktemp("shapes-trees")
    asked = {module: names for module, (names, _) in SHAPES.items()}
    found = {}
    for version, python in (("1.0", PYTHON), ("2.0", RELEASE_PYTHON)):
        root = base / version
        lay_out(root, {path.lstrip("/"): text for _, files in SIDES[version].values() for path, text in files.items()})
        found[version] = bound(python, root, asked)
    return {module: found["1.0"][module] - found["2.0"][module] for module in SHAPES}


def test_the_interpreters_lose_what_the_table_says(lost_by_the_interpreters):
    assert lost_by_the_interpreters == {module: lost for module, (_, lost) in SHAPES.items()}


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """Installed: the 1.0 side and quend-shapesapp, which imports each
    module; the release holds the 2.0 side and its Python, 3.13. The check
    of quend-shapesapp against it: (status, output, errors, result
    folder)."""
    base = tmp_path_factory.mktemp("python-shapes")
    debs = side_debs(base / "debs", "1.0")
    # Each module imported whole: a name taken with a from-import is
    # answered by the file that defines it (dumps by the standard library's
    # json), not by the module it was imported from.
    debs.append(build_deb(base / "debs", "quend-shapesapp", "1.0", arch="all", depends="python3-quendshapes",
                          files={APP: "".join(f"import {module}\n" for module in SHAPES)}))
    target = [*side_debs(base / "target-debs", "2.0"), build_deb(base / "target-debs", "python3", "3.13.0-1")]
    return check_against(base, debs, target, "quend-shapesapp")


def check_against(base, debs, target, package):
    """Installs `debs` in a private namespace and checks `package` against
    a local release of the packages `target`, in the folder `base`:
    (status, output, errors, result folder)."""
    source_list = local_repository(base / "repo", target)
    home = base / "home"
    home.mkdir()
    run = INSTALL + """
    proc = subprocess.run([sys.executable, env["CHECK"], "--packages", env["PACKAGE"], "--target", env["TARGET"]],
                          env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    print(json.dumps([proc.returncode, proc.stdout, proc.stderr]))
    """
    upper = base / "upper"
    proc = run_in_namespace(run, overlays={"/usr": upper / "usr", "/etc": upper / "etc", "/var": upper / "var"},
                            env={"HOME": str(home), "DEBS": json.dumps([str(deb) for deb in debs]),
                                 "TARGET": str(source_list), "CHECK": str(ROOT / "driver" / "check.py"),
                                 "PACKAGE": package},
                            timeout=900)
    status, out, err = json.loads(proc.stdout)
    return status, out, err, home / ".quend" / "Sulvane"


# A finding that names are gone from a module an application imports.
LOST_NAMES = re.compile(r"文件内属性缺失\((\{.*\})\)")


def names_gone(risk):
    """The names a finding says are gone, in an order of their own; any
    other finding as it is."""
    found = LOST_NAMES.fullmatch(risk)
    return sorted(ast.literal_eval(found[1])) if found else [risk]


def python_findings_gone(result):
    """names_gone of each Python finding of the report in the check's
    result folder `result`, one per finding's text."""
    rows = ReportRows((result / "report" / "report.html").read_text(encoding="utf-8")).rows
    return {tuple(names_gone(risk)) for risks in rows.values() for risk in risks if "属性" in risk or "python" in risk}


@pytest.mark.skipif(os.geteuid() != 0, reason="installing packages and the private index need root")
def test_the_check_reports_what_the_interpreters_lose(checked, lost_by_the_interpreters):
    """Each module's lost names are a finding on the application, and
    nothing else of its Python imports is."""
    status, out, err, result = checked
    assert status == 1, out + err
    assert "Traceback" not in err
    rows = ReportRows((result / "report" / "report.html").read_text(encoding="utf-8")).rows
    python_findings = [(label, risk, detail) for label, risks in rows.items() for risk, detail in risks.items()
                       if "python" in risk or "属性" in risk]
    assert {(label, detail) for label, _, detail in python_findings} == {("quend-shapesapp ( quend-shapesapp )", APP)}
    assert sorted(names_gone(risk) for _, risk, _ in python_findings) == sorted(
        sorted(lost) for lost in lost_by_the_interpreters.values() if lost)


@pytest.mark.skipif(os.geteuid() != 0, reason="installing packages and the private index need root")
def test_the_own_modules_the_fetched_packages_lack_are_looked_up(checked):
    """The log says how each own module the fetched packages lack was
    decided and what was looked at: the release's versions of the packages
    that ship it here, then the release's other packages of the importer's
    source, each fetched once; every unknown module names them."""
    log = (checked[3] / "check.log").read_text(encoding="utf-8")
    own, siblings = f"{SITE}/quendshapes", "python3-quendshapes, python3-quendshapes-ext, python3-quendshapes-plug, " \
                                           "quendshapes-doc"
    assert f"{own}/lossy/__init__.py: its own module {own}/lossy/_speed17 is gone: python3-quendshapes ships it " \
           f"here, no package of the release does (looked at: {siblings})" in log
    assert f"{own}/plugged/__init__.py: its own module {own}/plugged/extra18 is shipped in the release (looked at: " \
           "python3-quendshapes-plug)" in log
    assert f"{SITE}/quendplug/host.py: its own module {SITE}/quendplug/addon20 is shipped in the release (looked " \
           "at: python3-quendplug-addon)" in log
    unknown = [line.split(" INFO ", 1)[1] for line in log.splitlines() if " is unknown, " in line]
    assert unknown == [f"{own}/unknown21/__init__.py: its own module {own}/unknown21/_native21 is unknown, what it "
                       f"takes from it may be any name: no package ships it here or in the release (looked at: "
                       f"{siblings})"]
    fetched = [name for line in log.splitlines() if "the release's packages fetched to look for " in line
               for name in line.rsplit(": ", 1)[1].split(", ")]
    assert sorted(fetched) == sorted(set(fetched)) == ["python3-quendplug-addon", "python3-quendremote",
                                                       "python3-quendshapes-ext", "python3-quendshapes-plug",
                                                       "python3-quendwideb", "quendshapes-doc"]


@pytest.mark.skipif(os.geteuid() != 0, reason="installing packages and the private index need root")
def test_an_object_put_in_a_modules_place_is_read_for_the_names_it_answers(checked):
    """The modules whose place an object that hands each lookup on takes
    are read for their own names (wraplost's lost name is a finding of
    test_the_check_reports_what_the_interpreters_lose); the module whose
    object answers names itself, or whose class is patched to, may offer any
    name, and the log says why."""
    log = (checked[3] / "check.log").read_text(encoding="utf-8")
    any_name = [line.split(" INFO ", 1)[1] for line in log.splitlines()
                if "/quendshapes/" in line and "may offer any name" in line]
    lenient = [line for line in any_name if f"{SITE}/quendshapes/lenient.py: " in line]
    assert len(lenient) == 1 and lenient[0].endswith(
        "lenient.py: the release's file may offer any name, its text does not show which (the helper "
        "_deprecate.lenient puts another object in its place in sys.modules, a _Lenient whose __getattr__ may "
        "answer names itself)")
    assert not [line for line in any_name if "/quendshapes/wrap" in line]
    patched = [line for line in any_name if f"{SITE}/quendshapes/patched.py: " in line]
    assert len(patched) == 1 and patched[0].endswith(
        "patched.py: the release's file may offer any name, its text does not show which (the helper _wrap puts "
        "another object in its place in sys.modules)")


@pytest.mark.skipif(os.geteuid() != 0, reason="installing packages and the private index need root")
def test_a_module_that_does_not_parse_here_leaves_its_packages_star_import_open(checked):
    """A module the release's Python reads but this system's cannot parse
    may import any submodule of its package: a star import of the package
    may bring each the release ships, and the log says which module left
    that open. One no interpreter reads (quendshapes/_stray.py) or whose
    code spells no import (quendplain's) imports nothing."""
    log = (checked[3] / "check.log").read_text(encoding="utf-8")
    said = sorted(line.split(" INFO ", 1)[1] for line in log.splitlines() if "does not parse here" in line)
    brought = {kind: f"its submodules extra{number}" if kind in ("new", "coded") else
               "any submodule the release ships in it" for kind, number in UNPARSED.items()}
    assert said == [f"{SITE}/quend{kind}/__init__.py: a star import of it may bring {brought[kind]}, its package's "
                    f"module {SITE}/quend{kind}/_impl.py does not parse here" for kind in sorted(UNPARSED)]


@pytest.mark.skipif(os.geteuid() != 0, reason="installing packages and the private index need root")
def test_a_module_the_release_ships_in_another_shape_is_held_against_that_file(checked):
    """A module become a package, or the reverse, is no lost file: its names
    are held against the file the release ships it as (quendmoved.core's
    lost name is a finding of test_the_check_reports_what_the_interpreters_lose),
    and the log says which."""
    log = (checked[3] / "check.log").read_text(encoding="utf-8")
    said = sorted(line.split(" INFO ", 1)[1] for line in log.splitlines() if "/quendmoved/" in line)
    assert said == [f"{SITE}/{old}: the release ships its module as {SITE}/{new}, whose names it is held against"
                    for old, new in sorted(MOVED.items())]
