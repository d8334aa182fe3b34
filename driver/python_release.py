"""The recorded Python imports against the target release, for a whole check
with a target release.

After the import scan, the attribute scan resolves every recorded import to
the file and package that serve it on this system. The comparer then needs
the target release's side: package -> its Python files (python_json_dict)
and file -> the names it still offers, None where it may answer any name
(pyfile_json_dict), both keyed the way this system spells them. They are
built here from the release's own packages, fetched through the private
index of the target release:

- a package is looked up under the name that holds its files after the
  upgrade (itself, or the package that replaces it); one the release has
  nothing for stays installed as it is (no finding), unless the upgrade
  removes it (python3-distutils, which needs python3 (<< 3.12)): then none
  of its files is left;
- the default Python's standard library (libpython3.X-stdlib and
  libpython3.X-minimal here) is held against the standard library of the
  release's default Python, with its version folder and extension-module
  tags spelt as this system's: a module the newer Python lacks is a lost
  file of the importing package;
- a release package that could not be fetched or unpacked judges nothing:
  the imports of its files are left alone, and the check names it as not
  judged;
- a file of the release is read from its package's unpacked tree, a star
  import in it from the module it names among the release's files, and a
  package's __init__.py also offers every submodule the release ships in
  the package that the release's Python imports (an import of it works,
  a folder of data files too); a file the check cannot read there (a link
  out of its package, a syntax this interpreter's parser refuses) may
  answer any name, as may one whose star import names a module not found
  there;
- an own module a file imports (a face's submodule, a plain module's
  sibling) that the fetched packages lack is looked for before it is
  decided: the release's versions of the packages that ship it here, then
  the release's other packages built from the importer's source, are
  fetched and their files read. One no fetched package ships is gone where
  a package here ships it, and unknown where none does or a package that
  could tell could not be fetched: the log names it with the packages
  looked at, and what is taken from it may be any name. The package
  offers one its modules import unless it is gone (looked for only where
  this system records its name for the package).

A name python3 binds in a file here is not held against the release where
the same reader, run on this system's copy of the file, tells its names
exactly and does not show it: what another module writes into a module
while it is imported (a submodule setting pkg.extra, a plug-in loader, a
patch from another package) is in python3's record and in no reading of
the module's text, so the release's text lacking it says nothing. The log
names such names as not judged. A name the reader shows here and not in
the release is a real loss, and so is every name where that reading may
answer any name: the module's own code it cannot follow binds them.

The packages the upgrade removes are no importing packages to judge: what
stays after the upgrade is what the comparison is about.
"""
import ast
import dataclasses
import importlib.machinery
import io
import os
import re
import site
import subprocess
import sysconfig
import tokenize
import unicodedata

# Debian splits the standard library of Python 3.X into these packages.
STDLIB_PACKAGES = ("libpython{}-stdlib", "libpython{}-minimal")


def python_version(package_version):
    """"3.13" of "3.13.5-1"; None for a version of another form."""
    found = re.match(r"(?:\d+:)?(\d+)\.(\d+)", package_version or "")
    return f"{found.group(1)}.{found.group(2)}" if found else None


def host_python():
    """The version of this system's default Python (its python3 package)."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "--", "python3"], capture_output=True, text=True)
    return python_version(done.stdout) if done.returncode == 0 else None


class HostSpelling:
    """A path of the release's default Python as this system's default
    Python names the same module: its version folder and the tag of its
    extension modules."""

    def __init__(self, host, target):
        self.rules = []
        if host and target and host != target:
            self.rules = [(f"/python{target}/", f"/python{host}/"),
                          (f".cpython-{target.replace('.', '')}-", f".cpython-{host.replace('.', '')}-")]

    def __call__(self, path):
        for old, new in self.rules:
            path = path.replace(old, new)
        return path


def release_suffixes(host, target):
    """The suffixes of the files the release's default Python imports as
    modules, in the order its finder tries them: extension modules with
    its own version's tag, abi3 or none, then sources and sourceless
    modules. A module built for another version is none of them."""
    tags = [f".cpython-{version.replace('.', '')}-" for version in (host, target)] if host and target else ["", ""]
    return (*(suffix.replace(*tags) for suffix in importlib.machinery.EXTENSION_SUFFIXES),
            *importlib.machinery.SOURCE_SUFFIXES, *importlib.machinery.BYTECODE_SUFFIXES)


def module_file(path):
    """A file an import can resolve to: a source, a compiled or an extension
    module."""
    return path.endswith(tuple(importlib.machinery.all_suffixes()))


def tree_files(tree):
    """The install path of every file and link of the unpacked tree."""
    return ["/" + os.path.relpath(os.path.join(folder, name), tree)
            for folder, _, names in os.walk(tree) for name in names]


def host_stdlib_owners(python_json, host):
    """The owners of this system's default Python's standard library among
    those of the table."""
    return [form.format(host) for form in STDLIB_PACKAGES if host and form.format(host) in python_json]


def release_names(check, owners, host, target):
    """owner -> the names of the release's packages that hold its files after
    the upgrade."""
    stdlib = [form.format(target) for form in STDLIB_PACKAGES] if target else []
    host_stdlib = {form.format(host) for form in STDLIB_PACKAGES} if host else set()
    plain = [owner for owner in owners if owner not in host_stdlib]
    successors = check.release.new_os_deb_successors(plain) if plain else {}
    return {owner: stdlib if owner in host_stdlib else [successors.get(owner) or owner] for owner in owners}


def registered_submodule(file, stdlib, in_trees):
    """Whether a standard-library module file the release lacks names a
    submodule that its package puts into sys.modules when imported
    (collections.abc from Python 3.12 on): the import still works."""
    from Sulvane import groundwork

    if not file.startswith(stdlib) or not file.endswith(".py"):
        return False
    dotted = file[len(stdlib):-len(".py")].replace("/", ".")
    package_init = os.path.join(os.path.dirname(file), "__init__.py")
    source = groundwork.installed_release_file(*in_trees[package_init]) if package_init in in_trees else None
    if not source or "." not in dotted:
        return False
    with open(source, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return "sys.modules" in text and any(f"{quote}{dotted}{quote}" in text for quote in "'\"")


def moved_module(file, shipped):
    """The file among `shipped` that the release ships the module of the
    file `file` as in another shape: a module become a package or the
    reverse, a source become an extension or sourceless module, the import
    unchanged; None where it ships none."""
    folder, name = os.path.split(file)
    stem = folder if name.startswith("__init__.") else os.path.join(folder, name.split(".", 1)[0])
    return next((candidate for suffix in importlib.machinery.all_suffixes()
                 for candidate in (stem + suffix, os.path.join(stem, "__init__" + suffix))
                 if candidate != file and candidate in shipped), None)


def release_files(names, trees, spelling):
    """owner -> the module files of its release packages as this system
    spells them, each such file -> (unpacked tree, its install path), and
    every folder that holds a file of them."""
    in_trees, python_json, folders = {}, {}, set()
    for owner, wanted in names.items():
        files = []
        for name in wanted:
            for install_path in tree_files(trees[name]) if name in trees else ():
                folders.add(os.path.dirname(spelling(install_path)))
                if module_file(install_path):
                    files.append(spelling(install_path))
                    in_trees[spelling(install_path)] = (trees[name], install_path)
        python_json[owner] = files
    return python_json, in_trees, folders


def installed_files(owners):
    """Each module file of this system's packages `owners` -> ("/", its
    path), and every folder that holds a file of them: this system read as
    release_files reads the release's unpacked packages."""
    done = subprocess.run(["dpkg-query", "-L", "--", *owners], capture_output=True, text=True)
    in_trees, folders = {}, set()
    # Lines that are no path tell of diversions; a folder, or a path the
    # package lists but the system no longer has, is no file of a tree.
    for path in done.stdout.splitlines():
        if not path.startswith("/") or os.path.isdir(path) or not os.path.lexists(path):
            continue
        folders.add(os.path.dirname(path))
        if module_file(path):
            in_trees[path] = ("/", path)
    return in_trees, folders


