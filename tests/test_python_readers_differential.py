"""Both Python name readers held against the interpreters themselves, on
packages made at random from what real packages write (module_generator).

Each interpreter imports every module of every package in a child of its
own, fresh each time, and says which names the module's namespace holds
and which names a star import of it binds; a module that reads the
environment flag QUEND_FLAG is imported with it set and unset. Then:

- this system's reader names no name python3 does not bind there (in
  either run: a block that may run on the user's machine counts), and a
  face that only star-imports a offers no more than that star import
  binds;
- this system's reader records every name python3 binds that its rule
  counts (__all__'s final value, else the public names bound other than by
  importing, a face's from-imports, star imports and the submodules its
  imports name too), but where the generator wrote what it cannot tell;
- the release's reader covers every public name any interpreter binds in
  the module (a package also offering the submodules the release ships,
  as the driver adds them), and its star-import reading every name any
  interpreter's star import binds; either may answer any name (None) only
  where the module, or what its star imports reach, writes its namespace,
  gives __all__ a value its text does not show, or star-imports a module
  that is no source file of the package. It reads only the files of the
  face's binary package: a package split over two leaves the other's
  files out of the release's file list;
- both answer each package within READ_SECONDS, read in a child that is
  ended where it does not.

QUEND_READER_SEED and QUEND_READER_CASES choose another seed and count (by
default 500 packages for each core the test may use, 4000 at most). A
failing case is shrunk, statement by statement, to the smallest package
that still fails (each step held against the interpreters again) and
printed with its seed and case number.
"""
import ast
import concurrent.futures
import contextlib
import dataclasses
import importlib.util
import itertools
import json
import os
import select
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import module_generator
from helpers import PYTHON, ROOT, RecordingLog, lay_out, newer_pythons, python_env, run_in_own_session

from Sulvane import groundwork

SEED = int(os.environ.get("QUEND_READER_SEED") or 7621)
# By default as many packages as the cores this process may use check in a
# few minutes (4000 on 8), so the suite fits a small machine's CI.
CASES = int(os.environ.get("QUEND_READER_CASES") or min(4000, 500 * len(os.sched_getaffinity(0))))

# Where the generated package stands, as a release package installs it: the
# driver finds the release's absolute star imports on its site folder.
SITE = "/usr/lib/python3/dist-packages"
# Another folder of the module path, after it, where another package puts
# modules of the package.
ELSEWHERE = "/usr/local/lib/python3/dist-packages"
PACKAGE = module_generator.PACKAGE

# How long one property's failures may be shrunk, and how many are listed.
SHRINK_SECONDS = 15
LISTED = 200

# A fresh import of each module, one package after another: the module's
# names and what a star import of it binds, or why it could not be
# imported.
CHILD = r"""
import importlib, json, sys

def forget(package):
    for name in [name for name in sys.modules if name == package or name.startswith(package + ".")]:
        del sys.modules[name]

def seen(module):
    forget("quendpkg")
    imported = importlib.import_module(module)
    names = sorted(vars(imported))
    star = {}
    exec(f"from {module} import *", star)
    listed = getattr(imported, "__all__", None)
    return [names, sorted(set(star) - {"__builtins__"}), None if listed is None else sorted(map(str, listed))]

def main():
    with open(sys.argv[1]) as f:
        packages = json.load(f)
    answers = []
    for folders, modules in packages:
        sys.path[:0] = folders
        importlib.invalidate_caches()
        found = {}
        for module in modules:
            try:
                found[module] = seen(module)
            except Exception as error:
                found[module] = f"{type(error).__name__}: {error}"
        del sys.path[:len(folders)]
        answers.append(found)
    json.dump(answers, sys.stdout)

main()
"""

# The fields of a node (ast) that hold statements; an except clause's and a
# match case's are their body.
STATEMENT_LISTS = ("body", "orelse", "finalbody")


