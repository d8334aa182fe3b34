"""Both Python name readers held against python3 on every module this
machine has installed: its standard library and its dist-packages.

python3 imports each module in a process of its own (a fork of a bare
interpreter per module, many modules per interpreter, a time limit on
each): isolated (-I), writing no bytecode (-B), HOME a temporary folder,
no display, nothing on stdin. A module that does not import cleanly, or
whose name python3 imports from another file, is counted, not judged.
Then, for each module it imported:

- this system's reader names no name python3 does not bind in it;
- the release's reader, read as the driver reads it with this machine
  standing for the release (its files read where they are installed, the
  module path this interpreter's), leaves out no public name python3 binds
  (the names of `from __future__` aside), or answers any name (None) with
  its reason logged.

What only a run decides (a name bound under hasattr(...), or where an
import fails) is in RUN_TIME_DECIDED, with the test that leaves it open,
and what the readers do not follow yet in NOT_FOLLOWED, with its shape;
every other name at issue fails, naming the file. The test judges what is
installed here: another machine, another set of modules.
"""
import ast
import concurrent.futures
import json
import os
import subprocess
import sysconfig
from dataclasses import dataclass, field

import pytest

from helpers import PYTHON, ROOT, run_in_own_session, python_env
from Sulvane import groundwork

STDLIB = sysconfig.get_paths()["stdlib"]
ROOTS = (STDLIB, "/usr/lib/python3/dist-packages")

# Modules never imported, by their first dotted parts: importing them acts
# on the machine or the screen, or runs a program.
SKIPPED = {
    "test": "the standard library's own test suite: its modules set up and run tests",
    "idlelib": "the IDE: its modules build windows and start its processes",
    "tkinter": "needs a display",
    "turtle": "needs a display",
    "turtledemo": "demonstrations that open windows",
    "antigravity": "opens a web browser",
    "this": "prints its text when imported",
    "__main__": "a package's __main__ runs its program when imported",
}

# Names only a run decides, both sides left unjudged on them: module ->
# (names, the run-time test that leaves them open). For review: a name
# whose test the text decides does not belong here.
RUN_TIME_DECIDED = {
    # The standard library.
    "lib2to3.pgen2.tokenize": ({"bytes"}, "try: bytes / except NameError"),
    "os": ({"add_dll_directory"}, "name = 'nt' where 'nt' in sys.builtin_module_names"),
    "selectors": ({"DevpollSelector", "KqueueSelector"}, "hasattr(select, 'devpoll'), hasattr(select, 'kqueue')"),
    "socket": ({"fromshare"}, "hasattr(_socket.socket, 'share')"),
    "subprocess": ({"Handle", "STARTUPINFO", "ABOVE_NORMAL_PRIORITY_CLASS", "BELOW_NORMAL_PRIORITY_CLASS",
                    "CREATE_BREAKAWAY_FROM_JOB", "CREATE_DEFAULT_ERROR_MODE", "CREATE_NEW_CONSOLE",
                    "CREATE_NEW_PROCESS_GROUP", "CREATE_NO_WINDOW", "DETACHED_PROCESS", "HIGH_PRIORITY_CLASS",
                    "IDLE_PRIORITY_CLASS", "NORMAL_PRIORITY_CLASS", "REALTIME_PRIORITY_CLASS",
                    "STARTF_USESHOWWINDOW", "STARTF_USESTDHANDLES", "STD_ERROR_HANDLE", "STD_INPUT_HANDLE",
                    "STD_OUTPUT_HANDLE", "SW_HIDE"}, "_mswindows: try: import msvcrt; its __all__ extended so"),
    # dist-packages.
    "_yaml": ({"exc", "version_info"}, "getattr(yaml, '__with_libyaml__', False)"),
    "argcomplete._check_module": ({"ModuleSpec"}, "try: from importlib.util import find_spec"),
    "async_generator._impl": ({"asyncgen_hooks"}, "try: from sys import get_asyncgen_hooks"),
    "blinker._saferef": ({"callable"}, "try: callable / except NameError"),
    "blinker._utilities": ({"callable"}, "try: callable / except NameError"),
    "colorama.win32": ({"CONSOLE_SCREEN_BUFFER_INFO", "COORD", "FillConsoleOutputAttribute",
                        "FillConsoleOutputCharacter", "GetConsoleMode", "GetConsoleScreenBufferInfo",
                        "SetConsoleCursorPosition", "SetConsoleMode", "SetConsoleTitle"},
                       "try: windll = ctypes.LibraryLoader(ctypes.WinDLL) / except (AttributeError, ImportError)"),
    "gi.overrides.Gdk": ({"Drawable", "Rectangle"}, "GDK2 = Gdk._version == '2.0', hasattr(Gdk, 'Rectangle')"),
    "gi.overrides.Gtk": ({"CustomSorter", "warn_msg"}, "GTK2, GTK4 = Gtk._version == '2.0', '4.0'"),
    "pip._vendor.cachecontrol.caches.file_cache": ({"FileNotFoundError"}, "try: FileNotFoundError / except NameError"),
    "pip._vendor.colorama.win32": ({"CONSOLE_SCREEN_BUFFER_INFO", "COORD", "FillConsoleOutputAttribute",
                                    "FillConsoleOutputCharacter", "GetConsoleMode", "GetConsoleScreenBufferInfo",
                                    "SetConsoleCursorPosition", "SetConsoleMode", "SetConsoleTitle"},
                                   "try: windll = ctypes.LibraryLoader(ctypes.WinDLL) / except (AttributeError, "
                                   "ImportError)"),
    "pip._vendor.distlib.compat": ({"ConvertingDict", "ConvertingList", "ConvertingTuple", "IDENTIFIER", "pop",
                                    "ZipExtFile", "cookie_re"},
                                   "try: from logging.config import BaseConfigurator, hasattr(BaseZipFile, "
                                   "'__enter__'), try: from tokenize import detect_encoding"),
    "pip._vendor.requests": ({"cryptography_version", "pyopenssl", "ssl"},
                             "try: from pip._internal.utils.compat import WINDOWS, raising ImportError off Windows"),
    "pip._vendor.urllib3.response": ({"BrotliDecoder"}, "brotli: try: import brotlicffi / import brotli"),
    "setuptools._distutils.command.check": ({"SilentReporter"}, "contextlib.suppress(ImportError): import docutils"),
    "setuptools._distutils.msvccompiler": ({"HKEYS", "OldMSVCCompiler", "RegEnumKey", "RegEnumValue", "RegError",
                                            "RegOpenKeyEx", "hkey_mod"}, "_can_read_reg: try: import winreg"),
    "setuptools._vendor.typing_extensions": ({"AnnotatedMeta"}, "hasattr(typing, 'Annotated')"),
    "trio._core._multierror": ({"ip", "trio_show_traceback"}, "'IPython' in sys.modules"),
    "trio._socket": ({"fromshare"}, "hasattr(_stdlib_socket, 'fromshare')"),
    "trio._subprocess_platform.waitid": ({"waitid_ffi"}, "try: from os import waitid"),
    "trio.tests.test_highlevel_open_unix_stream": ({"pytestmark"}, "hasattr(socket, 'AF_UNIX')"),
    "urllib3.response": ({"BrotliDecoder"}, "brotli: try: import brotlicffi / import brotli"),
}