def may_offer(names, name):
    """Whether the reader's answer `names` (a list, or a FilteredNames whose
    filters admit more) may hold `name`."""
    return names.may_offer(name) if hasattr(names, "may_offer") else name in names


class WithUnjudged(list):
    """The names the release's file offers as read, and those python3 binds
    in this system's copy that the check does not judge: the comparer calls
    no name lost that may_offer admits."""

    def __init__(self, read, unjudged):
        super().__init__(read)
        self.read, self.unjudged = read, frozenset(unjudged)

    def may_offer(self, name):
        return name in self.unjudged or may_offer(self.read, name)


def judged_against(collector, compared, answers, owners, host):
    """`answers` (file -> what the release's file offers), each name that
    python3 binds here (`compared`) and the release's reading lacks held
    against it unless the same reader, run on this system's copy of the
    file (the packages `owners` as installed), tells its names exactly and
    does not show it either: those are logged as not judged and admitted
    by the answer's may_offer. Where that reading may answer any name (code
    of the module's own it cannot follow, or no reading at all), nothing
    says a name came from outside, and every name is judged."""
    doubted = {}
    for file, names in answers.items():
        lacking = [] if names is None else [name for name in compared[file] if not may_offer(names, name)]
        if lacking:
            doubted[file] = lacking
    if not doubted:
        return answers
    in_trees, folders = installed_files(owners)
    here = InstalledModules(collector, in_trees, release_suffixes(host, host), folders)
    here.compared = {file: compared[file] for file in doubted}
    # The reader's lines speak of the release's files: those of this
    # system's copies are not the check's to log.
    log, collector.log = collector.log, HeldLines()
    try:
        shown = here.offered_all(list(doubted))
    finally:
        collector.log = log
    for file, lacking in doubted.items():
        unjudged = [] if shown[file] is None else [name for name in lacking if not may_offer(shown[file], name)]
        if unjudged:
            log.info(f"{file}: python3 here binds {', '.join(sorted(unjudged))} in it, which reading this system's "
                     "file does not show (written from outside it, or only a run binds them); the release is not "
                     "judged on them")
            answers[file] = WithUnjudged(answers[file], unjudged)
    return answers


class ReleaseLookup:
    """What the check looks at where the packages it fetched lack an own
    module a file of the release imports (a face's submodule, a plain
    module's sibling). The release has no contents index here: its
    packages are fetched as the check fetches them, each once, and their
    files read; the log names what was fetched and why."""

    def __init__(self, check, trees, spelling, names_of):
        # Every package fetched so far -> its unpacked tree; names_of(owners)
        # gives each of this system's packages `owners` -> the release's
        # packages that hold its files after the upgrade (release_names).
        self.check, self.trees, self.spelling, self.names_of = check, trees, spelling, names_of
        self.beside = {}

    def fetch(self, names, why):
        """Fetches those of the release's packages `names` the check has
        neither fetched nor failed to; (file -> (tree, install path),
        folders) of their files as this system spells them."""
        from Sulvane import groundwork

        wanted = sorted(set(names) - set(self.trees) - self.unfetched())
        if not wanted:
            return {}, set()
        self.check.log.info(f"the release's packages fetched to look for {why}: {', '.join(wanted)}")
        fetched = groundwork.fetch_release_packages(self.check.release, wanted, self.trees)
        self.trees.update(fetched)
        _, in_trees, folders = release_files({name: [name] for name in fetched}, fetched, self.spelling)
        return in_trees, folders

    def unfetched(self):
        """The release's packages that could not be fetched or unpacked."""
        return set(getattr(self.check.release, "not_judged", None) or ())

    def built_beside(self, packages):
        """Each package of the release of `packages` -> the release's other
        packages built from its source; its Packages index is read once for
        all those not asked about before."""
        from Sulvane import groundwork

        asked = sorted(set(packages) - set(self.beside))
        if asked:
            self.beside.update(groundwork.packages_built_beside(self.check.release, asked))
        return {package: list(self.beside.get(package, ())) for package in packages}

    @staticmethod
    def owners_here(paths):
        """Each path of `paths` -> the packages of this system that ship it,
        for the paths dpkg knows."""
        from Sulvane import groundwork

        return groundwork.packages_shipping_here(sorted(paths)) if paths else {}

    def staying(self, owners):
        """Those of this system's packages `owners`, which the release has
        nothing for, that the upgrade leaves installed as they are: their
        files stay."""
        from Sulvane import groundwork

        return set(owners) - set(groundwork.removed_by_upgrade(self.check.release, sorted(owners))) \
            if owners else set()


class HeldLines:
    """The lines a log is given, held back until it is known that the
    reading that gave them stands."""

    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        return lambda text: self.lines.append((level, text))

    def give(self, log):
        for level, text in self.lines:
            getattr(log, level)(text)


def imported_paths(record, importer, roots):
    """The modules an import record of the release's file `importer`
    (_list_imports.scan) names, and the names its from-import takes from
    them, each of which may be a submodule: as paths without a suffix, a
    relative import's below the importer's package, an absolute one's
    below each of `roots`, the folders its top package lies in as each of
    its full names spells it (none: not told)."""
    if record[0] == "i":
        return {os.path.join(root, *name.split(".")) for root in roots for name in record[1]}, set()
    if record[0] != "f":
        return set(), set()
    module, names, level = record[1:4]
    base = os.path.dirname(importer)
    for _ in range(level - 1):
        base = os.path.dirname(base)
    targets = [os.path.join(folder, *module.split(".")) if module else folder
               for folder in ([base] if level else roots)]
    return set(targets), {os.path.join(target, name) for target in targets for name in names if name != "*"}


