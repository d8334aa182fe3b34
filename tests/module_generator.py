"""Small Python packages made at random from what real packages write, to
hold the two Python name readers against the interpreters.

Every package is quendpkg: a face (__init__.py), the plain modules a, b and
c, pure (the fallback of a C module, cext, that is never shipped) and now
and then a subpackage sub with its module x. A module imports only modules
after it in the package's import order (REACHES), so no import comes back
to a module still being run, and every generated package imports without
error on every interpreter from 3.11 on, its star imports included.

The generator records, per file, the lines that write the module's
namespace and the lines that give __all__ a value its text does not show:
only a module with such a line (or whose star imports reach one) may
answer any name on the release's side. They are recorded as written, not
recognised afterwards, so the harness never borrows the readers' own
judgement of what writes.

It also records what this system's reader may leave untold: the names a
module binds by importing (a plain module offers none of them), the names
written into it by a way its text does not show, and the modules whose
__all__ is given where the top level alone does not show its final value.

Besides the modules above, a package may hold a subpackage json that
imports from the standard library's json, a folder of data files the face
imports as a namespace package, and a subpackage layers whose modules
star-import both modules of the layer below, so that its last layer is
reached along 2^depth paths, and a face may spread its __path__ to a
module another folder of the module path holds. Its modules may be split
over two binary packages: the release's file list then holds only the
face's (OTHER).
"""
import ast
import random
import re
from dataclasses import dataclass, field

PACKAGE = "quendpkg"

# file -> the modules it may import, (name, dots): later modules of the
# package's import order only.
REACHES = {
    "c.py": [],
    "pure.py": [],
    "b.py": [("c", 1)],
    "a.py": [("b", 1), ("c", 1), ("pure", 1)],
    "sub/x.py": [("c", 2)],
    "sub/__init__.py": [("x", 1), ("c", 2), ("b", 2)],
    "json/__init__.py": [],
    "__init__.py": [("a", 1), ("b", 1), ("c", 1), ("sub", 1), ("pure", 1), ("json", 1)],
}

# The binary package the face ships in is "main"; where a package is split,
# these files ship in another one.
OTHER = ("c.py", "sub/x.py", "json/__init__.py")

WORDS = ["parse", "dump", "load", "Reader", "Writer", "config", "helper", "VERSION", "default", "backend",
         "Record", "handle", "encode", "decode", "build", "fetch", "store", "limit", "Table", "render", "Client",
         "Session", "timeout", "registry", "convert", "Error", "options", "Field", "validate", "DEBUG"]

# Tests of an if: (text, the imports it needs). Some decided on every
# interpreter, some only here, some by none (the environment flag).
TESTS = [
    ("TYPE_CHECKING", "from typing import TYPE_CHECKING"),
    ("typing.TYPE_CHECKING", "import typing"),
    ("not TYPE_CHECKING", "from typing import TYPE_CHECKING"),
    ("TYPE_CHECKING or sys.platform == \"win32\"", "from typing import TYPE_CHECKING\nimport sys"),
    ("sys.version_info >= (3, 12)", "import sys"),
    ("sys.version_info >= (3, 13)", "import sys"),
    ("sys.version_info >= (3, 10)", "import sys"),
    ("sys.version_info < (3, 12)", "import sys"),
    ("sys.version_info[:2] == (3, 11)", "import sys"),
    ("sys.version_info >= (3, 14)", "import sys"),
    ("sys.platform == \"linux\"", "import sys"),
    ("sys.platform == \"win32\"", "import sys"),
    ("sys.platform != \"win32\"", "import sys"),
    ("sys.platform.startswith(\"linux\")", "import sys"),
    ("sys.platform.startswith(\"darwin\")", "import sys"),
    ("os.name == \"nt\"", "import os"),
    ("os.name == \"posix\"", "import os"),
    ("__name__ == \"__main__\"", ""),
    ("os.environ.get(\"QUEND_FLAG\")", "import os"),
    ("sys.version_info >= (3, 12) and os.name == \"posix\"", "import sys\nimport os"),
    ("False", ""),
    ("_os.name == \"nt\"", "import os as _os"),
    ("_sys.platform == \"win32\"", "import sys as _sys"),
    ("platform == \"linux\"", "from sys import platform"),
    ("sys.platform.lower().startswith(\"win\")", "import sys"),
    ("os.name in (\"nt\", \"ce\")", "import os"),
    ("sys.platform in (\"linux\", \"darwin\")", "import sys"),
]