# What the readers do not follow yet, both sides left unjudged on it:
# module -> (names, the shape). Unlike RUN_TIME_DECIDED, the text decides
# these names; each is a known gap of the readers, for review.
NOT_FOLLOWED = {
    "py": ({"lib_not_mangled_by_packagers", "vendor_prefix", "builtin", "code", "iniconfig", "io", "log", "path",
            "process", "std", "version", "xml"},
           "apipkg.initpkg(__name__, ...) puts another object in its place in sys.modules through a call"),
    "pkg_resources.extern": ({"jaraco", "more_itertools", "packaging", "platformdirs", "pyparsing"},
                             "VendorImporter(__name__, names).install(): an import hook binds its submodules"),
    "setuptools.extern": ({"jaraco", "more_itertools", "ordered_set", "packaging", "pyparsing"},
                          "VendorImporter(__name__, names).install(): an import hook binds its submodules"),
    "lazr.uri.tests.test_uri": ({"test_suite"}, "its __all__ lists a name it never binds"),
}

# How long python3 may take to import one module, and how many modules
# one interpreter imports, each in a fork of its own.
IMPORT_SECONDS = 30
BATCH = 24
# How many files one reading process reads.
READ_BATCH = 200

# Runs in a bare interpreter: forks once per module, the fork imports it
# and answers through a pipe, so a module that hangs or ends its process
# loses only itself.
IMPORTER = r"""
import importlib, importlib.util, json, os, select, signal, sys, time

def bound(name, file):
    spec = importlib.util.find_spec(name)
    # A frozen module of the standard library runs its file's text.
    origin = getattr(getattr(spec, "loader_state", None), "filename", None) if spec and spec.origin == "frozen" \
        else getattr(spec, "origin", None)
    if origin != file:
        return {"elsewhere": origin}
    import __future__
    module = importlib.import_module(name)
    namespace = dict(getattr(module, "__dict__", {}))
    # What another object in the module's place answers besides (a wrapper
    # that hands its module's names on).
    namespace.update({n: getattr(module, n) for n in map(str, dir(module)) if n not in namespace and hasattr(module, n)})
    return {"names": sorted(namespace), "reachable": reachable(module, name, namespace),
            "future": sorted(n for n, v in namespace.items() if isinstance(v, __future__._Feature))}

# What `from <name> import <n>` takes besides the namespace: what the
# module's __getattr__ answers for __all__'s names, and a package's
# submodules.
def reachable(module, name, namespace):
    import pkgutil
    listed = getattr(module, "__all__", None)
    found = [n for n in listed if isinstance(n, str) and n not in namespace and hasattr(module, n)] \
        if isinstance(listed, (list, tuple)) else []
    path = getattr(module, "__path__", None)
    return sorted(found + ([each.name for each in pkgutil.iter_modules(path)] if path else []))

def answer(name, file, out):
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    try:
        found = bound(name, file)
    except BaseException as error:
        found = {"error": f"{type(error).__name__}: {error}"}
    os.write(out, json.dumps(found).encode())

def read_all(pipe, deadline):
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            return None
        chunk = os.read(pipe, 1 << 16)
        if not chunk:
            return data
        data += chunk

def in_fork(name, file, limit):
    pipe, out = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(pipe)
            answer(name, file, out)
        finally:
            os._exit(0)
    os.close(out)
    data = read_all(pipe, time.monotonic() + limit)
    os.close(pipe)
    # What the import started (threads end with the fork; processes it
    # spawned are in its session) goes with it.
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    if data is None:
        return {"error": f"no answer within {limit} s"}
    return json.loads(data) if data else {"error": "the import ended its process"}

modules, limit = json.loads(sys.argv[1]), float(sys.argv[2])
json.dump({name: in_fork(name, file, limit) for name, file in modules}, sys.stdout)
"""