def release_module_path():
    """The folders the release's default Python imports from, as this
    system's spells them: this interpreter's standard library and site
    folders, without the check's own (PYTHONPATH, the driver's folder)."""
    stdlib = sysconfig.get_paths()["stdlib"]
    return [stdlib, os.path.join(stdlib, "lib-dynload"), *site.getsitepackages()]


def names_as_parsed(text):
    """A release file's text with its names as the parser reads them
    (NFKC-normalised); None where bytes of it did not decode, which may
    spell any name."""
    if text.isascii():
        return text
    return None if "\ufffd" in text else unicodedata.normalize("NFKC", text)


def declared_text(path):
    """The text of the release's file `path` as every interpreter decodes
    it, in the encoding it declares (utf-8 where it declares none); None
    where its bytes do not decode so or hold a NUL: it runs on no
    interpreter, so it imports and writes nothing."""
    with open(path, "rb") as f:
        data = f.read()
    if b"\0" in data:
        return None
    try:
        return data.decode(tokenize.detect_encoding(io.BytesIO(data).readline)[0])
    except (SyntaxError, LookupError, UnicodeDecodeError):
        return None


# The names code that imports spells: a statement, a call of the builtin
# or of importlib, and the ways to code the text does not show (a text
# compiled or run, the builtins reached through a namespace).
IMPORT_MARKERS = frozenset({"import", "__import__", "import_module", "exec", "eval", "compile", "__builtins__",
                            "globals", "vars", "locals"})

# A string token's prefix.
STRING_PREFIX = re.compile(r"[A-Za-z]*")


def may_spell_in_code(path, markers):
    """Whether the tokens of the release's file `path`, which does not
    parse here, spell one of `markers` as a name or keyword (code_names:
    not in a comment, nor a string but an f-string), read in the encoding
    it declares; or they cannot be read either. A file no interpreter reads (declared_text) spells
    none."""
    text = declared_text(path)
    if text is None:
        return False
    try:
        spelt = {name for token in tokenize.generate_tokens(io.StringIO(text).readline) for name in code_names(token)}
    except (SyntaxError, tokenize.TokenError):
        return True
    return not spelt.isdisjoint(markers)


def code_names(token):
    """The names a token may spell in code: a name's own; every word of
    an f-string this interpreter's tokenizer keeps whole (before 3.12),
    whose fields are code."""
    if token.type == tokenize.NAME:
        return [unicodedata.normalize("NFKC", token.string)]
    if token.type == tokenize.STRING and "f" in STRING_PREFIX.match(token.string)[0].lower():
        return re.findall(r"\w+", unicodedata.normalize("NFKC", token.string))
    return []


def may_spell(text, markers):
    """Whether a release file's text may spell one of `markers`
    (groundwork.RELEASE_ENTRY_MARKERS or RELEASE_HELPER_MARKERS) as a name:
    where it spells none, the readers of writes into other modules find
    none in it."""
    parsed = names_as_parsed(text)
    return parsed is None or any(marker in parsed for marker in markers)


# What follows the keyword import up to the end of its statement: a
# parenthesised list, lines joined by backslashes.
IMPORT_TAIL = re.compile(r"\bimport\b((?:[^\n(\\]|\\(?:\r?\n|.)|\([^)]*\)?)*)")


# An import statement: from where it starts on its line to the end of it.
IMPORT_STATEMENT = re.compile(r"^[ \t]*((?:from[ \t]+[\w.]+[ \t]+)?import\b(?:[^\n(\\]|\\(?:\r?\n|.)|\([^)]*\)?)*)",
                              re.MULTILINE)


def text_imports(text, name):
    """name -> (module, level, name imported or None), as the release's
    helpers table gives them, of the import statements a text that does
    not parse spells that may bind `name` (inside functions too); None
    where one of them does not parse either."""
    imports = {}
    for statement in IMPORT_STATEMENT.findall(text):
        if name not in re.findall(r"\w+", statement):
            continue
        try:
            node = ast.parse(statement).body[0]
        except (SyntaxError, ValueError, IndexError):
            return None
        for alias in node.names:
            if isinstance(node, ast.ImportFrom) and alias.name != "*":
                imports[alias.asname or alias.name] = (node.module, node.level, alias.name)
            elif isinstance(node, ast.Import):
                top = alias.name.partition(".")[0]
                imports[alias.asname or top] = (alias.name if alias.asname else top, 0, None)
    return imports


def defined_text_spells(text, name, keyword, markers):
    """Whether a def (`keyword` "def") or class ("class") of `name` in a
    text that does not parse spells one of `markers`: from its line to the
    next def, class or decorator indented no deeper (only a string of more
    lines that starts one on a line of its own cuts it short)."""
    for found in re.finditer(rf"^([ \t]*)(?:async[ \t]+)?{keyword}[ \t]+{re.escape(name)}\b", text, re.MULTILINE):
        depth = len(found[1])
        following = re.compile(rf"^[ \t]{{0,{depth}}}(?:(?:async[ \t]+)?(?:def|class)\b|@)", re.MULTILINE)
        end = following.search(text, found.end())
        if any(marker in text[found.start():end.start() if end else None] for marker in markers):
            return True
    return False


def import_bound_words(text):
    """The words a release file's text spells after its import keywords,
    to the end of each statement: every name its import statements bind is
    among them (words a string or comment spells there too); None where
    its text does not tell."""
    parsed = names_as_parsed(text)
    return None if parsed is None else set(re.findall(r"\w+", " ".join(IMPORT_TAIL.findall(parsed))))


@dataclasses.dataclass
class PackageImports:
    """What the release's sources in the top package folder `top` import,
    as paths without a suffix (imported_paths): the modules (`modules`),
    the names their from-imports take, each of which may be a submodule
    (`taken`), both for each source (`edges`); the sources that do not
    parse here and may import (`unread`); and path -> the package's module
    files an import of it loads (`modules_at`)."""
    top: str
    modules: set = dataclasses.field(default_factory=set)
    taken: set = dataclasses.field(default_factory=set)
    edges: dict = dataclasses.field(default_factory=dict)
    unread: list = dataclasses.field(default_factory=list)
    modules_at: dict = dataclasses.field(default_factory=dict)