def load_release_driver():
    spec = importlib.util.spec_from_file_location("python_release", ROOT / "driver" / "python_release.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def module_name(file):
    """quendpkg.sub for sub/__init__.py, quendpkg.a for a.py."""
    parts = file[:-len(".py")].split("/")
    return ".".join([PACKAGE, *parts[:-1], *([] if parts[-1] == "__init__" else parts[-1:])])


def submodule_names(package):
    """The modules and subpackages shipped right in the package."""
    return {file.split("/")[0].removesuffix(".py") for file in package.files} - {"__init__"}


# -- what the interpreters bind ------------------------------------------------

def interpreter_runs():
    """(python, flag set) of every run: this system's python3 and each newer
    one here, the environment flag set and unset."""
    return [(python, flag) for python in [PYTHON, *newer_pythons()] for flag in (False, True)]


def import_in(python, flag, listing, child):
    # -I leaves out the user's site folder and every PYTHON* variable; -B
    # leaves the generated tree as it was written, with no __pycache__.
    env = {"PATH": os.environ["PATH"], "PYTHONHASHSEED": "0", **({"QUEND_FLAG": "1"} if flag else {})}
    done = run_in_own_session([python, "-I", "-B", str(child), str(listing)], 600, env=env)
    assert done.returncode == 0, f"{python}: {done.stderr}"
    return json.loads(done.stdout)


@dataclass
class Bound:
    """One package's modules as the interpreters import them: module ->
    the names its namespace holds and the names a star import of it binds,
    each a union over runs; here for python3's runs, release for all."""
    here: dict
    here_star: dict
    release: dict
    release_star: dict
    errors: list
    # module -> every name __all__ ends with in python3's runs, where it
    # ends set.
    here_all: dict = field(default_factory=dict)


def bound_by_interpreters(sites, packages, folder, runs, meanwhile):
    """A Bound for each package laid out at its site folders (the module
    path's first ones, in their order); `meanwhile`
    is called while the interpreters import."""
    child, listing = folder / "child.py", folder / "listing.json"
    child.write_text(CHILD)
    listing.write_text(json.dumps([[list(map(str, folders)), [module_name(f) for f in package.modules()]]
                                   for folders, package in zip(sites, packages)]))
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        pending = [pool.submit(import_in, *run, listing, child) for run in runs]
        meanwhile()
        answers = [future.result() for future in pending]
    return [bound_in(package, [(run, answer[n]) for run, answer in zip(runs, answers)])
            for n, package in enumerate(packages)]


def bound_in(package, seen):
    bound = Bound({}, {}, {}, {}, [])
    for (python, flag), found in seen:
        for module, names in found.items():
            if isinstance(names, str):
                bound.errors.append(f"{python}{' QUEND_FLAG=1' if flag else ''}: {module}: {names}")
                continue
            tables = [(bound.release, bound.release_star)]
            if python == PYTHON:
                tables.append((bound.here, bound.here_star))
                if names[2] is not None:
                    bound.here_all.setdefault(module, set()).update(names[2])
            for namespace, star in tables:
                namespace.setdefault(module, set()).update(names[0])
                star.setdefault(module, set()).update(names[1])
    return bound


# -- what the readers say -----------------------------------------------------

@contextlib.contextmanager
def module_path(folders):
    """PYTHONPATH naming the site `folders`, where this system's reader
    follows an absolute star import as the probes' python3 would."""
    before = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(map(str, folders))
    try:
        yield
    finally:
        if before is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = before


@dataclass
class Read:
    """What the readers say of each file of one package (None: any name);
    late where they gave no answer within READ_SECONDS."""
    here: dict
    release: dict
    release_star: dict
    late: bool = False


def read_by_readers(tree, folders, files, split, driver):
    """What both readers say of the package's files: this system's of the
    installed `files` at the first site of `folders`, the release's of those
    its binary package ships in `tree` (the release's file list), found as
    the driver finds them; where the package is `split`, the release has
    another binary package of its source the check did not fetch."""
    collector = groundwork.BaseCollect(None, RecordingLog())
    _, in_trees, shipped_folders = driver.release_files({PACKAGE: ["main"]}, {"main": str(tree)}, lambda path: path)
    modules = driver.ReleaseModules(collector, in_trees, driver.release_suffixes(None, None), shipped_folders,
                                    NothingMoreFetched(split))
    # The release's module path is its site folder, where the package stands.
    modules.module_path = [SITE]
    read = Read({}, {}, {})
    with module_path(folders):
        for file in files:
            read.here[file] = collector.get_pyfile_attributes(str(folders[0] / PACKAGE / file))
    installed = {file: f"{SITE}/{PACKAGE}/{file}" for file in files if f"{SITE}/{PACKAGE}/{file}" in in_trees}
    offered = modules.offered_all(list(installed.values()))
    for file, install in installed.items():
        read.release[file] = offered[install]
        read.release_star[file] = star_reading(modules, install)
    return read


class NothingMoreFetched:
    """The driver's lookup of own modules the fetched package lacks, where
    nothing more can be fetched: no package here ships the package, and
    where it is `split`, the other binary package of its source could not
    be fetched."""

    def __init__(self, split):
        self.trees, self.others = {}, {f"{PACKAGE}-rest"} if split else set()

    def fetch(self, names, why):
        return {}, set()

    def unfetched(self):
        return self.others

    def built_beside(self, packages):
        return {package: sorted(self.others) for package in packages}

    def owners_here(self, paths):
        return {}

    def names_of(self, owners):
        return {}

    def staying(self, owners):
        return set()


def star_reading(modules, install):
    """What a star import of the release's file brings, its own star
    imports followed as the driver follows them, a package's submodules
    added as the driver adds them."""
    return modules.with_submodules(install, modules.collector.get_release_star_imported_names(
        modules.source(install), lambda module, level: modules.star_imported(install, module, level),
        modules.shipped_beside(install)))


def reader_main(listing):
    """Reads the packages of the listing one after another, a line of JSON
    for each as soon as it is read: the harness tells a hang from an
    answer."""
    driver = load_release_driver()
    with open(listing) as f:
        packages = json.load(f)
    for tree, folders, files, split in packages:
        read = read_by_readers(Path(tree), [Path(folder) for folder in folders], files, split, driver)
        print(json.dumps([read.here, read.release, read.release_star]), flush=True)


# How long both readers may take over one package: a star-import graph of
# 2^20 paths is read in well under a second.
READ_SECONDS = 10

READER = "import sys, test_python_readers_differential as t; t.reader_main(sys.argv[1])"


def read_within(folder, entries):
    """The Read of each (tree, site folders, package), each package given
    READ_SECONDS; one that takes longer is late, and the packages after it
    are read by a fresh reader."""
    reads = []
    while len(reads) < len(entries):
        reads += read_until_late(folder, entries[len(reads):])
    return reads


def line_within(fd, pending, seconds):
    """The next line the file descriptor gives within `seconds` (b"" at its
    end), `pending` holding what was read past the last one; None where
    none comes in time."""
    deadline = time.monotonic() + seconds
    while b"\n" not in pending:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return b""
        pending += chunk
    line, _, rest = bytes(pending).partition(b"\n")
    pending[:] = rest
    return line


def read_until_late(folder, entries):
    listing = folder / f"reading{len(list(folder.glob('reading*.json')))}.json"
    listing.write_text(json.dumps([[str(tree), list(map(str, folders)), package.modules(), bool(package.other)]
                                   for tree, folders, package in entries]))
    reads, pending = [], bytearray()
    with open(listing.with_suffix(".err"), "w+") as errors, subprocess.Popen(
            [PYTHON, "-c", READER, str(listing)], stdout=subprocess.PIPE, stderr=errors, env=python_env(),
            start_new_session=True) as proc:
        try:
            for _ in entries:
                line = line_within(proc.stdout.fileno(), pending, READ_SECONDS)
                if line is None:
                    reads.append(Read({}, {}, {}, late=True))
                    break
                if not line:
                    errors.seek(0)
                    raise AssertionError(f"the reader ended: {errors.read()[-3000:]}")
                reads.append(Read(*json.loads(line)))
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
    return reads


# -- one batch of packages, both sides ------------------------------------------

@dataclass
class Case:
    """A generated package, numbered in its seed, once checked with what
    the interpreters bound and what the readers said."""
    number: int
    package: module_generator.Package
    bound: Bound = None
    read: Read = None


class Checker:
    """Lays out packages, each in a folder of its own never used again (this
    system's reader keeps an answer per file), and asks both sides."""

    def __init__(self, folder):
        self.folder, self.batches = Path(folder), itertools.count()
        self.runs = interpreter_runs()

    def check(self, cases):
        batch = self.folder / f"batch{next(self.batches)}"
        # Each package at its site folder and, where it spreads its
        # __path__, what another folder of the module path holds of it.
        sites = [(batch / f"p{n}" / SITE.lstrip("/"), batch / f"p{n}" / ELSEWHERE.lstrip("/"))
                 for n in range(len(cases))]
        trees = [batch / f"p{n}-release" for n in range(len(cases))]
        for (site, elsewhere), tree, case in zip(sites, trees, cases):
            lay_out(site / PACKAGE, case.package.files)
            lay_out(elsewhere / PACKAGE, case.package.elsewhere)
            # The release's file list: its binary package of the face.
            lay_out(tree / SITE.lstrip("/") / PACKAGE,
                    {file: text for file, text in case.package.files.items() if file not in case.package.other})

        def read():
            for case, each in zip(cases, read_within(batch, list(zip(trees, sites, [c.package for c in cases])))):
                case.read = each

        bound = bound_by_interpreters(sites, [case.package for case in cases], batch, self.runs, read)
        for case, each in zip(cases, bound):
            case.bound = each
        return cases


# -- the properties -------------------------------------------------------------
# Each maps a checked case to its failures: (file, the names at issue, or
# None where the reader answered any name without a cause).

def lines_of(package, file):
    return {line.strip() for line in package.files[file].splitlines()}


def imported_module(file, node):
    """The absolute name of the module an ImportFrom node of `file` names."""
    if not node.level:
        return node.module
    return module_generator.dotted(file, node.module or "", node.level).rstrip(".")


def is_star_import(node):
    return isinstance(node, ast.ImportFrom) and any(alias.name == "*" for alias in node.names)


def star_target(package, file, node, shipped=None):
    """The file the star import `node` of `file` names within the package,
    None where it names no source file of it among `shipped` (a C module, a
    module not shipped; by default the installed files)."""
    full = imported_module(file, node)
    return next((f for f in shipped or package.modules() if module_name(f) == full), None)


def star_targets(package, file, shipped=None):
    """The file each star import of `file` names (star_target)."""
    return [star_target(package, file, node, shipped)
            for node in ast.walk(ast.parse(package.files[file])) if is_star_import(node)]


def release_shipped(package):
    return [file for file in package.modules() if file not in package.other]


def may_answer_any(package, file, star=False, reading=frozenset()):
    """Whether the release's reader may answer any name for `file` (for a
    star import of it where `star`): it writes its namespace, gives __all__
    a value its text does not show (star), or star-imports what may bring
    any name."""
    lines = lines_of(package, file)
    if lines & package.writes.get(file, set()) or (star and lines & package.unshown_all.get(file, set())):
        return True
    return any(target is None or target in reading or may_answer_any(package, target, True, reading | {file})
               for target in star_targets(package, file, release_shipped(package)))


def public(names):
    return {name for name in names if not name.startswith("_")}


def open_here(package, file, reading=frozenset()):
    """What the reader may offer of `file` though python3 binds it not:
    what a test it leaves open guards there or in what its star imports
    reach."""
    names = set(package.open.get(file, ()))
    for target in star_targets(package, file):
        if target is not None and target not in reading:
            names |= open_here(package, target, reading | {file})
    return names


def here_offers_only_bound_names(case):
    """This system's reader names only names python3 binds in the module,
    but for what a test it leaves open guards (module_generator's
    undecided)."""
    unbound = {file: set(case.read.here[file]) - case.bound.here[module_name(file)] - open_here(case.package, file)
               for file in case.package.modules()}
    return [(file, sorted(names)) for file, names in unbound.items() if names]


def here_star_only_face_offers_what_the_star_import_binds(case):
    """A face whose only public content is "from .a import *" offers no
    more than python3's star import of a binds, besides the submodules
    python3 binds in it."""
    if not case.package.star_only_face:
        return []
    submodules = case.bound.here[PACKAGE] & submodule_names(case.package)
    extra = (set(case.read.here["__init__.py"]) - case.bound.here_star[f"{PACKAGE}.a"] - submodules -
             open_here(case.package, "__init__.py"))
    return [("__init__.py", sorted(extra))] if extra else []


class Bindings(ast.NodeVisitor):
    """The names a module's text binds at its top level: by importing
    (plain imports and from-imports apart) and otherwise, names declared
    global in its functions among them; the submodules of the package its
    imports name."""

    def __init__(self, file, text):
        self.file, self.plain, self.taken, self.other, self.submodules = file, set(), set(), set(), set()
        self.visit(ast.parse(text))

    def own(self, full):
        prefix = module_name(self.file) + "."
        if full and full.startswith(prefix):
            self.submodules.add(full[len(prefix):].split(".")[0])

    def visit_Import(self, node):
        for alias in node.names:
            self.plain.add(alias.asname or alias.name.split(".")[0])
            self.own(alias.name)

    def visit_ImportFrom(self, node):
        full = imported_module(self.file, node)
        self.own(full)
        for alias in node.names:
            if alias.name != "*":
                self.taken.add(alias.asname or alias.name)
                self.own(f"{full}.{alias.name}")

    def visit_FunctionDef(self, node):
        self.other.add(node.name)
        self.other.update(name for inner in ast.walk(node) if isinstance(inner, ast.Global) for name in inner.names)

    visit_AsyncFunctionDef = visit_ClassDef = visit_FunctionDef

    def visit_Lambda(self, node):
        pass

    def visit_comprehension(self, node):
        # Its own target is the comprehension's; a := in it binds here.
        self.visit(node.iter)
        for test in node.ifs:
            self.visit(test)

    def visit_Name(self, node):
        if isinstance(node.ctx, ast.Store):
            self.other.add(node.id)

    def visit_MatchAs(self, node):
        self.other.update(filter(None, [node.name]))
        self.generic_visit(node)

    visit_MatchStar = visit_MatchAs


def star_untold(case, file, known, reading=frozenset()):
    """What a star import of `file` may bring that this system's reader
    cannot tell: None for any name (no source file of the package, one
    whose final __all__ the top level alone does not show or that puts
    another object in its place, a star import that comes back), nothing
    where the top level shows its final __all__, else the names written
    into it by a way its text does not show and what its own star imports
    may bring so, in either spelling, along every chain. `known` keeps each
    file's answer: star imports reach one file along many paths."""
    package = case.package
    if file is None or file in reading or file in package.all_untold or "*" in package.untold.get(file, ()):
        return None
    if module_name(file) in case.bound.here_all:
        return set()
    if file not in known:
        untold = set(package.untold.get(file, ()))
        for target in star_targets(package, file):
            more = star_untold(case, target, known, reading | {file})
            if more is None:
                untold = None
                break
            untold |= more
        known[file] = untold
    return known[file]


def brought_untold(case, file, known):
    """The names python3 binds in `file` by a star import the reader
    cannot tell them from: those the star import may bring so (its whole
    star import where it may bring any), but those a later top-level
    statement binds again whatever the tests. The text may bind them too,
    in a block that does not run or by an import that fails: which binding
    python3 kept is the star import's."""
    names, body = set(), ast.parse(case.package.files[file]).body
    for at, node in enumerate(body):
        if not is_star_import(node):
            continue
        target = star_target(case.package, file, node)
        brought = case.bound.here_star.get(module_name(target), set()) if target else set()
        untold = star_untold(case, target, known)
        names |= (brought if untold is None else brought & untold) - surely_bound(body[at + 1:])
    return names


def surely_bound(statements):
    """The names top-level `statements` bind once run, whatever the tests:
    by assignment (an annotation alone binds nothing), def, class or an
    import outside any block."""
    names = set()
    for node in statements:
        if isinstance(node, (ast.Assign, ast.AugAssign)) or (isinstance(node, ast.AnnAssign) and node.value):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names.update(name.id for target in targets for name in ast.walk(target) if isinstance(name, ast.Name))
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)) and not is_star_import(node):
            names.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
    return names


