"""Lists the import statements of Python source files, and the package each
file lies in, for the import scan of Sulvane.harvest_payload.

The collector calls scan() in its own interpreter for a single file and runs
this file as a child process for many, where parsing under one GIL was most
of the scan's time: the child takes the module path as its arguments, reads
NUL-separated paths on standard input and prints one JSON answer per path and
line, in input order. An empty line leaves the file to the collector (see
UNTOLD).

A file must be strict UTF-8 text ("\\r\\n" and a lone "\\r" read as "\\n"; an
encoding declaration plays no part) and parse as a module of the running
interpreter's grammar: an upgrade only ever adds syntax, so what parses here
parses on the target release's newer interpreter too. A NUL character makes
it unusable on every interpreter version (newer ones would call it a syntax
error); FIFOs and devices are not read, as they could block or never end.

The module imports nothing of its package: the child process runs it with
python3 -I -S.
"""
import ast
import functools
import importlib.machinery
import json
import os
import stat
import sys

# Statements sit only in the statement lists of other statements, handlers
# and match cases, so expressions, most of a tree, are not walked.
STATEMENT_LISTS = ("body", "handlers", "orelse", "finalbody", "cases")

# How a parse ends both where the parser gives up on a file nested deeper
# than it goes and where memory runs out (CPython 3.11 raises MemoryError
# for the depth bound of its parser's stack, RecursionError for the depth
# of its conversion to ast objects, and SystemError where it could not
# allocate its copy of the source). Only a process that counts the
# allocations that failed meanwhile tells which: memory that ran out ends
# the check, a file nested too deeply is passed over and logged. This is
# the one list of them: the child leaves such a file to the collector, and
# the collector's readers (common/syntax_trees.hpp) take this tuple.
UNTOLD = (MemoryError, RecursionError, SystemError)

# The endings of module files in the order the interpreter's path finder
# (importlib.machinery.FileFinder.find_spec) tries them in a folder:
# extension modules, then sources, then compiled files.
MODULE_SUFFIXES = (*importlib.machinery.EXTENSION_SUFFIXES, *importlib.machinery.SOURCE_SUFFIXES,
                   *importlib.machinery.BYTECODE_SUFFIXES)