# Reads files with both readers, as the driver reads the release's: every
# module file under the roots is the release's, at its own place (tree
# "/"), and the module path is this interpreter's.
READER = r"""
import ast, json, os, sys
from helpers import RecordingLog
from Sulvane import groundwork
import importlib.util

spec = importlib.util.spec_from_file_location("python_release", sys.argv[3])
driver = importlib.util.module_from_spec(spec)
spec.loader.exec_module(driver)

roots, files = json.loads(sys.argv[1]), json.loads(sys.argv[2])
walked = [(folder, names) for root in roots for folder, _, names in os.walk(root)]
in_trees = {os.path.join(folder, name): ("/", os.path.join(folder, name))
            for folder, names in walked for name in names if driver.module_file(name)}
log = RecordingLog()
collector = groundwork.BaseCollect(None, log)
# Every folder with a file in it: a folder of data files imports as a
# namespace package.
modules = driver.ReleaseModules(collector, in_trees, driver.release_suffixes(None, None),
                                {folder for folder, names in walked if names})
read = {}
for file in files:
    before = len(log.lines)
    try:
        here = collector.get_pyfile_attributes(file)
    except Exception as error:
        here = f"{type(error).__name__}: {error}"
    try:
        release = modules.offered(file)
        # What an enum helper's filter admits, as the filter's text.
        if isinstance(release, groundwork.FilteredNames):
            release = {"listed": list(release), "filters": [ast.unparse(f) for f in release.filters]}
    except Exception as error:
        release = f"{type(error).__name__}: {error}"
    read[file] = [here, release, log.texts()[before:]]
json.dump(read, sys.stdout)
"""


def module_name(root, file):
    """The dotted name python3 imports the file under from `root`; None
    for a file no import reaches (a folder or file name no identifier)."""
    parts = os.path.relpath(file, root)[:-len(".py")].split(os.sep)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts) if parts and all(part.isidentifier() for part in parts) else None


def skipped_for(name):
    parts = name.split(".")
    return next((SKIPPED[key] for key in (parts[0], parts[-1]) if key in SKIPPED), None)


def installed_modules():
    """(dotted name, file) of every source module under the roots that no
    reason in SKIPPED keeps from being imported, and the skipped ones."""
    found, skipped = [], []
    for root in ROOTS:
        for folder, folders, names in os.walk(root):
            # A root inside another is walked as its own.
            folders[:] = sorted(f for f in folders if os.path.join(folder, f) not in ROOTS and f != "__pycache__")
            for file in sorted(os.path.join(folder, n) for n in names if n.endswith(".py")):
                name = module_name(root, file)
                if name:
                    (skipped if skipped_for(name) else found).append((name, file))
    return found, skipped