def counted(case, file):
    """What the rule counts in `file` that python3 binds: the final value
    of __all__ where it ends set, else the public names bound other than by
    importing; a face also what it takes with from-imports and star imports
    and the submodules its imports name. Left out: a name a plain import
    binds too (which binding python3 kept the harness cannot tell: the
    other may stand in a block that does not run), and what the reader
    cannot tell (a value of __all__ the top level alone does not show,
    names written into the module by way of its object, or brought by a
    star import it cannot tell them from)."""
    package, module = case.package, module_name(file)
    untold = package.untold.get(file, set())
    if "*" in untold:
        return set()
    if module in case.bound.here_all:
        return set() if file in package.all_untold else case.bound.here_all[module] - untold
    bindings, known = Bindings(file, package.files[file]), {}
    names = bindings.other - bindings.plain - bindings.taken
    if file.endswith("__init__.py"):
        names = (bindings.other | bindings.taken | bindings.submodules) - bindings.plain
        for target in star_targets(package, file):
            untold_there = star_untold(case, target, known)
            if untold_there is not None:
                names |= case.bound.here_star[module_name(target)] - untold_there
    return public(names & case.bound.here[module]) - untold - brought_untold(case, file, known)


def here_records_every_counted_name(case):
    """This system's reader records every name the rule counts that python3
    binds."""
    missed = {file: counted(case, file) - set(case.read.here[file]) for file in case.package.modules()}
    return [(file, sorted(names)) for file, names in missed.items() if names]