class ReleaseModules:
    """What the release's module files offer, each read from its package's
    unpacked tree; a star import in one brings what the module it names
    offers, found among the release's files, and a package also offers
    every submodule the release ships in it. What the check cannot read may
    answer any name (None), and the log says which file and why.

    An own module a file imports that the fetched packages lack (a face's
    submodule, a plain module's sibling) is looked up (`lookup`,
    settle()); without one, the fetched packages are all there is."""

    def __init__(self, collector, in_trees, suffixes, folders=(), lookup=None):
        self.collector, self.in_trees, self.suffixes = collector, in_trees, suffixes
        # Every folder the release's packages ship a file in.
        self.folders, self.lookup = set(folders), lookup
        self.module_path = release_module_path()
        # __init__.py -> whether it spreads its __path__; top package folder
        # -> the modules its sources import (imported_paths).
        self.spread, self.imports = {}, {}
        # file -> what a star import of it brings, and the files whose star
        # imports are being read.
        self.star, self.reading = {}, set()
        # package folder -> the names of the submodules shipped in it, once
        # asked.
        self.submodules = None
        # file -> (its source, whether its text may hold a helper, the words
        # its imports may bind) and its helpers table (get_release_helpers);
        # (file, qualname) -> the helper found; (folder, module, level) ->
        # the release's file an import names.
        self.helper_texts, self.helper_tables, self.helpers, self.helper_modules = {}, {}, {}, {}
        # top package folder -> its sources that may take an entry of
        # sys.modules; source file -> what it writes into those entries.
        self.entry_writers, self.entry_tables = {}, {}
        # (package folder, name) -> whether the release ships that own
        # module, once decided; those a reading met before they were ->
        # (the file that imports it, the folders it may lie in); how many
        # times a reading met one.
        self.decided, self.undecided, self.unsettled = {}, {}, 0
        # file -> the names this system records for it, where the check
        # compares only those (the driver's files).
        self.compared = {}

    def not_read(self, file, why):
        self.collector.release_file_not_read(file, why)

    def source(self, file):
        """The release's file in its tree; None where there is none to
        read."""
        from Sulvane import groundwork

        if file not in self.in_trees:
            # A module its package puts into sys.modules (collections.abc).
            self.not_read(file, "no file of the release, its package registers the module")
            return None
        tree, install_path = self.in_trees[file]
        source = groundwork.installed_release_file(tree, install_path)
        if source is None:
            shipped = os.path.join(tree, install_path.lstrip("/"))
            self.not_read(file, f"a link to {os.readlink(shipped)}, which leads to no regular file of its package"
                          if os.path.islink(shipped) else "no regular file")
        return source

    def offered_all(self, files):
        """file -> what it still offers (offered), for each of the release's
        files `files`. A reading that met own modules not decided yet is
        done again once they are, all at once, and so is every package's
        already read: what the lookup fetched may ship more of it. Only the
        reading that stands logs."""
        answers, held, pending = {}, {}, list(files)
        while pending:
            again = []
            for file in pending:
                met, known, log = self.unsettled, (set(self.star), set(self.imports)), self.collector.log
                self.collector.log = held[file] = HeldLines()
                try:
                    answers[file] = self.offered(file)
                finally:
                    self.collector.log = log
                if self.unsettled != met:
                    # What it read is read again, and logged then.
                    for kept, before in zip((self.star, self.imports), known):
                        for read in set(kept) - before:
                            del kept[read]
                    again.append(file)
            if again and self.settle():
                again += [file for file in answers if file not in again and os.path.basename(file) == "__init__.py"]
            pending = again
        for file in answers:
            held[file].give(self.collector.log)
        return answers

    def offered(self, file):
        """The names the release's file still offers; None: any name."""
        source = self.source(file)
        if source is None:
            return None
        return self.with_submodules(file, self.bound(file, source))

    def bound(self, file, source):
        """The names the release's file `file` (at `source` in its tree) binds,
        and those its package's modules write into it; None: any name."""
        return self.with_entry_writes(file, self.collector.get_release_pyfile_attributes(
            source, lambda module, level: self.star_imported(file, module, level), self.shipped_beside(file),
            self.helper_finder(file)))

    def helper_finder(self, file):
        """What the reader of the release's file `file` asks for the
        helpers its calls and decorators reach."""
        return lambda module, level, qualname: self.helper(file, module, level, qualname)

    def helper(self, importer, module, level, qualname, depth=0):
        """The function (a FunctionDef that may write another module's
        names) that "from <level dots><module> import <qualname>" names in
        the release's file `importer`, followed through the imports of the
        modules that import it in turn; None where the release's files hold
        none (a module with no source, a name it does not bind); why it
        cannot be told (a text) where a module on the way cannot be read."""
        from Sulvane import _list_imports

        # A relative import is the importer's package's; an absolute one
        # names the same module from every file.
        where = (os.path.dirname(importer) if level else "", module, level)
        if where not in self.helper_modules:
            self.helper_modules[where] = self.star_target(importer, module, level)
        found = self.helper_modules[where]
        if found is None or depth > _list_imports.STAR_IMPORT_DEPTH:
            return None
        key = (found, qualname)
        if key not in self.helpers:
            # An import that comes back to a name being looked up finds none.
            self.helpers[key] = None
            root, _, rest = qualname.partition(".")
            table = self.helper_table(found, root)
            functions, imports = table if table is not None else self.unparsed_table(found, qualname)
            result = functions.get(qualname)
            if result is None and root in imports:
                imported_from, imported_level, imported = imports[root]
                if imported is None:
                    result = self.helper(found, imported_from, 0, rest, depth + 1) if rest else None
                else:
                    result = self.helper(found, imported_from, imported_level,
                                         ".".join(filter(None, (imported, rest))), depth + 1)
                    if result is None and rest:
                        # from pkg import submodule: submodule.f
                        result = self.helper(found, ".".join(filter(None, (imported_from, imported))),
                                             imported_level, rest, depth + 1)
            self.helpers[key] = result
        return self.helpers[key]

    def helper_table(self, file, name):
        """(functions, imports) of the release's file as far as `name` goes,
        read once: where its text spells no name a helper's code must spell
        and no import statement of it may bind `name`, there is nothing to
        read. None where there is and it cannot be read."""
        from Sulvane import groundwork

        if file not in self.helper_texts:
            source = groundwork.installed_release_file(*self.in_trees[file])
            text = ""
            if source:
                with open(source, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            self.helper_texts[file] = (source, may_spell(text, groundwork.RELEASE_HELPER_MARKERS),
                                       import_bound_words(text))
        source, may_hold, imported = self.helper_texts[file]
        if not source or not (may_hold or imported is None or name in imported):
            return {}, {}
        if file not in self.helper_tables:
            self.helper_tables[file] = self.collector.get_release_helpers(source)
        return self.helper_tables[file]

    def unparsed_table(self, file, qualname):
        """(functions, imports) of the release's file `file`, which does not
        parse here, as far as `qualname` goes, read from its text: its
        imports that may bind its first name, and where the def of a
        function (or the class of a method) spells what a helper's code
        must, why that helper cannot be told."""
        from Sulvane import groundwork

        with open(groundwork.installed_release_file(*self.in_trees[file]), encoding="utf-8", errors="replace") as f:
            text = names_as_parsed(f.read())
        root, method, _ = qualname.partition(".")
        cannot = {qualname: f"is in {file}, which the check cannot read"}
        imports = None if text is None else text_imports(text, root)
        if imports is None or defined_text_spells(text, root, "class" if method else "def",
                                                  groundwork.RELEASE_HELPER_MARKERS):
            return cannot, {}
        return {}, imports

    def with_entry_writes(self, file, names):
        """`names` of the release's file, and the names the modules of its
        top package write into it through its entry in sys.modules, spelt
        as its dotted name (sys.modules["tlz"]); None where they may write
        any name, and the log says which module."""
        dotted = self.dotted_name(file) if names is not None else None
        if not dotted:
            return names
        written = []
        for writer, source in self.package_entry_writers(file).items():
            if writer not in self.entry_tables:
                self.entry_tables[writer] = self.collector.get_release_entry_writes(source, self.dotted_name(writer))
            writes = self.entry_tables[writer]
            # One the check cannot parse may write any entry where its
            # tokens spell a way to one.
            more, why = ((None, "cannot be read") if self.may_take_entries(writer) else ([], None)) \
                if writes is None else writes.get(dotted, ([], None))
            if more is None:
                self.collector.release_file_unshown(file, f"its package's module {writer} {why} "
                                                          f"(sys.modules[{dotted!r}])")
                return None
            written += [name for name in more if not name.startswith("_")]
        return names + sorted(set(written) - set(names)) if written else names

    def may_take_entries(self, file):
        """Whether the release's file `file`, which does not parse here,
        may take an entry of sys.modules: its code may spell a name of
        groundwork.RELEASE_ENTRY_MARKERS (may_spell_in_code)."""
        from Sulvane import groundwork

        return may_spell_in_code(groundwork.installed_release_file(*self.in_trees[file]),
                                 groundwork.RELEASE_ENTRY_MARKERS)

    def dotted_name(self, file):
        """The name the release's interpreter imports its file `file`
        under, from the deepest folder of its module path that holds it;
        None where it is imported under none."""
        stem = self.module_name(file)
        entries = [entry for entry in self.module_path if file.startswith(entry.rstrip("/") + "/")]
        if not stem or not entries:
            return None
        parts = os.path.relpath(os.path.dirname(file), max(entries, key=len)).split(os.sep)
        parts = [part for part in parts if part != "."] + ([] if stem == "__init__" else [stem])
        return ".".join(parts) if parts and all(part.isidentifier() for part in parts) else None

    def package_entry_writers(self, file):
        """The release's sources of the top package that holds the release's
        file `file` (the file alone for a module of no package) whose text
        may take an entry of sys.modules: file -> source."""
        from Sulvane import groundwork

        dotted = self.dotted_name(file)
        top = dotted.split(".")[0]
        entry = max((entry for entry in self.module_path if file.startswith(entry.rstrip("/") + "/")), key=len)
        folder = os.path.join(entry, top)
        key = folder if file.startswith(folder + "/") else file
        if key not in self.entry_writers:
            writers = {}
            for other, source in self.sources_in([file] if key == file else
                                                 [f for f in self.in_trees if f.startswith(folder + "/")]):
                with open(source, encoding="utf-8", errors="replace") as f:
                    if may_spell(f.read(), groundwork.RELEASE_ENTRY_MARKERS):
                        writers[other] = source
            self.entry_writers[key] = writers
        return self.entry_writers[key]

    def with_submodules(self, file, names):
        """`names` of the release's file, and where it is a package's
        __init__.py, every submodule the release ships in it: an import of
        one, by the package or any other module, binds it in the package.
        So does each the package's own modules import that the fetched
        packages lack, unless it is known to be gone (imported_submodules):
        what cannot be told is no loss."""
        if names is None or os.path.basename(file) != "__init__.py":
            return names
        submodules = self.shipped_submodules(os.path.dirname(file)) | self.imported_submodules(
            file, names, self.compared.get(file))
        return names + sorted(submodules - set(names))

    def with_imported_submodules(self, file, source, names):
        """`names` a star import of the release's file brings, and where it
        is a package's __init__.py, the submodules the package's own
        modules import (imported_submodules): an import of one binds it in
        the package before the star import takes the package's names. One
        no module of the package imports is bound only if someone else
        imports it first, which the package cannot rely on."""
        if names is None or os.path.basename(file) != "__init__.py":
            return names
        found = self.imported_submodules(file, self.bound(file, source) or ())
        return names + sorted((found | self.unparsed_submodules(file)) - set(names))

    def unparsed_submodules(self, file):
        """The submodules the release ships in the package whose
        __init__.py is the release's file `file` that its package's modules
        that do not parse here may import, where the package's import can
        run them (reached_unparsed); the log names each such module and
        what it may bring."""
        folder = os.path.dirname(file)
        shipped, found = self.shipped_submodules(folder), set()
        for unparsed in self.reached_unparsed(file):
            words = self.import_words(unparsed)
            brought = shipped if words is None else shipped & words
            if brought - found:
                what = ("any submodule the release ships in it" if words is None else
                        f"its submodules {', '.join(sorted(brought))}")
                self.collector.log.info(f"{file}: a star import of it may bring {what}, its package's module "
                                        f"{unparsed} does not parse here")
            found |= brought
        return found

    def reached_unparsed(self, face):
        """The release's modules of the package of `face` (a package's
        __init__.py) that do not parse here and that importing the package
        may run: the packages above it and the face itself run, and every
        module one that runs imports, one that does not parse here any
        module of the package whose name it spells (import_words). One
        nothing the import runs imports is run by no star import of it."""
        imports = self.top_package_imports(os.path.dirname(face))
        if not imports.unread:
            return []
        pending, reached = [face, *self.parent_faces(face, imports.top)], set()
        while pending:
            file = pending.pop()
            if file in reached:
                continue
            reached.add(file)
            for target in self.imported_by(file, imports):
                pending += [target, *self.parent_faces(target, imports.top)]
        return [file for file in imports.unread if file in reached]

    def imported_by(self, file, imports):
        """The release's files of the top package read as `imports`
        (package_imports) that its file `file` may import."""
        if file in imports.edges:
            return [target for path in imports.edges[file] for target in imports.modules_at.get(path, ())]
        words = self.import_words(file) if file in imports.unread else set()
        return [target for path, targets in imports.modules_at.items()
                if words is None or os.path.basename(path) in words for target in targets]

    def parent_faces(self, file, top):
        """The __init__.py files of the packages that hold the release's
        file `file` up to the top package folder `top`: an import of the
        module runs them first."""
        faces, folder = [], os.path.dirname(file)
        while folder == top or folder.startswith(top + "/"):
            face = os.path.join(folder, "__init__.py")
            if face in self.in_trees and face != file:
                faces.append(face)
            folder = os.path.dirname(folder)
        return faces

    def import_words(self, file):
        """The words of the release's file `file`, which does not parse
        here, where an import in it can only name a module by a word it
        spells; None where its code spells a way to import a name it
        builds (IMPORT_MARKERS but the import statement)."""
        from Sulvane import groundwork

        source = groundwork.installed_release_file(*self.in_trees[file])
        if may_spell_in_code(source, IMPORT_MARKERS - {"import"}):
            return None
        return set(re.findall(r"\w+", unicodedata.normalize("NFKC", declared_text(source) or "")))

    def imported_submodules(self, file, bound, compared=None):
        """The submodules of the package whose __init__.py is the release's
        file `file` that the package's own modules import (a from-import
        from the package may take one) and the release ships; and the
        public ones it may ship (own_module_shipped) that the fetched
        packages lack, but a name the package binds itself (`bound`, what
        its __init__.py offers): only that import can find no module. A
        private name is never compared, nor one not among `compared` where
        they are given: neither needs looking for."""
        folder = os.path.dirname(file)
        shipped = self.shipped_submodules(folder)
        imports = self.top_package_imports(folder)
        below = folder + "/"
        named = {path[len(below):].split("/")[0] for path in imports.modules | imports.taken if path.startswith(below)}
        unshipped = {name for name in named - shipped - set(bound)
                     if not name.startswith("_") and (compared is None or name in compared)}
        return (named & shipped) | {name for name in unshipped if self.own_module_shipped(file, name)}

    def top_package_imports(self, folder):
        """package_imports of the top package that holds the package folder
        `folder`, read once."""
        top = folder
        while os.path.join(os.path.dirname(top), "__init__.py") in self.in_trees:
            top = os.path.dirname(top)
        if top not in self.imports:
            self.imports[top] = self.package_imports(top)
        return self.imports[top]

    def package_imports(self, top):
        """What the release's sources in the top package folder `top`
        import (PackageImports): the modules, the names their from-imports
        take (imported_paths), and those sources that do not parse here,
        though the release's interpreter may read them (a newer grammar, an
        encoding declared), and whose code spells an import
        (IMPORT_MARKERS): what they import cannot be told. One that spells
        none (a Python 2 script, a template shipped as data) imports
        nothing on any interpreter."""
        from Sulvane import _list_imports

        roots = [top.rsplit("/", name.count(".") + 1)[0]
                 for name in _list_imports.package_names(os.path.join(top, "__init__.py"), self.module_path)]
        files = [file for file in self.in_trees if file.startswith(top + "/")]
        imports = PackageImports(top, modules_at=self.module_paths(files))
        for file, source in self.sources_in(files):
            records = self.collector.get_release_pyfile_imports(source)
            if records is None:
                if may_spell_in_code(source, IMPORT_MARKERS):
                    imports.unread.append(file)
                continue
            imports.edges[file] = set()
            for record in records:
                named, names = imported_paths(record, file, roots)
                imports.modules |= named
                imports.taken |= names
                imports.edges[file] |= named | names
        imports.unread.sort()
        return imports

    def module_paths(self, files):
        """path without a suffix -> the release's module files among
        `files` an import of that path loads: a package's __init__ under
        its folder."""
        found = {}
        for file in files:
            stem = self.module_name(file)
            if stem:
                path = os.path.dirname(file) if stem == "__init__" else os.path.join(os.path.dirname(file), stem)
                found.setdefault(path, []).append(file)
        return found

    def sources_in(self, files):
        """(file, its source in its tree) of the release's Python sources
        among `files`."""
        from Sulvane import groundwork

        for file in files:
            source = groundwork.installed_release_file(*self.in_trees[file]) if file.endswith(".py") else None
            if source:
                yield file, source

    def module_name(self, file):
        """The name the release's interpreter imports the release's file
        `file` under; None where it imports none from it (an extension
        module built for another version). The file's name in the release
        tells, not its spelling here."""
        name = os.path.basename(self.in_trees[file][1])
        stem = next((name[:-len(suffix)] for suffix in self.suffixes if name.endswith(suffix)), None)
        return stem if stem and stem.isidentifier() else None

    def shipped_submodules(self, package):
        """The modules and subpackages the release ships in the package
        folder `package`, as its interpreter imports them: an import of any
        of them from the package works. A folder is one too, a regular or a
        namespace package."""
        if self.submodules is None:
            self.submodules = {}
            # A folder of data files alone is a namespace package too.
            beginnings = [(os.path.dirname(file), self.module_name(file)) for file in self.in_trees]
            for folder, name in beginnings + [os.path.split(folder) for folder in self.folders]:
                while folder not in ("", "/"):
                    if name:
                        self.submodules.setdefault(folder, set()).add(name)
                    folder, name = os.path.split(folder)
        return {name for name in self.submodules.get(package, ()) if name.isidentifier() and name != "__init__"}

    def shipped_beside(self, file):
        """Whether the release ships the own module of the package the
        release's file `file` lies in (a face's submodule, a plain module's
        sibling) that its parts below the package name (["core"] for
        ".core"): the readers ask the first part alone."""
        return lambda parts: self.own_module_shipped(file, parts[0])

    def own_module_shipped(self, importer, name):
        """Whether the release ships the module `name` of the package the
        release's file `importer` lies in. Where the fetched packages lack
        it, it is looked up with every other one the readings meet
        (settle()), and meanwhile taken to be there."""
        folders = self.package_folders(importer)
        if self.shipped_in(folders, name):
            return True
        key = (folders[0], name)
        if key not in self.decided:
            if self.lookup is not None:
                self.undecided.setdefault(key, (importer, folders))
                self.unsettled += 1
                return True
            # Nothing further to look at: only a package that may be spread
            # may have it elsewhere.
            if self.spreads(folders[0]):
                self.decide(key, importer, None, "no package could be looked at, and its package may be spread")
            else:
                self.decided[key] = False
        return self.decided[key]

    def shipped_in(self, folders, name):
        return any(name in self.shipped_submodules(folder) for folder in folders)

    def package_folders(self, file):
        """The folders the interpreters look in for a module of the package
        that holds the release's file `file`: the package's own, and where
        the package may be spread, its copy in every folder of the module
        path (the release's, and this system's with what its .pth files
        add)."""
        from Sulvane import _list_imports

        folder = os.path.dirname(file)
        if not self.spreads(folder):
            return [folder]
        entries = list(dict.fromkeys([*self.module_path, *_list_imports.packages_module_path()]))
        if not any(folder.startswith(entry + "/") for entry in entries):
            return [folder]
        names = _list_imports.package_names(os.path.join(folder, "__init__.py"), entries)
        copies = [os.path.join(entry, *name.split(".")) for entry in entries for name in names]
        return [folder] + [copy for copy in dict.fromkeys(copies) if copy != folder]

    def spreads(self, folder):
        """Whether the package folder `folder` may be spread: a namespace
        package (the fetched packages ship no __init__.py for it), one
        whose __init__.py gives its __path__ the value of
        pkgutil.extend_path, or one whose __init__.py cannot be read."""
        from Sulvane import _list_imports, groundwork

        face = os.path.join(folder, "__init__.py")
        if face not in self.spread:
            source = groundwork.installed_release_file(*self.in_trees[face]) if face in self.in_trees else None
            self.spread[face] = source is None or _list_imports.extends_path(source)
        return self.spread[face]

    def settle(self):
        """Decides, all at once, every own module the readings met that the
        fetched packages lack, by looking: the packages of this system that
        ship it here and the release's versions of those are fetched, then,
        for what is still missing, the release's other packages built from
        the importer's source. One none of them ships is gone where a
        package here ships it and the release's version of that package
        lacks it; it stays where the release has nothing for that package
        and the upgrade leaves it installed. Otherwise (no package here
        ships it, or one that could tell could not be fetched) it is
        unknown: what is taken from it may be any name. Whether the
        packages fetched ship files."""
        undecided, self.undecided = self.undecided, {}
        modules = ", ".join(sorted(f"{folder}/{name}" for folder, name in undecided))
        paths = {key: self.paths_here(folders, key[1]) for key, (_, folders) in undecided.items()}
        shipping = self.lookup.owners_here({path for asked in paths.values() for path in asked})
        owners = {key: sorted({owner for path in asked for owner in shipping.get(path, ())})
                  for key, asked in paths.items()}
        release_names = self.lookup.names_of(sorted({owner for found in owners.values() for owner in found}))
        fetched = self.add(self.lookup.fetch({name for names in release_names.values() for name in names},
                                             f"what this system's packages ship of {modules}"))
        packages = {key: os.path.basename(self.in_trees[importer][0]) for key, (importer, folders) in undecided.items()
                    if not self.shipped_in(folders, key[1])}
        beside = self.lookup.built_beside(set(packages.values()))
        fetched = self.add(self.lookup.fetch({other for package in packages.values() for other in beside[package]},
                                             f"the packages of their sources of {modules}")) or fetched
        unfetched = self.lookup.unfetched()
        lacking = {owner for owner, names in release_names.items()
                   if not any(name in self.lookup.trees or name in unfetched for name in names)}
        staying = self.lookup.staying(lacking)
        for key, (importer, folders) in undecided.items():
            looked = sorted({name for owner in owners[key] for name in release_names[owner]}
                            | ({packages[key], *beside[packages[key]]} if key in packages else set()))
            said = f"looked at: {', '.join(looked) or 'none'}"
            if self.shipped_in(folders, key[1]):
                self.decide(key, importer, True, f"shipped in the release ({said})")
            elif staying & set(owners[key]):
                self.decide(key, importer, True, f"{', '.join(sorted(staying & set(owners[key])))} ships it here, "
                                                 "which the release has nothing for and the upgrade leaves installed")
            elif unfetched & set(looked):
                self.decide(key, importer, None, f"{', '.join(sorted(unfetched & set(looked)))} could not be "
                                                 f"fetched ({said})")
            elif owners[key]:
                self.decide(key, importer, False, f"gone: {', '.join(owners[key])} ships it here, no package of the "
                                                  f"release does ({said})")
            else:
                self.decide(key, importer, None, f"no package ships it here or in the release ({said})")
        return fetched

    def decide(self, key, importer, shipped, why):
        """Records whether the release ships the own module `key`, None
        where it cannot tell (taken to be there), and logs it."""
        folder, name = key
        self.decided[key] = shipped is not False
        verdict = "unknown, what it takes from it may be any name: " if shipped is None else ""
        self.collector.log.info(f"{importer}: its own module {folder}/{name} is {verdict}{why}")

    def paths_here(self, folders, name):
        """Where this system's packages would ship the module `name` of a
        package whose folders are `folders`: a folder (a package) or a
        module file of this system's Python."""
        return [path for folder in folders for path in [os.path.join(folder, name)] + [
            os.path.join(folder, name + suffix) for suffix in importlib.machinery.all_suffixes()]]

    def add(self, found):
        """Takes the files and folders of packages fetched later
        (ReleaseLookup.fetch)."""
        in_trees, folders = found
        if in_trees or folders:
            self.in_trees.update(in_trees)
            self.folders |= folders
            # What was read of the packages may now read otherwise, and an
            # import that named no file of the release may name one.
            self.submodules, self.spread, self.star, self.imports = None, {}, {}, {}
            self.helper_modules, self.helpers, self.entry_writers = {}, {}, {}
        return bool(in_trees or folders)

    def star_imported(self, importer, module, level):
        """What `from <level dots><module> import *` in `importer` brings."""
        from Sulvane import _list_imports

        found = self.star_target(importer, module, level)
        if found is None:
            self.not_read(importer, f"no source of the module {'.' * level}{module or ''} its star import names "
                                    "among the release's files")
            return None
        if found in self.reading:
            self.not_read(importer, f"its star import of {found} comes back to a module it is read for")
            return None
        if len(self.reading) >= _list_imports.STAR_IMPORT_DEPTH:
            self.not_read(importer, f"its star import of {found} reaches deeper than "
                                    f"{_list_imports.STAR_IMPORT_DEPTH} star imports are followed")
            return None
        if found not in self.star:
            self.reading.add(found)
            source = self.source(found)
            self.star[found] = None if source is None else self.with_imported_submodules(
                found, source, self.with_entry_writes(found, self.collector.get_release_star_imported_names(
                    source, lambda inner, inner_level: self.star_imported(found, inner, inner_level),
                    self.shipped_beside(found), self.helper_finder(found))))
            self.reading.discard(found)
        if self.star[found] is None and found != importer:
            self.collector.release_file_unshown(importer, f"its star import of {found} may bring any name")
        return self.star[found]

    def star_target(self, importer, module, level):
        """The release's source file a star import names, found as the path
        finder finds it among the release's files (relative to the
        importer's package, or on the release's module path), passing over
        the files its interpreter imports nothing from; None where it names
        none, or a module with no source (an extension module)."""
        from Sulvane import _list_imports

        for candidate in _list_imports.module_candidates(importer, module, level, self.module_path):
            if candidate in self.in_trees and self.module_name(candidate):
                return candidate if candidate.endswith(".py") else None
        return None


class InstalledModules(ReleaseModules):
    """This system's copies of the files, read as the release's are: an own
    module that the packages read lack is shipped where it is installed,
    as the release's lookup finds one in another package."""

    def own_module_shipped(self, importer, name):
        folders = self.package_folders(importer)
        return self.shipped_in(folders, name) or any(map(os.path.lexists, self.paths_here(folders, name)))


def target_tables(check, collector):
    """(python_json_dict, pyfile_json_dict) of the recorded imports."""
    from Sulvane import groundwork

    imported = groundwork.imported_python_files(check.db)
    if not imported:
        return {}, {}
    host = host_python()
    target = python_version(check.release.target_os_deb_version("python3"))
    spelling = HostSpelling(host, target)
    names = release_names(check, list(imported), host, target)
    trees = groundwork.fetch_release_packages(check.release, sorted({n for wanted in names.values() for n in wanted}))
    # A release package that could not be fetched or unpacked tells nothing
    # of what its files will be: its importers are not judged by it.
    unread = set(getattr(check.release, "not_judged", None) or ())
    names = {owner: wanted for owner, wanted in names.items() if unread.isdisjoint(wanted)}
    # A package the release has nothing for stays installed as it is,
    # unless the upgrade removes it: then none of its files is left.
    missing = [owner for owner, wanted in names.items() if not any(name in trees for name in wanted)]
    removed = set(groundwork.removed_by_upgrade(check.release, missing)) if missing else set()
    python_json, in_trees, folders = release_files({owner: wanted for owner, wanted in names.items()
                                                   if owner not in missing or owner in removed}, trees, spelling)
    stdlib = f"/usr/lib/python{host}/"
    for owner in host_stdlib_owners(python_json, host):
        python_json[owner] += [file for file in imported[owner]
                               if file not in python_json[owner] and registered_submodule(file, stdlib, in_trees)]
    shipped = {file for files in python_json.values() for file in files}
    moved = moved_modules(collector, imported, python_json)
    lookup = ReleaseLookup(check, trees, spelling, lambda owners: release_names(check, owners, host, target))
    modules = ReleaseModules(collector, in_trees, release_suffixes(host, target), folders, lookup)
    # A file that offered nothing here (an extension module) loses nothing:
    # it is not read. A moved module's names are held against the file the
    # release ships it as.
    recorded = {file: set(names) for file, names in groundwork.python_attribute_names(check.db).items() if names}
    compared = {file: names for file, names in recorded.items() if file in shipped}
    modules.compared = dict(compared)
    for file, found in moved.items():
        modules.compared[found] = modules.compared.get(found, set()) | recorded.get(file, set())
    read = modules.offered_all(list(modules.compared))
    pyfile_json = {file: read[file] for file in compared}
    for file, found in moved.items():
        pyfile_json[file], compared[file] = read[found], recorded.get(file, set())
    return python_json, judged_against(collector, compared, pyfile_json, list(python_json), host)


def moved_modules(collector, imported, python_json):
    """Each recorded file of an owner (`imported`) its release packages
    do not ship but ship its module in another shape (moved_module) -> that
    file, logged; each such file counts as shipped in `python_json`: the
    import still works."""
    moved = {}
    for owner, files in imported.items():
        shipped = set(python_json.get(owner, ()))
        for file in files:
            found = None if file in shipped or owner not in python_json else moved_module(file, shipped)
            if found:
                moved[file] = found
                python_json[owner].append(file)
                collector.log.info(f"{file}: the release ships its module as {found}, whose names it is held against")
    return moved


def against_target(check, collector):
    """With a target release: the attribute scan over what the import scan
    recorded, committed, and the target-release tables of the comparison."""
    from Sulvane import groundwork

    if not check.args.target:
        return
    check.console.line("  attribute scan of the recorded Python imports")
    collector.process_deb_attr(groundwork.recorded_python_imports(check.db))
    check.db.commit()
    # Where the probes could not be shut off, no import was resolved.
    check.imports_not_judged = dict(getattr(collector, "not_judged", None) or {})
    check.console.line("  the target release's Python packages")
    check.python_tables = target_tables(check, collector)


def old_python_packages(check):
    """The checked packages of this system's default Python itself
    (python3.11, libpython3.11-stdlib, ...): their files run on that
    interpreter, which the upgrade leaves beside the release's own, so
    they are not held against the release's Python."""
    host = host_python()
    own = re.compile(rf"(lib)?python{re.escape(host)}(-[a-z]+)?(:.*)?") if host else None
    return {name for name in check.deb.deb_dict if own and own.fullmatch(name)}


# An interpreter a package ships: python3 or python3.N.
INTERPRETER = re.compile(r"python3(\.[0-9]+)?")


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def brings_own_python(files):
    """Whether a package ships its own Python: an ELF program python3 or
    python3.N in PREFIX/bin (or any folder of PREFIX) and the standard
    library PREFIX/lib/python3.N/ with its os.py. Its launchers run its
    Python files with that interpreter, which the upgrade leaves as it is."""
    stdlibs = set()
    for path in files:
        if path.endswith("/os.py"):
            folder = os.path.dirname(path)
            lib, version = os.path.split(folder)
            if INTERPRETER.fullmatch(version) and os.path.basename(lib) == "lib":
                stdlibs.add((os.path.dirname(lib), version))
    if not stdlibs:
        return False
    for path in files:
        folder, name = os.path.split(path)
        found = INTERPRETER.fullmatch(name)
        if not found:
            continue
        prefix = os.path.dirname(folder)
        versions = {version for own, version in stdlibs if own == prefix}
        if (name in versions or (not found.group(1) and versions)) and is_elf(path):
            return True
    return False


def own_python_packages(check):
    """The checked packages that bring their own Python: the release's
    Python is not theirs, so the Python checks of the release pass them
    over."""
    return {name for name, files in check.deb.deb_dict.items() if brings_own_python(files)}


def removed_by_upgrade(check, release):
    """The checked packages the upgrade removes (a Python module package of
    the old default Python, say): the release has none of that name and
    none that replaces it, and a dependency is met neither by the release
    nor by what stays installed."""
    from Sulvane import groundwork

    return set(groundwork.removed_by_upgrade(release, list(check.deb.deb_dict)))