def read_regular(path):
    """The bytes of a regular file, or None for anything else or a failure."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except (OSError, ValueError, TypeError):
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    except OSError:
        return None
    finally:
        os.close(fd)


def packages_module_path():
    """The folders the interpreter imports the packages' modules from, as
    the probes' python3 has them: PYTHONPATH's as the environment names
    them now, then this interpreter's own but for the folder of the
    program it runs (the check's), which is no other program's. Asked in
    the check's process: the child runs without them."""
    value = os.environ.get("PYTHONPATH")
    entries = value.split(os.pathsep) if value else []
    own_folder_first = not (sys.flags.isolated or getattr(sys.flags, "safe_path", False))
    entries += sys.path[1:] if own_folder_first else sys.path
    return [os.path.abspath(entry) for entry in entries]


# How many star imports deep, one module's reaching the next, the name
# readers follow: the interpreter's own import of a chain of about 150 ends
# in RecursionError (3.11), and a reader that followed a hostile package's
# chain of thousands would run out of stack.
STAR_IMPORT_DEPTH = 100


def module_candidates(importer, module, level, folders, suffixes=MODULE_SUFFIXES):
    """The files the path finder (FileFinder.find_spec on each folder, as
    PathFinder walks the module path) looks for, in its order, for the
    module that "from <level dots><module> import ..." in the file
    `importer` names: in the importer's package, or a package above it,
    for a relative import; else in each of `folders` (the module path). In
    each folder a package (its __init__) comes before a module of the
    name. The first that is there is the module (a package's submodules
    are taken from the same folder). `suffixes` are those of the
    interpreter that imports (this one's by default)."""
    parts = module.split(".") if module else []
    if level:
        folder = os.path.dirname(importer)
        for _ in range(level - 1):
            folder = os.path.dirname(folder)
        folders = [folder]
    candidates = []
    for folder in folders:
        stem = os.path.join(folder, *parts)
        candidates += [os.path.join(stem, "__init__" + suffix) for suffix in suffixes]
        if parts:
            candidates += [stem + suffix for suffix in suffixes]
    return candidates


def own_module_shipped(init_file, parts, entries=None):
    """Whether the package whose __init__ is `init_file` holds its module
    `parts` (["core"] for "from .core import ..."), as this interpreter
    finds it: a module file or a folder, which imports as a package or a
    namespace package, in the package's own folder or, where the package
    extends its __path__ with pkgutil.extend_path, in the package's folder
    under any entry of the module path (entries: packages_module_path()
    when not given). An import of one that is not there fails."""
    folders = [os.path.dirname(init_file)]
    if extends_path(init_file):
        entries = packages_module_path() if entries is None else entries
        folders += [os.path.join(entry, *name.split(".")) for name in package_names(init_file, entries)
                    for entry in entries]
    return any(os.path.isdir(os.path.join(folder, *parts)) or
               any(os.path.isfile(candidate) for candidate in module_candidates(
                   os.path.join(folder, "__init__.py"), ".".join(parts), 1, []))
               for folder in folders)


def extends_path(init_file):
    """Whether the package's __init__ gives its __path__ the value of a
    call of extend_path (pkgutil's), at its top level or in a block of it:
    its modules are then looked for in every folder of the module path
    that holds the package. Asked for each own module a face imports, so
    each version of a file is parsed once."""
    try:
        found = os.stat(init_file)
    except (OSError, ValueError, TypeError):
        return False
    return file_extends_path(os.fsdecode(init_file), found.st_dev, found.st_ino, found.st_mtime_ns, found.st_size)


@functools.lru_cache(maxsize=4096)
def file_extends_path(init_file, *version):
    """extends_path of the file as it stands in `version` (its device,
    inode, time of change and size)."""
    try:
        tree = ast.parse(read_regular(init_file) or b"")
    except (SyntaxError, ValueError, *UNTOLD):
        return False
    order = [tree]
    for node in order:
        if (isinstance(node, ast.Assign) and isinstance(node.value, ast.Call)
                and any(isinstance(target, ast.Name) and target.id == "__path__" for target in node.targets)
                and getattr(node.value.func, "attr", getattr(node.value.func, "id", None)) == "extend_path"):
            return True
        for field in STATEMENT_LISTS:
            order.extend(getattr(node, field, None) or [])
    return False


def package_names(init_file, entries):
    """Every full dotted name the package whose __init__ is `init_file` is
    imported under: its folder below each entry of the module path
    (`entries`) that holds it, a.b for <entry>/a/b/__init__.py (a .pth
    that adds a package's own folder gives its packages a second name),
    or below the copy of an entry in a tree laid out as installed (a
    package of the release, unpacked: its folders above a package may be
    namespace packages); for a package neither holds (a copy an
    application carries on its own path), the chain of folders with an
    __init__.py above it. Sorted; none where no import can spell one: then
    no absolute import is known to be its own."""
    folder = os.path.dirname(os.path.abspath(os.fsdecode(init_file)))
    held = [os.path.relpath(folder, entry).split(os.sep) for entry in entries
            if folder.startswith(entry.rstrip("/") + "/")]
    if not held:
        held = [folder.split(entry.rstrip("/") + "/", 1)[1].split(os.sep) for entry in entries
                if entry.rstrip("/") and entry.rstrip("/") + "/" in folder]
    if not held:
        held = [chain_parts(folder)]
    return sorted({".".join(parts) for parts in held if parts and all(part.isidentifier() for part in parts)})


def module_names(path, entries):
    """Every full dotted name the interpreter imports the module file
    `path` under: its package's for a package's __init__, else its own
    name below each of its folder's (package_names), or alone where an
    entry of the module path (`entries`) holds it right in it."""
    path = os.path.abspath(os.fsdecode(path))
    stem = os.path.basename(path).split(".")[0]
    packages = package_names(path, entries)
    if stem == "__init__":
        return packages
    folder = os.path.dirname(path)
    top = [stem] if any(folder == os.path.abspath(entry) for entry in entries) else []
    return top + [f"{package}.{stem}" for package in packages]


def chain_parts(folder):
    """The names of the folders of the unbroken chain of folders that hold
    an __init__.py, from `folder` up, highest first; empty when `folder`
    holds none."""
    parts = []
    while folder and os.path.isfile(os.path.join(folder, "__init__.py")):
        parts.insert(0, os.path.basename(folder))
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    return parts


def import_chain(folder):
    """The name of the highest folder of the unbroken chain of folders
    that hold an __init__.py, from `folder` up; None when `folder` holds
    none."""
    chain = chain_parts(folder)
    return chain[0] if chain else None


def own_package(path, entries):
    """The package the file lies in: its modules are the ones its imports
    of that package reach, never another copy of the same name. Where an
    entry of the module path holds the file, the dotted name the
    interpreter imports it under, down to its first regular package (a
    folder with an __init__.py): google.protobuf for a file of
    google/protobuf/, as the namespace google is many distributions' own.
    For a file no entry holds (a copy an application carries and puts on
    its own path), the top of the chain of __init__.py folders above it.
    None for a file in no package."""
    folder = os.path.dirname(os.fsdecode(path))
    held = [entry for entry in entries if folder == entry or folder.startswith(entry.rstrip("/") + "/")]
    # The deepest entry gives the shortest name.
    for entry in sorted(held, key=len, reverse=True):
        parts = [] if folder == entry else os.path.relpath(folder, entry).split(os.sep)
        if not all(part.isidentifier() for part in parts):
            continue
        for depth in range(1, len(parts) + 1):
            if os.path.isfile(os.path.join(entry, *parts[:depth], "__init__.py")):
                return ".".join(parts[:depth])
        return None
    return import_chain(folder)


def scan(path, entries=None):
    """None for an unusable file, "S" for a syntax error, or the records of
    a file: ["p", its own package] first when it lies in one (entries: the
    module path, packages_module_path() when not given), then
    its import statements in the order ast.walk meets them (breadth first,
    so every top-level import comes before any nested one): ["i", [names]]
    and ["f", module or None, [names], its level of dots]. A parse that
    ends in UNTOLD travels on."""
    data = read_regular(path)
    if data is None:
        return None
    data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    if b"\0" in data:
        return None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    try:
        tree = compile(text, "<unknown>", "exec", ast.PyCF_ONLY_AST)
    except SyntaxError:
        return "S"
    except UNTOLD:
        raise
    except Exception:
        return None
    package = own_package(path, packages_module_path() if entries is None else entries)
    records, order = [] if package is None else [["p", package]], [tree]
    for node in order:
        if isinstance(node, ast.Import):
            records.append(["i", [alias.name for alias in node.names]])
        elif isinstance(node, ast.ImportFrom):
            records.append(["f", node.module, [alias.name for alias in node.names], node.level or 0])
        for field in STATEMENT_LISTS:
            children = getattr(node, field, None)
            if isinstance(children, list):
                order.extend(children)
    return records


def main():
    # The parsing runs ahead of its turn, beside the collectors whose work
    # the check waits for: it yields the processors to them.
    os.nice(10)
    entries = sys.argv[1:]
    for path in sys.stdin.buffer.read().split(b"\0"):
        if path:
            try:
                answer = json.dumps(scan(path, entries))
            except UNTOLD:
                answer = ""
            print(answer)


if __name__ == "__main__":
    main()