@dataclass
class Judged:
    """What python3 bound and the readers said of the installed modules."""
    bound: dict = field(default_factory=dict)
    read: dict = field(default_factory=dict)
    files: dict = field(default_factory=dict)
    skipped: list = field(default_factory=list)

    def imported(self):
        """name -> python3's answer, for the modules it imported from their file."""
        return {name: answer for name, answer in self.bound.items() if "names" in answer}


def in_batches(items, size):
    return [items[start:start + size] for start in range(0, len(items), size)]


def import_batch(folder, batch):
    env = {"PATH": os.environ["PATH"], "HOME": str(folder), "LC_ALL": "C.UTF-8"}
    done = run_in_own_session([PYTHON, "-I", "-B", str(folder / "importer.py"), json.dumps(batch),
                               str(IMPORT_SECONDS)], IMPORT_SECONDS * (len(batch) + 1), env=env, cwd=folder,
                              stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"the importer of {batch[0][0]}...: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


def read_batch(folder, files):
    done = run_in_own_session([PYTHON, str(folder / "reader.py"), json.dumps(ROOTS), json.dumps(files),
                               str(ROOT / "driver" / "python_release.py")], 600,
                              env=python_env({"HOME": str(folder)}), cwd=folder)
    assert done.returncode == 0, f"the reader of {files[0]}...: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def judged(tmp_path_factory):
    folder = tmp_path_factory.mktemp("installed")
    (folder / "importer.py").write_text(IMPORTER)
    (folder / "reader.py").write_text(READER)
    modules, skipped = installed_modules()
    result = Judged(files=dict(modules), skipped=skipped)
    # A package's modules together, so its batch pays for its imports
    # alike; the largest batches first.
    modules.sort(key=lambda module: module[0])
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        imports = [pool.submit(import_batch, folder, batch) for batch in in_batches(modules, BATCH)]
        reads = [pool.submit(read_batch, folder, batch)
                 for batch in in_batches([file for _, file in modules], READ_BATCH)]
        for future in imports:
            result.bound.update(future.result())
        for future in reads:
            result.read.update(future.result())
    return result


def left_open(name):
    return {*RUN_TIME_DECIDED.get(name, ((), ""))[0], *NOT_FOLLOWED.get(name, ((), ""))[0]}


def failures_of(judged, judge):
    """file -> what `judge` finds at issue in it (of python3's answer and
    what the readers said), for every module python3 imported."""
    found = {}
    for name, answer in judged.imported().items():
        file = judged.files[name]
        here, release, logged = judged.read[file]
        issue = judge(answer, here, release, logged, file)
        if issue and not (isinstance(issue, set) and issue <= set(left_open(name))):
            found[file] = sorted(issue - set(left_open(name))) if isinstance(issue, set) else issue
    return found


def fail_with(failures, what, judged):
    if failures:
        failed = sum("error" in answer for answer in judged.bound.values())
        elsewhere = sum("elsewhere" in answer for answer in judged.bound.values())
        lines = [f"{len(failures)} of {len(judged.imported())} modules python3 imports ({failed} did not import, "
                 f"{elsewhere} are imported from another file, {len(judged.skipped)} skipped): {what}"]
        lines += [f"{file}: {issue}" for file, issue in sorted(failures.items())]
        pytest.fail("\n".join(lines), pytrace=False)


def names_unbound(answer, here, release, logged, file):
    if isinstance(here, str):
        return f"the reader failed: {here}"
    return set(here) - set(answer["names"]) - set(answer["reachable"])


def names_left_out(answer, here, release, logged, file):
    if isinstance(release, str):
        return f"the reader failed: {release}"
    if release is None:
        return None if logged else "answers any name with no reason logged"
    if isinstance(release, dict):
        # The names an enum helper's filter admits may be there.
        names = groundwork.FilteredNames(release["listed"])
        names.filters = [ast.parse(text, mode="eval").body for text in release["filters"]]
        return {name for name in answer["names"] if not name.startswith("_") and not names.may_offer(name)} - \
            set(answer["future"])
    return {name for name in answer["names"] if not name.startswith("_")} - set(answer["future"]) - set(release)


def test_python3_imports_the_standard_library_in_the_children(judged):
    """The children import what any python3 imports; else every other
    test here judges nothing."""
    imported = judged.imported()
    for name in ("os", "json", "email.message", "asyncio", "xml.etree.ElementTree"):
        assert name in imported, judged.bound.get(name)


def test_this_systems_reader_names_only_what_python3_binds(judged):
    fail_with(failures_of(judged, names_unbound), "this system's reader names names python3 does not bind", judged)


def test_the_releases_reader_leaves_out_nothing_python3_binds(judged):
    fail_with(failures_of(judged, names_left_out), "the release's reader leaves out public names python3 binds",
              judged)