def release_covers(answers, truth, package, star):
    failures = []
    for file, names in answers.items():
        if names is None:
            if not may_answer_any(package, file, star):
                failures.append((file, None))
        elif truth[module_name(file)] - set(names):
            failures.append((file, sorted(truth[module_name(file)] - set(names))))
    return failures


def release_offers_every_bound_name(case):
    """The release's reader covers every public name any interpreter binds
    in the module; any name only with a cause."""
    truth = {module: public(names) for module, names in case.bound.release.items()}
    return release_covers(case.read.release, truth, case.package, star=False)


def release_star_covers_every_star_bound_name(case):
    """The release's reading of a star import covers every name any
    interpreter's star import of the module binds; any name only with a
    cause."""
    return release_covers(case.read.release_star, case.bound.release_star, case.package, star=True)


# -- shrinking ------------------------------------------------------------------

def statement_spans(text):
    """(first line, last line, indentation, whether alone in its block) of
    every statement, nested ones too, first lines counted from 0."""
    spans = []
    for node in ast.walk(ast.parse(text)):
        for name in STATEMENT_LISTS:
            block = getattr(node, name, None)
            if not isinstance(block, list):
                continue
            for child in block:
                if isinstance(child, ast.stmt):
                    spans.append((child.lineno - 1, child.end_lineno, child.col_offset, len(block) == 1))
    return spans