# A flag: a module-level name given a constant, then set under a test (one
# this system never runs, or one read from the environment), then tested.
FLAGS = [
    ["{flag} = False", "if sys.platform == \"win32\":", "    {flag} = True"],
    ["{flag} = True", "if os.name == \"nt\":", "    {flag} = False"],
    ["{flag} = os.environ.get(\"QUEND_FLAG\") is not None"],
]


@dataclass
class Package:
    """A generated package: relative file -> text, and per file the lines
    (stripped) that write its namespace or give __all__ an unshown value."""
    files: dict
    writes: dict = field(default_factory=dict)
    unshown_all: dict = field(default_factory=dict)
    # Whether the face's only public content is "from .a import *".
    star_only_face: bool = False
    # file -> the names this system's reader may leave untold in it ("*":
    # any); the files whose final __all__ the top level alone does not show.
    untold: dict = field(default_factory=dict)
    all_untold: set = field(default_factory=set)
    # The files another binary package than the face's ships, and those
    # another one ships in another folder of the module path.
    other: set = field(default_factory=set)
    # file -> the names this system's reader may offer that python3 does
    # not bind: what a test it leaves undecided guards (ModuleWriter's
    # undecided tells which).
    open: dict = field(default_factory=dict)
    elsewhere: dict = field(default_factory=dict)

    def modules(self):
        return [file for file in self.files if file.endswith(".py")]


def bound_in(lines):
    """Every name the statements `lines` bind, in any block of theirs."""
    names = set()
    for node in ast.walk(ast.parse("\n".join(lines))):
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            names.add(node.id)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.alias):
            names.add((node.asname or node.name).split(".")[0])
    return names


def indented(lines, depth=1):
    return ["    " * depth + line for line in lines]


def dotted(file, name, level):
    """The absolute name of the module `name` imported with `level` dots
    from `file`."""
    parts = [PACKAGE, *file.split("/")[:-1]]
    return ".".join([*parts[:len(parts) - level + 1], name])


