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
  a folder of data files too), while its imports of its own modules bind
  only those, or any where a package of the release the check did not
  fetch may ship more of the package; a file
  the check cannot read there (a link out of its package, a syntax this
  interpreter's parser refuses) may answer any name, as may one whose star
  import names a module not found there.

The packages the upgrade removes are no importing packages to judge: what
stays after the upgrade is what the comparison is about.
"""
import ast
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


class ElsewhereInRelease:
    """Whether the release may ship more of a fetched package's Python
    package in a package the check did not fetch: one built from the same
    source (python3-h5py's face imports what python3-h5py-serial ships).
    The release has no contents index here; its Packages index tells which
    packages those are, read once and only where a face imports a module
    the fetched packages lack."""

    def __init__(self, release, fetched):
        self.release, self.fetched, self.beside = release, set(fetched), None

    def __call__(self, package):
        from Sulvane import groundwork

        if self.beside is None:
            self.beside = groundwork.packages_built_beside(self.release, sorted(self.fetched))
        return any(other not in self.fetched for other in self.beside.get(package, ()))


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


class ReleaseModules:
    """What the release's module files offer, each read from its package's
    unpacked tree; a star import in one brings what the module it names
    offers, found among the release's files, and a package also offers
    every submodule the release ships in it. What the check cannot read may
    answer any name (None), and the log says which file and why."""

    def __init__(self, collector, in_trees, suffixes, folders=(), elsewhere=None):
        self.collector, self.in_trees, self.suffixes = collector, in_trees, suffixes
        # Every folder the release's packages ship a file in, and whether
        # a package the check did not fetch may ship more beside one.
        self.folders, self.elsewhere = set(folders), elsewhere
        self.module_path = release_module_path()
        # top package folder -> the text of the release's sources in it;
        # __init__.py -> whether it spreads its __path__.
        self.package_texts, self.spread = {}, {}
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

    def offered(self, file):
        """The names the release's file still offers; None: any name."""
        source = self.source(file)
        if source is None:
            return None
        return self.with_submodules(file, self.with_entry_writes(file, self.collector.get_release_pyfile_attributes(
            source, lambda module, level: self.star_imported(file, module, level), self.shipped_beside(file),
            self.helper_finder(file))))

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
        may take an entry of sys.modules: its tokens spell a name of
        groundwork.RELEASE_ENTRY_MARKERS (not in a string or a comment), or
        they cannot be read either."""
        from Sulvane import groundwork

        with open(groundwork.installed_release_file(*self.in_trees[file]), encoding="utf-8", errors="replace") as f:
            text = f.read()
        try:
            spelt = {unicodedata.normalize("NFKC", token.string)
                     for token in tokenize.generate_tokens(io.StringIO(text).readline) if token.type == tokenize.NAME}
        except (SyntaxError, tokenize.TokenError):
            return True
        return "\ufffd" in text or not spelt.isdisjoint(groundwork.RELEASE_ENTRY_MARKERS)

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
            for other in ([file] if key == file else [f for f in self.in_trees if f.startswith(folder + "/")]):
                source = groundwork.installed_release_file(*self.in_trees[other]) if other.endswith(".py") else None
                if source:
                    with open(source, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    if may_spell(text, groundwork.RELEASE_ENTRY_MARKERS):
                        writers[other] = source
            self.entry_writers[key] = writers
        return self.entry_writers[key]

    def with_submodules(self, file, names):
        """`names` of the release's file, and where it is a package's
        __init__.py, every submodule the release ships in it: an import of
        one, by the package or any other module, binds it in the
        package."""
        if names is None or os.path.basename(file) != "__init__.py":
            return names
        submodules = self.shipped_submodules(os.path.dirname(file)) | self.maybe_shipped_elsewhere(file)
        return names + sorted(submodules - set(names))

    def with_imported_submodules(self, file, names):
        """`names` a star import of the release's file brings, and where it
        is a package's __init__.py, the submodules the package's own
        modules may import: an import of one binds it in the package before
        the star import takes the package's names. One no module of the
        package names is bound only if someone else imports it first,
        which the package cannot rely on."""
        if names is None or os.path.basename(file) != "__init__.py":
            return names
        folder = os.path.dirname(file)
        text = self.package_text(folder)
        return names + sorted(name for name in self.shipped_submodules(folder) - set(names)
                              if re.search(rf"\b{re.escape(name)}\b", text)) + \
            sorted(self.maybe_shipped_elsewhere(file) - self.shipped_submodules(folder) - set(names))

    def maybe_shipped_elsewhere(self, file):
        """Where a package of the release the check did not fetch may ship
        more beside the package's __init__.py `file`, the modules the
        package's sources may import: one another package ships is bound
        in the package once imported."""
        if not self.maybe_elsewhere(file):
            return set()
        folder = os.path.dirname(file)
        text = self.package_text(folder)
        # from .core, from ..core, package.core in an absolute import.
        named = set(re.findall(r"^\s*from\s+\.+([A-Za-z_]\w*)", text, re.MULTILINE))
        named.update(re.findall(rf"\b{re.escape(os.path.basename(folder))}\.([A-Za-z_]\w*)", text))
        for listed in re.findall(r"^\s*from\s+\.\s+import\s+\(?([\w\s,]+)", text, re.MULTILINE):
            named.update(part.split()[0] for part in listed.split(",") if part.split())
        return {name for name in named if name.isidentifier()}

    def package_text(self, folder):
        """The text of every source the release ships in the top package
        that holds the package folder `folder`."""
        from Sulvane import groundwork

        while os.path.join(os.path.dirname(folder), "__init__.py") in self.in_trees:
            folder = os.path.dirname(folder)
        if folder not in self.package_texts:
            texts = []
            for file, (tree, install_path) in self.in_trees.items():
                source = groundwork.installed_release_file(tree, install_path) \
                    if file.startswith(folder + "/") and file.endswith(".py") else None
                if source:
                    with open(source, encoding="utf-8", errors="replace") as f:
                        texts.append(f.read())
            self.package_texts[folder] = "\n".join(texts)
        return self.package_texts[folder]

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
        """Whether the release may ship a module of the package the
        release's file `file` is the __init__.py of, named by its parts
        below the package (["core"] for ".core"): it is known not to only
        where none of the fetched packages has it and no package the check
        did not fetch may have it."""
        def shipped(parts):
            folder = os.path.dirname(file)
            for part in parts:
                if part not in self.shipped_submodules(folder):
                    return self.maybe_elsewhere(file)
                folder = os.path.join(folder, part)
            return True
        return shipped

    def maybe_elsewhere(self, file):
        """Whether a package of the release the check did not fetch may
        ship more beside the release's file: one of the same source, or
        any, where the package that holds the file may be spread over
        every folder of the module path that holds it (its plain modules'
        siblings are looked for there too)."""
        if file not in self.in_trees:
            return False
        face = os.path.join(os.path.dirname(file), "__init__.py")
        if face not in self.spread:
            self.spread[face] = self.spreads(face)
        return self.spread[face] or (self.elsewhere is not None and
                                     self.elsewhere(os.path.basename(self.in_trees[file][0])))

    def spreads(self, face):
        """Whether the package whose __init__.py is `face` may be spread:
        a namespace package (the fetched packages ship no __init__.py for
        it), one whose __init__.py gives its __path__ the value of
        pkgutil.extend_path, or one whose __init__.py cannot be read."""
        from Sulvane import _list_imports, groundwork

        if face not in self.in_trees:
            return True
        source = groundwork.installed_release_file(*self.in_trees[face])
        return source is None or _list_imports.extends_path(source)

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
                found, self.with_entry_writes(found, self.collector.get_release_star_imported_names(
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
    modules = ReleaseModules(collector, in_trees, release_suffixes(host, target), folders,
                             ElsewhereInRelease(check.release, trees))
    # A file that offered nothing here (an extension module) loses nothing:
    # it is not read.
    pyfile_json = {file: modules.offered(file)
                   for file, recorded in groundwork.python_attribute_names(check.db).items()
                   if recorded and file in shipped}
    return python_json, pyfile_json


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