def cut(text, spans):
    """The text without the statements of `spans` (those inside another
    one go with it); a block left empty by one alone holds pass. None
    where what is left does not parse (two siblings that were a whole
    block)."""
    outermost = []
    for span in sorted(spans, key=lambda span: (span[0], -span[1])):
        if not outermost or span[0] >= outermost[-1][1]:
            outermost.append(span)
    lines = text.splitlines()
    for first, last, indent, alone in reversed(outermost):
        lines[first:last] = [" " * indent + "pass"] if alone and indent else []
    left = "\n".join(lines) + "\n" if lines else ""
    try:
        ast.parse(left)
    except SyntaxError:
        return None
    return left


def cut_package(package, cuts):
    """The package without the cuts, (file, span) each, a span of None
    emptying the file; None where a file left does not parse."""
    files = dict(package.files)
    for file in {file for file, _ in cuts}:
        spans = [span for cut_file, span in cuts if cut_file == file]
        files[file] = "" if None in spans else cut(files[file], spans)
        if files[file] is None:
            return None
    # The generator's records stay: a cut leaves each file's lines a subset
    # of those they were made for.
    return dataclasses.replace(package, files=files)


def possible_cuts(package):
    for file, text in package.files.items():
        if text:
            yield file, None
            yield from ((file, span) for span in statement_spans(text))