class ModuleWriter:
    """One module's text, written statement by statement, keeping what it
    surely binds once run (what __all__ may list without a star import of it
    failing) and what the recorded lines are."""

    def __init__(self, rng, file, shipped, exports):
        self.rng, self.file, self.shipped = rng, file, shipped
        self.face = file.endswith("__init__.py")
        self.reach = [(name, level) for name, level in REACHES[file] if self.ships(name, level)]
        # dotted module -> the public names it surely binds, for imports of them.
        self.exports = exports
        self.header, self.blocks, self.pending_deletes = [], [], []
        # Kept in a dict: its order, unlike a set's, is the same in every
        # process, and so is every package made from a seed.
        self.sure, self.writes, self.unshown = {}, set(), set()
        # The names this system's reader may leave untold, and whether the
        # top level alone shows __all__'s final value.
        self.untold, self.all_untold = set(), False
        # (the test, the names its blocks bind) of each if on a flag or on
        # os or sys under another name: the reader leaves some undecided.
        self.tests_read = []
        self.scratch = 0

    def ships(self, name, level):
        path = dotted(self.file, name, level)[len(PACKAGE) + 1:].replace(".", "/")
        return f"{path}.py" in self.shipped or f"{path}/__init__.py" in self.shipped

    # -- names ---------------------------------------------------------
    def name(self, private=None):
        private = self.rng.random() < 0.2 if private is None else private
        return ("_" if private else "") + self.rng.choice(WORDS)

    def need(self, imports):
        for line in filter(None, imports.split("\n")):
            if line not in self.header:
                self.header.append(line)

    def bound(self, *names):
        for name in names:
            self.sure[name] = True

    def fresh_scratch(self):
        self.scratch += 1
        return f"scratch{self.scratch}"

    # -- simple binders, usable in any block ------------------------------
    def simple(self):
        """A statement binding names the way a module's body does; (lines,
        names it binds)."""
        name = self.name()
        choice = self.rng.randrange(7)
        if choice == 0:
            return [f"def {name}(*args, **kwargs):", "    return args"], [name]
        if choice == 1:
            return [f"class {name.capitalize()}:", "    pass"], [name.capitalize()]
        if choice == 2:
            return [f"{name} = {self.rng.randrange(100)}"], [name]
        if choice == 3:
            return ["import json"], ["json"]
        if choice == 4:
            return [f"from json import dumps as {name}"], [name]
        if choice == 5:
            return [f"async def {name}():", "    return None"], [name]
        return [f"{name}: int = {self.rng.randrange(9)}"], [name]

    def simple_block(self, depth, outer=""):
        """A few statements for the body of a branch under the test `outer`;
        (lines, names)."""
        lines, names = [], []
        for _ in range(self.rng.randint(1, 2)):
            more, bound = (self.simple() if depth > 1 or self.rng.random() < 0.8
                           else self.branch(depth + 1, outer))
            lines += more
            names += bound
        return lines, names

    # -- top-level statements ----------------------------------------------
    def assignment(self):
        a, b = self.name(), self.name()
        forms = [([f"{a} = {{}}"], [a]), ([f"{a}, {b} = 1, 2"], [a, b]),
                 ([f"{a}, *{b} = (1, 2, 3)"], [a, b]), ([f"{a}: str = \"on\""], [a]),
                 ([f"{a}: int"], []), ([f"{a} = 1", f"{a} += 1"], [a])]
        return self.rng.choice(forms)

    def loop_or_with(self):
        item = self.name()
        forms = [([f"for {item} in range(3):", "    pass"], [item]), ([f"for {item} in ():", "    pass"], []),
                 ([f"with contextlib.nullcontext({self.rng.randrange(9)}) as {item}:", "    pass"], [item]),
                 ([f"if ({item} := {self.rng.randrange(1, 9)}) > 0:", "    pass"], [item]),
                 ([f"_seen = [({item} := n) for n in range(2)]"], [item, "_seen"])]
        lines, names = self.rng.choice(forms)
        if "contextlib" in lines[0]:
            self.need("import contextlib")
        # This system's reader reads no loop, no target of with and no :=.
        self.untold.update(names)
        return lines, names

    def global_in_function(self):
        name, setup = self.name(), f"_setup_{self.rng.choice(WORDS).lower()}"
        lines = [f"def {setup}():", f"    global {name}", f"    {name} = True"]
        # Nor what a function binds at the top level.
        self.untold.add(name)
        if self.rng.random() < 0.5:
            return lines + [f"{setup}()"], [setup, name]
        return lines, [setup]

    def deletion(self):
        """A name bound only to be deleted further down, as modules clean up
        what they used while loading."""
        scratch = ("_" if self.rng.random() < 0.5 else "") + self.fresh_scratch()
        self.pending_deletes.append(scratch)
        return self.rng.choice([[f"{scratch} = [1, 2]"], [f"import json as {scratch}"],
                                [f"for {scratch} in range(2):", "    pass"]]), []

    def stdlib_import(self):
        alias = self.name()
        forms = [(["import json"], ["json"]), (["import os.path"], ["os"]), ([f"import json as {alias}"], [alias]),
                 (["from collections import OrderedDict"], ["OrderedDict"]),
                 ([f"from os import path as {alias}"], [alias])]
        return self.rng.choice(forms)

    def sibling_import(self):
        """An import of a module of the package: shipped ones in any
        spelling, and now and then one not shipped, guarded."""
        if not self.reach or self.rng.random() < 0.25:
            return self.absent_import()
        name, level = self.rng.choice(self.reach)
        full = dotted(self.file, name, level)
        exported = [n for n in self.exports.get(full, ()) if not n.startswith("_")]
        dots = "." * level
        forms = [([f"from {dots} import {name}"], [name]), ([f"import {full}"], [PACKAGE]),
                 ([f"import {full} as _{name}_module"], [f"_{name}_module"])]
        if exported:
            taken = self.rng.choice(exported)
            forms += [([f"from {dots}{name} import {taken}"], [taken]), ([f"from {full} import {taken}"], [taken])]
        return self.rng.choice(forms)

    def absent_import(self):
        name = self.name(private=False)
        forms = [
            (["try:", f"    from .cext import {name}", "except ImportError:", "    pass"], []),
            (["try:", "    from .cext import parse", "except ImportError:", "    from .pure import parse"],
             ["parse"]),
            (["try:", "    from . import cext", "except ImportError:", "    cext = None"], ["cext"]),
            (["try:", "    import quendabsent", "except ImportError:", "    quendabsent = None"], ["quendabsent"]),
            (["try:", "    import json as fastjson", "except ImportError:", "    fastjson = None"], ["fastjson"]),
            (["try:", f"    from .cext import {name}", "except ImportError:", f"    {name} = None"], [name]),
        ]
        if ("pure", 1) not in self.reach:
            forms = [form for form in forms if "pure" not in "".join(form[0])]
        if self.face and "sub/__init__.py" not in self.shipped:
            forms.append((["try:", "    from . import sub", "except ImportError:", "    sub = None"], ["sub"]))
        return self.rng.choice(forms)

    def star_import(self):
        if self.reach and self.rng.random() < 0.9:
            name, level = self.rng.choice(self.reach)
            spelling = self.rng.choice([f"{'.' * level}{name}", dotted(self.file, name, level)])
            return [f"from {spelling} import *"], []
        return ["from math import *"], []

    def branch(self, depth=1, outer=""):
        """An if on a test decided here, everywhere or nowhere, with an
        else now and then; what it binds is not sure. A test is never
        asked again inside a branch of itself: the branch it then takes is
        no choice (no package writes that)."""
        test, imports = self.rng.choice([each for each in TESTS if each[0] != outer])
        self.need(imports)
        body, names = self.simple_block(depth, test)
        body += self.all_addition(names)
        lines = [f"if {test}:", *indented(body)]
        if self.rng.random() < 0.5:
            other, more = self.simple_block(depth, test)
            lines += ["else:", *indented(other + self.all_addition(more))]
            names += more
        self.tests_read.append((test, lines))
        return lines, []

    def all_addition(self, names):
        """__all__ given a name the same block binds, as modules export
        what a version or platform offers; only where __all__ is then a
        list."""
        public = [n for n in names if not n.startswith("_")]
        if not self.list_all or not public or self.rng.random() < 0.5:
            return []
        name = self.rng.choice(public)
        return [self.rng.choice([f"__all__.append(\"{name}\")", f"__all__ += [\"{name}\"]",
                                 f"__all__.extend([\"{name}\"])", f"__all__.insert(0, \"{name}\")"])]

    def match(self):
        self.need("import sys")
        name, other = self.name(), self.name()
        forms = [
            ["match sys.platform:", "    case \"win32\":", f"        {name} = 1", "    case _:", f"        {other} = 2"],
            ["match sys.version_info[:2]:", "    case (3, 11):", f"        {name} = 1",
             "    case (major, minor) if minor >= 12:", f"        {other} = 2"],
            ["match (1, 2):", "    case (first, second):", f"        {name} = first"],
        ]
        # Nor a match's cases.
        self.untold.update({name, other, "major", "minor", "first", "second"})
        return self.rng.choice(forms), []

    def namespace_read(self):
        """A read of the module's own namespace, which binds nothing."""
        self.need("import sys")
        forms = [(["_this = sys.modules[__name__]", "_found = getattr(_this, \"parse\", None)"], ["_this", "_found"]),
                 (["_this = sys.modules[__name__]", "_is_module = isinstance(_this, type(sys))"],
                  ["_this", "_is_module"]),
                 (["_loaded = getattr(sys.modules[__name__], \"load\", None)"], ["_loaded"]),
                 (["_names_so_far = sorted(locals())"], ["_names_so_far"]),
                 (["_ns = {}", "exec(\"value = 1\", _ns)"], ["_ns"]),
                 (["_os = __import__(\"os\", globals(), locals(), [\"*\"])"], ["_os"]),
                 (["if \"parse\" in globals():", "    pass"], []),
                 (["_default = globals().get(\"default\")"], ["_default"]),
                 (["_g = globals()", "_has_parse = \"parse\" in _g"], ["_g", "_has_parse"])]
        return self.rng.choice(forms)

    def namespace_write(self):
        """A write of the module's own namespace, at the top level or in a
        function (called or not); the line is recorded. The name written is
        not sure: 3.12.1's exec at the top level misses the module's names
        after a comprehension with := and a star import."""
        self.need("import sys")
        name = self.name(private=False)
        anywhere = [f"globals()[\"{name}\"] = 1", f"globals().update({name}=2)",
                    f"setattr(sys.modules[__name__], \"{name}\", 4)"]
        # In a function, exec and vars() write the function's own names.
        top_level = [f"exec(\"{name} = 3\")", f"vars().update({name}=5)"]
        self.untold.add(name)
        if self.rng.random() < 0.2:
            return self.module_object_write(name)
        if self.rng.random() < 0.3:
            line = self.rng.choice(anywhere)
            install = f"_install_{name.lower()}"
            lines = [f"def {install}():", f"    {line}"] + ([f"{install}()"] if self.rng.random() < 0.5 else [])
            names = [install]
        else:
            line = self.rng.choice(anywhere + top_level)
            lines, names = [line], []
        self.writes.add(line)
        return lines, names

    def module_object_write(self, name):
        """A write through the module object reached by a computed name,
        sys.modules under another name, a second name for it, or exec on
        the module's own globals."""
        forms = [["_modname = globals()[\"__name__\"]", "_self = sys.modules[_modname]",
                  f"setattr(_self, \"{name}\", 6)"],
                 ["from sys import modules as sys_modules", f"setattr(sys_modules[__name__], \"{name}\", 7)"],
                 ["_this = sys.modules[__name__]", "_same = _this", f"setattr(_same, \"{name}\", 8)"],
                 [f"exec(\"{name} = 9\", sys._getframe().f_globals)"]]
        lines = self.rng.choice(forms)
        self.writes.add(lines[-1])
        return lines, [n for n in ("_modname", "_self", "sys_modules", "_this", "_same") if f"{n} =" in "".join(lines)
                       or f"as {n}" in "".join(lines)]

    def flag(self):
        """A flag, then a block under it: decided here where its test is,
        open where the environment sets it."""
        self.need("import sys\nimport os")
        name = f"_{self.rng.choice(WORDS).lower()}_enabled"
        lines = [line.format(flag=name) for line in self.rng.choice(FLAGS)]
        body, bound = self.simple_block(2)
        block = [f"if {name}:", *indented(body + self.all_addition(bound))]
        lines += block
        self.tests_read.append((name, block))
        return lines, [name]

    def enum_helper(self):
        """Names an enum helper writes into the module; its line is
        recorded."""
        self.need("import enum")
        prefix = self.rng.choice(WORDS).upper()
        if self.rng.random() < 0.5:
            call = f"enum.IntEnum._convert_(\"{prefix.capitalize()}Kind\", __name__, lambda n: n.startswith(\"{prefix}_\"))"
            lines, written = [f"{prefix}_ONE = 1", f"{prefix}_TWO = 2", call], [f"{prefix.capitalize()}Kind"]
            bound = [f"{prefix}_ONE", f"{prefix}_TWO"]
        else:
            call = "@enum.global_enum"
            lines = [call, f"class {prefix.capitalize()}Mode(enum.IntFlag):", f"    {prefix}_READ = 1",
                     f"    {prefix}_WRITE = 2"]
            written, bound = [f"{prefix}_READ", f"{prefix}_WRITE"], [f"{prefix.capitalize()}Mode"]
        self.writes.add(call)
        self.untold.update(written)
        return lines, bound + written

    STATEMENTS = [("simple", 6), ("assignment", 3), ("loop_or_with", 2), ("global_in_function", 1),
                  ("deletion", 1), ("stdlib_import", 2), ("sibling_import", 3), ("absent_import", 1),
                  ("star_import", 2), ("branch", 5), ("match", 1), ("namespace_read", 1),
                  ("namespace_write", 0.5), ("flag", 1), ("enum_helper", 0.3)]

    def body(self, count):
        makers, weights = zip(*self.STATEMENTS)
        for _ in range(count):
            maker = self.rng.choices(makers, weights)[0]
            lines, names = getattr(self, maker)()
            self.blocks.append(lines)
            self.bound(*names)
            if self.pending_deletes and self.rng.random() < 0.4:
                self.blocks.append([f"del {self.pending_deletes.pop(0)}"])
        self.blocks += [[f"del {scratch}"] for scratch in self.pending_deletes]

    # -- __all__ ---------------------------------------------------------------
    def listed(self, pool, at_least=0):
        count = self.rng.randint(at_least, min(len(pool), 4)) if pool else 0
        return self.rng.sample(pool, count)

    @staticmethod
    def spelt(names, tuple_form=False):
        inner = ", ".join(f"\"{n}\"" for n in names)
        return f"({inner}{',' if len(names) == 1 else ''})" if tuple_form else f"[{inner}]"

    def all_statements(self):
        """The top-level statements that give __all__ its values, in order;
        names only from those the module surely binds, so a star import of
        it never fails."""
        pool = [n for n in self.sure if not n.startswith("_")]
        pool += [n for n in self.sure if n.startswith("_") and self.rng.random() < 0.1]
        if self.mode == "tuple":
            return [[f"__all__ = {self.spelt(self.listed(pool), True)}"]]
        if self.mode == "function":
            self.all_untold = True
            lines = ["def _export():", "    global __all__", f"    __all__ = {self.spelt(self.listed(pool))}"]
            return [lines + (["_export()"] if self.rng.random() < 0.7 else [])]
        if self.mode == "computed":
            return [self.computed(pool, "__all__ = [name for name in dir() if not name.startswith(\"_\")]")]
        return self.list_statements(pool)

    def computed(self, pool, *more):
        """__all__ given a value its text does not show; the line is
        recorded."""
        self.all_untold = True
        line = self.rng.choice([f"__all__ = [name for name in {self.spelt(self.listed(pool), True)}]",
                                f"__all__ = sorted({self.spelt(self.listed(pool))})", *more])
        self.unshown.add(line)
        return [line]

    def list_statements(self, pool):
        content = self.listed(pool)
        statements = [[f"__all__ = {self.spelt(content)}"]]
        for _ in range(self.rng.randint(0, 3)):
            content = self.list_operation(pool, content, statements)
        return statements

    def list_operation(self, pool, content, statements):
        """One more statement on a list __all__; returns what it surely
        holds after, for a later remove()."""
        choice = self.rng.randrange(9)
        if choice == 0 and pool:
            added = self.listed(pool, 1)
            statements.append([f"__all__ += {self.spelt(added)}"])
            return content + added
        if choice == 1 and pool:
            added = self.listed(pool, 1)
            statements.append([self.rng.choice([f"__all__.append(\"{added[0]}\")",
                                                f"__all__.insert(0, \"{added[0]}\")"])])
            return content + added[:1]
        if choice == 2 and pool:
            added = self.listed(pool, 1)
            statements.append([f"__all__.extend({self.spelt(added, True)})"])
            return content + added
        if choice == 3 and content:
            gone = self.rng.choice(content)
            line = f"__all__.remove(\"{gone}\")"
            self.unshown.add(line)
            statements.append([line])
            return [n for n in content if n != gone]
        if choice == 4:
            # Replaced further down, at the top level or by a function
            # that declares it global (called or not).
            added = self.listed(pool)
            replacement = [f"__all__ = {self.spelt(added)}"]
            if self.rng.random() < 0.5:
                self.all_untold = True
                replacement = ["def _export():", "    global __all__", f"    {replacement[0]}"]
                if self.rng.random() < 0.5:
                    statements.append(replacement)
                    return content
                replacement.append("_export()")
            statements.append(replacement)
            return added
        if choice == 5:
            statements.append(self.computed(pool))
            return []
        if choice == 6 and pool:
            return self.all_in_loop(pool, statements)
        if choice == 7 and pool:
            added = self.listed(pool, 1)
            line = "__all__.append(_name)"
            self.unshown.add(line)
            self.all_untold = True
            statements.append([f"for _name in {self.spelt(added, True)}:", f"    {line}"])
            return content + added
        if choice == 8:
            return content + [self.exported(statements)]
        return content

    def all_in_loop(self, pool, statements):
        """__all__ given in a loop that a break leaves before a second
        value replaces the first."""
        first, second = self.listed(pool, 1), self.listed(pool)
        self.all_untold = True
        statements.append(["for _attempt in range(2):", f"    __all__ = {self.spelt(first)}",
                           "    if _attempt == 0:", "        break", f"    __all__ = {self.spelt(second)}"])
        return first

    def exported(self, statements):
        """A function an export decorator adds to __all__; its name."""
        name = f"{self.rng.choice(WORDS).lower()}_api"
        line = "__all__.append(obj.__name__)"
        self.unshown.add(line)
        self.all_untold = True
        statements.append(["def _public(obj):", f"    {line}", "    return obj", "@_public",
                           f"def {name}():", "    return None"])
        return name

    def write(self, count):
        """The module's text."""
        self.mode = self.rng.choices(["none", "list", "tuple", "function", "computed"], [5, 4, 1, 1, 1])[0]
        self.list_all = self.mode == "list"
        self.body(count)
        blocks = list(self.blocks)
        statements = self.all_statements() if self.mode != "none" else []
        if self.mode == "computed":
            # A value read from dir() comes last, once every name is bound.
            blocks += statements
        elif statements:
            # The first value at the top, as modules write it; the others
            # anywhere after, in their order.
            spots = sorted(self.rng.randint(0, len(blocks)) for _ in statements[1:])
            for offset, (spot, lines) in enumerate(zip(spots, statements[1:])):
                blocks.insert(spot + offset, lines)
            blocks.insert(0, statements[0])
        # pure stays: every fallback import takes parse from it.
        if not self.face and self.file != "pure.py" and self.rng.random() < 0.03:
            blocks.append(self.replaced())
        docstring = [f"\"\"\"The {self.file} module of a generated package.\"\"\""]
        text = "\n".join(docstring + self.header + [line for block in blocks for line in block]) + "\n"
        self.open = self.undecided(text)
        return text

    def undecided(self, text):
        """The names this system's reader may offer though python3 binds
        none of them, left open in it: a flag in a module that may write
        its namespace (globals(), setattr, exec, sys.modules) or rebinds
        it stays undecided, and so does one a star import may rebind (its
        target's __all__ may list it, or the reader cannot follow it, as
        math); a test of a public name (from sys import platform) where a
        star import may rebind it, or of _os or _sys given another value
        too; in a face, a test of any name but os and sys where a module
        of its package it imports may set it."""
        writes = re.search(r"globals\(\)|vars\(|locals\(\)|exec\(|eval\(|setattr\(|modules|__dict__", text)
        star = re.search(r"^from \S+ import \*$", text, re.MULTILINE)
        own = self.face and re.search(rf"^\s*(from \.|(from|import) {PACKAGE}\b)", text, re.MULTILINE)
        names = set()
        for test, lines in self.tests_read:
            flag = test.startswith("_") and test.endswith("_enabled")
            rebound = flag and len(re.findall(rf"^\s*{test} = ", text, re.MULTILINE)) > 1
            public = re.search(r"\b(platform|name) (==|!=|in|not in) ", test) and not re.search(r"\.(platform|name)", test)
            # _os or _sys given another value too (_os = __import__("os")).
            alias = re.match(r"(_os|_sys)\.", test)
            realiased = alias and re.search(rf"^{alias.group(1)} = ", text, re.MULTILINE)
            if (flag and (writes or rebound or star or own)) or (public and (star or own)) or realiased:
                names.update(bound_in(lines))
        return names

    def replaced(self):
        """Another module put in this one's place in sys.modules, as the
        last statement: what an import binds is none of the text's names.
        The line is recorded."""
        self.need("import sys")
        line = "sys.modules[__name__] = _replacement"
        self.writes.add(line)
        self.untold.add("*")
        self.sure = {"version": True}
        return ["_replacement = type(sys)(__name__)", "_replacement.version = 2", line]


