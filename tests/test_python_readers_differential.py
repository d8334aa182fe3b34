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
- the release's reader covers every public name any interpreter binds in
  the module (a package also offering the submodules the release ships,
  as the driver adds them), and its star-import reading every name any
  interpreter's star import binds; either may answer any name (None) only
  where the module, or what its star imports reach, writes its namespace,
  gives __all__ a value its text does not show, or star-imports a module
  that is no source file of the package.

QUEND_READER_SEED and QUEND_READER_CASES choose another seed and count. A
failing case is shrunk, statement by statement, to the smallest package
that still fails (each step held against the interpreters again) and
printed with its seed and case number.
"""
import ast
import concurrent.futures
import contextlib
import importlib.util
import itertools
import json
import os
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import module_generator
from helpers import PYTHON, ROOT, RecordingLog, lay_out, newer_pythons, run_in_own_session

from Sulvane import groundwork

SEED = int(os.environ.get("QUEND_READER_SEED") or 7621)
CASES = int(os.environ.get("QUEND_READER_CASES") or 4000)

# Where the generated package stands, as a release package installs it: the
# driver finds the release's absolute star imports on its site folder.
SITE = "/usr/lib/python3/dist-packages"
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
    names = sorted(vars(importlib.import_module(module)))
    star = {}
    exec(f"from {module} import *", star)
    return [names, sorted(set(star) - {"__builtins__"})]

def main():
    with open(sys.argv[1]) as f:
        packages = json.load(f)
    answers = []
    for site, modules in packages:
        sys.path.insert(0, site)
        importlib.invalidate_caches()
        found = {}
        for module in modules:
            try:
                found[module] = seen(module)
            except Exception as error:
                found[module] = f"{type(error).__name__}: {error}"
        sys.path.remove(site)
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


def bound_by_interpreters(sites, packages, folder, runs, meanwhile):
    """A Bound for each package laid out at its site folder; `meanwhile`
    is called while the interpreters import."""
    child, listing = folder / "child.py", folder / "listing.json"
    child.write_text(CHILD)
    listing.write_text(json.dumps([[str(site), [module_name(f) for f in package.files]]
                                   for site, package in zip(sites, packages)]))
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
            for namespace, star in tables:
                namespace.setdefault(module, set()).update(names[0])
                star.setdefault(module, set()).update(names[1])
    return bound


# -- what the readers say -----------------------------------------------------

@contextlib.contextmanager
def module_path(site):
    """PYTHONPATH naming `site`, where this system's reader follows an
    absolute star import as the probes' python3 would."""
    before = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = str(site)
    try:
        yield
    finally:
        if before is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = before


@dataclass
class Read:
    """What the readers say of each file of one package (None: any name)."""
    here: dict
    release: dict
    release_star: dict


def read_by_readers(tree, site, package, driver):
    collector = groundwork.BaseCollect(None, RecordingLog())
    in_trees = {f"{SITE}/{PACKAGE}/{file}": (str(tree), f"{SITE}/{PACKAGE}/{file}") for file in package.files}
    modules = driver.ReleaseModules(collector, in_trees, driver.release_suffixes(None, None))
    # The release's module path is its site folder, where the package stands.
    modules.module_path = [SITE]
    read = Read({}, {}, {})
    with module_path(site):
        for file in package.files:
            read.here[file] = collector.get_pyfile_attributes(str(site / PACKAGE / file))
    for file in package.files:
        install = f"{SITE}/{PACKAGE}/{file}"
        read.release[file] = modules.offered(install)
        read.release_star[file] = star_reading(modules, install)
    return read


def star_reading(modules, install):
    """What a star import of the release's file brings, its own star
    imports followed as the driver follows them, a package's submodules
    added as the driver adds them."""
    return modules.with_submodules(install, modules.collector.get_release_star_imported_names(
        modules.source(install), lambda module, level: modules.star_imported(install, module, level),
        modules.shipped_beside(install)))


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
        self.driver, self.runs = load_release_driver(), interpreter_runs()

    def check(self, cases):
        batch = self.folder / f"batch{next(self.batches)}"
        trees = [batch / f"p{n}" for n in range(len(cases))]
        sites = [tree / SITE.lstrip("/") for tree in trees]
        for site, case in zip(sites, cases):
            lay_out(site / PACKAGE, case.package.files)

        def read():
            for tree, site, case in zip(trees, sites, cases):
                case.read = read_by_readers(tree, site, case.package, self.driver)

        bound = bound_by_interpreters(sites, [case.package for case in cases], batch, self.runs, read)
        for case, each in zip(cases, bound):
            case.bound = each
        return cases


# -- the properties -------------------------------------------------------------
# Each maps a checked case to its failures: (file, the names at issue, or
# None where the reader answered any name without a cause).

def lines_of(package, file):
    return {line.strip() for line in package.files[file].splitlines()}


def star_targets(package, file):
    """The file each star import of `file` names within the package, None
    for one that names no source file of it (a C module, a module not
    shipped)."""
    targets = []
    for node in ast.walk(ast.parse(package.files[file])):
        if isinstance(node, ast.ImportFrom) and any(alias.name == "*" for alias in node.names):
            full = module_generator.dotted(file, node.module, node.level) if node.level else node.module
            targets.append(next((f for f in package.files if module_name(f) == full), None))
    return targets


def may_answer_any(package, file, star=False, reading=frozenset()):
    """Whether the release's reader may answer any name for `file` (for a
    star import of it where `star`): it writes its namespace, gives __all__
    a value its text does not show (star), or star-imports what may bring
    any name."""
    lines = lines_of(package, file)
    if lines & package.writes.get(file, set()) or (star and lines & package.unshown_all.get(file, set())):
        return True
    return any(target is None or target in reading or may_answer_any(package, target, True, reading | {file})
               for target in star_targets(package, file))


def public(names):
    return {name for name in names if not name.startswith("_")}


def here_offers_only_bound_names(case):
    """This system's reader names only names python3 binds in the module."""
    unbound = {file: set(case.read.here[file]) - case.bound.here[module_name(file)] for file in case.package.files}
    return [(file, sorted(names)) for file, names in unbound.items() if names]


def here_star_only_face_offers_what_the_star_import_binds(case):
    """A face whose only public content is "from .a import *" offers no
    more than python3's star import of a binds, besides the submodules
    python3 binds in it."""
    if not case.package.star_only_face:
        return []
    submodules = case.bound.here[PACKAGE] & submodule_names(case.package)
    extra = set(case.read.here["__init__.py"]) - case.bound.here_star[f"{PACKAGE}.a"] - submodules
    return [("__init__.py", sorted(extra))] if extra else []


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
    return module_generator.Package(files, package.writes, package.unshown_all, package.star_only_face)


def possible_cuts(package):
    for file, text in package.files.items():
        if text:
            yield file, None
            yield from ((file, span) for span in statement_spans(text))


def still_fails(case, prop, file, names):
    """Whether the case fails `prop` on `file` as before: any name again,
    or one of the same names missed or named."""
    if case.bound.errors:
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
    failures = [(case, file, names) for case in cases for file, names in prop(case)]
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


def test_this_systems_star_only_face_offers_what_the_star_import_binds(checked):
    report(*checked, here_star_only_face_offers_what_the_star_import_binds)


def test_the_releases_reader_covers_every_name_an_interpreter_binds(checked):
    report(*checked, release_offers_every_bound_name)


def test_the_releases_star_import_reading_covers_what_a_star_import_binds(checked):
    report(*checked, release_star_covers_every_star_bound_name)