def still_fails(case, prop, file, names):
    """Whether the case fails `prop` on `file` as before: any name again,
    or one of the same names missed or named."""
    if case.bound.errors or case.read.late:
        return False
    for failed_file, failed_names in prop(case):
        if failed_file == file and (failed_names is None if names is None else set(failed_names or ()) & set(names)):
            return True
    return False


def size(package):
    return sum(len(text) for text in package.files.values())


def shrunk(checker, case, prop, file, names, deadline):
    """The smallest package found by taking statements out while the case
    still fails the same way. Each round checks every single cut in one
    batch, then, in another, the cuts that kept it failing taken together:
    all of them, the larger half, the larger quarter and so on down to the
    largest alone; the most that still fails is kept."""
    package = case.package

    def failing(packages):
        cases = checker.check([Case(case.number, p) for p in packages])
        return [still_fails(c, prop, file, names) for c in cases]

    while time.monotonic() < deadline:
        singles = [(cut, cut_package(package, [cut])) for cut in possible_cuts(package)]
        # A pass alone in its block stays: the same text again.
        singles = [(cut, smaller) for cut, smaller in singles if smaller and size(smaller) < size(package)]
        kept = [single for single, fails in zip(singles, failing([smaller for _, smaller in singles])) if fails]
        if not kept:
            break
        kept.sort(key=lambda single: size(single[1]))
        counts = sorted({max(1, len(kept) >> shift) for shift in range(len(kept).bit_length())}, reverse=True)
        together = [cut_package(package, [cut for cut, _ in kept[:count]]) for count in counts]
        together = [smaller for smaller in together if smaller]
        package = next((smaller for smaller, fails in zip(together, failing(together)) if fails), kept[0][1])
    return package