def star_only_face(rng):
    """A face whose only public content is a star import of a: what it
    offers from it is what that star import brings."""
    lines = ["\"\"\"A package that offers what its module a offers.\"\"\"", "from .a import *"]
    if rng.random() < 0.5:
        lines.insert(1, "_version = \"1.0\"")
    return "\n".join(lines) + "\n"


# A subpackage named like the standard library's json, importing from it.
JSON_FACE = """\"\"\"A subpackage named like a module it imports from.\"\"\"
from json import dumps, decoder
from json.decoder import JSONDecodeError
"""


def layers(depth):
    """A subpackage whose modules each star-import both modules of the
    layer below: the last layer is reached along 2^depth paths."""
    files = {"layers/__init__.py": "from .l0_0 import *\nfrom .l0_1 import *\n"}
    for layer in range(depth):
        for side in (0, 1):
            below = [f"from .l{layer + 1}_{each} import *" for each in (0, 1)] if layer + 1 < depth else []
            files[f"layers/l{layer}_{side}.py"] = "\n".join([f"value_{layer}_{side} = {layer}", *below]) + "\n"
    return files


def layers_bound_below(depth):
    """The modules of layers that its modules import from one another:
    each import binds them in the package layers, which its text does not
    show."""
    return {f"l{layer}_{side}" for layer in range(1, depth) for side in (0, 1)}