def shown(package):
    parts = [f"--- {file}\n{text}" for file, text in package.files.items() if text.strip()]
    empty = [file for file, text in package.files.items() if not text.strip()]
    return "\n".join(parts + ([f"--- empty: {', '.join(empty)}"] if empty else []))


def holds(package, smaller):
    """Whether every line of the smaller package stands in the same file of
    `package`: a failure of it is most likely the one already shrunk."""
    return all(not text.strip() or (file in package.files and
                                    {line.strip() for line in text.splitlines()} <= lines_of(package, file))
               for file, text in smaller.files.items())


def at_issue(names):
    if names is None:
        return "answers any name without a cause"
    return f"names at issue {names[:8]}{' ...' if len(names) > 8 else ''}"


def shrunk_failures(checker, failures, prop):
    """The smallest packages the failures shrink to (each kept failing on
    its first name at issue), with the failures that gave each, while time
    allows; a failure whose package holds one already found is passed
    over, as most likely the same."""
    deadline, found = time.monotonic() + SHRINK_SECONDS, {}
    for case, file, names in failures:
        if time.monotonic() >= deadline:
            break
        if any(holds(case.package, smaller) for smaller, _ in found.values()):
            continue
        first = None if names is None else names[:1]
        smaller = shrunk(checker, case, prop, file, first, deadline)
        found.setdefault(shown(smaller), (smaller, []))[1].append(f"case {case.number} {file}: {at_issue(first)}")
    return {text: where for text, (_, where) in found.items()}


def report(checker, cases, prop):
    """Fails the test with the failures of `prop`, one line each (the first
    LISTED), and the smallest packages the first ones shrink to."""
    failures = [(case, file, names) for case in cases if not case.read.late for file, names in prop(case)]
    if not failures:
        return
    lines = [f"{len(failures)} failures of {prop.__name__} (seed {SEED}, {CASES} cases):"]
    lines += [f"seed {SEED} case {case.number}: {file}: {at_issue(names)}" for case, file, names in failures[:LISTED]]
    if len(failures) > LISTED:
        lines.append(f"... and {len(failures) - LISTED} more")
    for text, where in shrunk_failures(checker, failures, prop).items():
        lines += ["", f"shrunk from seed {SEED} {'; '.join(where)}:", text]
    pytest.fail("\n".join(lines), pytrace=False)


# -- the tests ------------------------------------------------------------------

@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    checker = Checker(tmp_path_factory.mktemp("readers"))
    cases = checker.check([Case(n, module_generator.case(SEED, n)) for n in range(CASES)])
    broken = [f"case {case.number}: {error}" for case in cases for error in case.bound.errors]
    assert not broken, "generated packages that do not import:\n" + "\n".join(broken[:20])
    return checker, cases


def test_this_systems_reader_names_only_what_python3_binds(checked):
    report(*checked, here_offers_only_bound_names)


def test_this_systems_reader_records_every_name_the_rule_counts(checked):
    report(*checked, here_records_every_counted_name)


def test_both_readers_answer_each_package_in_time(checked):
    """A package whose star imports reach one module along many paths is
    read once per module: a reader that walks every path gives no answer.
    The late package is shown whole: each step of shrinking it would wait
    the time out again."""
    late = [case for case in checked[1] if case.read.late]
    if late:
        pytest.fail("\n".join([f"no answer within {READ_SECONDS} s for seed {SEED} case "
                               f"{', '.join(str(case.number) for case in late)}", shown(late[0].package)]),
                    pytrace=False)


def test_this_systems_star_only_face_offers_what_the_star_import_binds(checked):
    report(*checked, here_star_only_face_offers_what_the_star_import_binds)


def test_the_releases_reader_covers_every_name_an_interpreter_binds(checked):
    report(*checked, release_offers_every_bound_name)


def test_the_releases_star_import_reading_covers_what_a_star_import_binds(checked):
    report(*checked, release_star_covers_every_star_bound_name)