def extra_files(rng, package):
    """The subpackages and folders beside the generated modules and the
    face's statements that import them; the modules of the package another
    folder of the module path holds, and what layers binds untold, go into
    the package's records."""
    files, face, elsewhere = {}, [], package.elsewhere
    if rng.random() < 0.1:
        files["json/__init__.py"] = JSON_FACE
        face.append(rng.choice(["from .json import dumps", "from . import json as _json", "from .json import *"]))
    if rng.random() < 0.1:
        files["data/table.json"] = "{\"rows\": []}\n"
        face.append("from . import data")
    if rng.random() < 0.01:
        depth = rng.randint(1, 20)
        files.update(layers(depth))
        package.untold["layers/__init__.py"] = layers_bound_below(depth)
        face.append(rng.choice(["from .layers import *", "from .layers import value_0_0"]))
    if rng.random() < 0.05:
        elsewhere["extra.py"] = "helper = 1\n"
        face += ["__path__ = __import__(\"pkgutil\").extend_path(__path__, __name__)",
                 rng.choice(["from .extra import helper", "from . import extra"])]
    return files, face


def generate(rng):
    """One package, its files written in the package's import order so each
    knows what the modules it imports surely bind."""
    shipped = ["c.py", "pure.py", "b.py", "a.py", "__init__.py"]
    if rng.random() < 0.4:
        shipped[4:4] = ["sub/x.py", "sub/__init__.py"]
    package, exports = Package({}), {f"{PACKAGE}.json": ["dumps", "decoder", "JSONDecodeError"]}
    extra, face_imports = extra_files(rng, package)
    shipped[-1:-1] = list(extra)
    for file in shipped:
        if file in extra:
            package.files[file] = extra[file]
        elif file == "__init__.py" and rng.random() < 0.2:
            package.files[file] = star_only_face(rng)
            package.star_only_face = True
        else:
            write_module(rng, package, file, shipped, exports, face_imports if file == "__init__.py" else [])
    if rng.random() < 0.15:
        package.other = set(OTHER) & set(shipped)
    return package


def write_module(rng, package, file, shipped, exports, first):
    """Writes one module of the package, its first statements `first`,
    and records what it binds and writes."""
    writer = ModuleWriter(rng, file, shipped, exports)
    writer.blocks += [[line] for line in first]
    if file == "pure.py":
        writer.blocks.append(["def parse(text):", "    return text"])
        writer.bound("parse")
    package.files[file] = writer.write(rng.randint(3, 12))
    package.writes[file], package.unshown_all[file] = writer.writes, writer.unshown
    package.untold[file] = writer.untold
    package.open[file] = writer.open
    if writer.all_untold:
        package.all_untold.add(file)
    module = PACKAGE if file == "__init__.py" else dotted(file, file.split("/")[-1][:-3], 1)
    exports[module.replace(".__init__", "")] = list(writer.sure)


def case(seed, number):
    """The package of case `number` under `seed`: each case from its own
    random source, so one case is made again alone."""
    return generate(random.Random(f"{seed}:{number}"))
