"""Both Python name readers held against python3 on every module this
machine has installed: its standard library and its dist-packages.

python3 imports each module in a process of its own (a fork of a bare
interpreter per module, many modules per interpreter, a time limit on
each): isolated (-I), writing no bytecode (-B), its folder, HOME and
TMPDIR an empty scratch folder, no display, nothing on stdin. A module that does not import cleanly, or
whose name python3 imports from another file, is counted, not judged.
Then, for each module it imported:

- this system's reader names no name python3 does not bind in it;
- the release's reader, read as the driver reads it with this machine
  standing for the release (its files read where they are installed, the
  module path this interpreter's), leaves out no public name python3 binds
  (the names of `from __future__` aside), or answers any name (None) with
  its reason logged. python3 is asked for a module replaced in sys.modules
  by an object that is no module by lookup too: its dir() need not list
  what it answers.

- what the check records for each module, asked as a check asks it (a
  PythonImportInfo's attribute scan over a real result database, the
  imports of many files naming the modules), holds every name python3
  binds that the rule counts: the runtime __all__ where the module spells
  one, else at least the public functions and classes the module defines
  itself (its own __module__, bound under their own name), and fails no
  file's task;
- the release's reader answers any name (None) for exactly the modules
  ANY_NAME lists, each with the reason it logs.

What only a run decides (a name bound under hasattr(...), or where an
import fails) is in RUN_TIME_DECIDED, with the test that leaves it open,
and what the readers do not follow yet in NOT_FOLLOWED, with its shape;
every other name at issue fails, naming the file. The test judges what is
installed here: another machine, another set of modules. The tables hold
the modules of the packages TABLES_MADE_ON names; another package's module
that only a table could pass is shown after the run's summary instead, and
so is one whose names the release's reader leaves out: the check leaves
them unjudged (reading this system's copy of the file does not show them).
Where the machine has more modules than SAMPLE_PER_CORE for each core the
test may use (at most SAMPLE), it judges a sample of them, the same on
every run (every top-level package and the modules STANDARD names, the
rest by a hash of their names); QUEND_READER_MODULES sets another size,
"all" every module.
"""
import ast
import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sysconfig
import tempfile
from dataclasses import dataclass, field

import pytest

from helpers import PYTHON, ROOT, SHOWN, run_in_own_session, python_env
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
    "setup": "a package's setup script runs its set-up when imported",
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
    "pip._vendor.tenacity": ({"TornadoRetrying"}, "tornado = None, then an import of its own module _asyncio, "
                                                  "which may set it, before if tornado"),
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

# The modules the check records under another file: their package binds
# another object under the submodule's name, so the check's probes, which
# import the name and ask what it is, find that object's file. module ->
# what the package binds. Besides, the check takes no file for a name of
# gi.* (GObject's bindings resolve through typelibs).
NOT_RECORDED = {
    "crcmod.crcmod": "the package itself (its import crcmod.predefined binds crcmod in it)",
    "cryptography.hazmat.backends.openssl.backend": "its Backend object",
    "pip._vendor.requests.__version__": "a string (from .__version__ import __version__)",
    "pip._vendor.tenacity.retry": "its function retry",
}

# The modules whose file the release's reader may answer any name for
# (None), each with the reason it logs, as the failure prints them. A
# module listed here that answers names fails too: the list stays true.
ANY_NAME = {
    '_pytest._py.error': 'its __getattr__ may answer any name',
    '_yaml': "no source of the module yaml._yaml its star import names among the release's files",
    'ast': "no source of the module _ast its star import names among the release's files",
    'async_generator._tests.test_async_generator': 'it runs exec at its top level',
    'async_generator._tests.test_util': 'it runs exec at its top level',
    'bisect': "no source of the module _bisect its star import names among the release's files",
    'cairo': "no source of the module ._cairo its star import names among the release's files",
    'codecs': "no source of the module _codecs its star import names among the release's files",
    'crcmod': 'its star import of /usr/lib/python3/dist-packages/crcmod/crcmod.py may bring any name',
    'crypt': 'it writes its names through globals()',
    'curses': "no source of the module _curses its star import names among the release's files",
    'curses.panel': "no source of the module _curses_panel its star import names among the release's files",
    'dataclasses': 'it writes its names through its entry in sys.modules',
    'datetime': "no source of the module _datetime its star import names among the release's files",
    'dbm.gnu': "no source of the module _gdbm its star import names among the release's files",
    'dbm.ndbm': "no source of the module _dbm its star import names among the release's files",
    'decimal': "no source of the module _decimal its star import names among the release's files",
    'elftools.dwarf.callframe': 'it writes its names through globals()',
    'gi.overrides.GLib': 'it writes its names through globals()',
    'gi.overrides.GObject': 'it writes its names through globals()',
    'gi.overrides.Gdk': 'it writes its names through its entry in sys.modules',
    'gi.overrides.keysyms': 'it writes its names through its entry in sys.modules',
    'h11._abnf': 'it writes its names through globals()',
    'hashlib': 'it writes its names through globals()',
    'heapq': "no source of the module _heapq its star import names among the release's files",
    'http.client': 'it writes its names through globals()',
    'importlib._bootstrap': 'it writes its names through its entry in sys.modules',
    'importlib._bootstrap_external':
        "its package's module /usr/lib/python3.11/importlib/__init__.py puts another object in its place in "
        "sys.modules (sys.modules['importlib._bootstrap_external'])",
    'inspect': 'it writes its names through globals()',
    'locale': "no source of the module _locale its star import names among the release's files",
    'lzma': "no source of the module _lzma its star import names among the release's files",
    'multiprocessing': 'it writes its names through globals()',
    'multiprocessing.context': 'it writes its names through globals()',
    'multiprocessing.dummy': 'it writes its names through its entry in sys.modules',
    'oauthlib.oauth2.rfc6749.errors': 'it writes its names through its entry in sys.modules',
    'oauthlib.openid.connect.core.exceptions': 'it writes its names through its entry in sys.modules',
    'oauthlib.uri_validate': 'it writes its names through locals()',
    'operator': "no source of the module _operator its star import names among the release's files",
    'os': "no source of the module posix its star import names among the release's files",
    'outcome': 'it writes its names through globals()',
    'pdb': 'it runs exec in a namespace that may be its own',
    'pip._vendor.pkg_resources': 'it writes its names through globals()',
    'pip._vendor.pygments.formatters': 'it puts another object in its place in sys.modules',
    'pip._vendor.pygments.lexers': 'it puts another object in its place in sys.modules',
    'pip._vendor.requests.packages': 'it writes its names through locals()',
    'pkg_resources': 'it writes its names through globals()',
    'plistlib': 'it writes its names through globals()',
    'profile': 'it writes its names through globals()',
    'py._builtin': 'it runs exec at its top level',
    'pygments.formatters': 'it puts another object in its place in sys.modules',
    'pygments.lexers': 'it puts another object in its place in sys.modules',
    're._compiler': 'its star import of /usr/lib/python3.11/re/_constants.py may bring any name',
    're._constants': 'it writes its names through globals()',
    're._parser': 'its star import of /usr/lib/python3.11/re/_constants.py may bring any name',
    'setuptools.depends': 'it writes its names through globals()',
    'signal': "no source of the module _signal its star import names among the release's files",
    'smbc': "no source of the module _smbc its star import names among the release's files",
    'smtpd': 'it writes its names through globals()',
    'socket': "no source of the module _socket its star import names among the release's files",
    'sqlite3': 'its star import of /usr/lib/python3.11/sqlite3/dbapi2.py may bring any name',
    'sqlite3.dbapi2': "no source of the module _sqlite3 its star import names among the release's files",
    'sre_compile': 'it writes its names through globals()',
    'sre_constants': 'it writes its names through globals()',
    'sre_parse': 'it writes its names through globals()',
    'stat': "no source of the module _stat its star import names among the release's files",
    'struct': "no source of the module _struct its star import names among the release's files",
    'tokenize': 'its star import of /usr/lib/python3.11/token.py may bring any name',
    'tracemalloc': "no source of the module _tracemalloc its star import names among the release's files",
    'trio': 'it writes its names through globals()',
    'trio.socket': 'it writes its names through globals()',
    'trio.testing': 'it writes its names through globals()',
    'trio.tests.module_with_deprecations':
        'the helper _deprecate.enable_attribute_deprecations writes names its text does not show into it',
    'trio.tests.test_testing':
        'its star import of /usr/lib/python3/dist-packages/trio/testing/__init__.py may bring any name',
    'tty': "no source of the module termios its star import names among the release's files",
    'xml.etree.ElementTree': "no source of the module _elementtree its star import names among the release's files",
    'xml.parsers.expat': "no source of the module pyexpat its star import names among the release's files",
    'xml.sax': 'it writes its names through globals()',
}

# The Debian packages whose modules the tables above were made on (every
# package that shipped a module under ROOTS then). A module of another
# package, which the tables cannot know, fails none of them: where one
# would have to list it (it answers any name, the check records it under
# another file, this system's text reader names more than python3 binds),
# or where the release's reader leaves out names python3 binds, it is
# shown after the run's summary, with its reason or its names.
TABLES_MADE_ON = frozenset({
    "libpython3.11-dev", "libpython3.11-minimal", "libpython3.11-stdlib", "python3-apt", "python3-argcomplete",
    "python3-async-generator", "python3-attr", "python3-blinker", "python3-cairo", "python3-certifi", "python3-click",
    "python3-colorama", "python3-crcmod", "python3-cryptography", "python3-cupshelpers", "python3-dbus",
    "python3-distro", "python3-distutils", "python3-exceptiongroup", "python3-gi", "python3-h11", "python3-httplib2",
    "python3-idna", "python3-iniconfig", "python3-jwt", "python3-lazr.restfulclient", "python3-lazr.uri",
    "python3-lib2to3", "python3-more-itertools", "python3-oauthlib", "python3-openssl", "python3-outcome",
    "python3-packaging", "python3-pip", "python3-pkg-resources", "python3-pluggy", "python3-py", "python3-pyelftools",
    "python3-pyflakes", "python3-pygments", "python3-pyparsing", "python3-pytest", "python3-selenium",
    "python3-setuptools", "python3-six", "python3-smbc", "python3-sniffio", "python3-software-properties",
    "python3-sortedcontainers", "python3-toml", "python3-trio", "python3-trio-websocket", "python3-urllib3",
    "python3-wadllib", "python3-wheel", "python3-wsproto", "python3-xmltodict", "python3-yaml", "python3.11-venv",
    "software-properties-common", "yq",
})

# How long python3 may take to import one module, and how many modules
# one interpreter imports, each in a fork of its own.
IMPORT_SECONDS = 30
BATCH = 24
# How many files one reading process reads.
READ_BATCH = 200
# How many modules the test judges where the machine has more: for each
# core it may use (a module costs python3's import here, the check's probes
# and both readers, some two seconds of a core), and at most.
SAMPLE_PER_CORE = 400
SAMPLE = 3000
# Modules any python3 imports, in every sample: where the children do not
# import them, every test here judges nothing.
STANDARD = ("os", "json", "email.message", "asyncio", "xml.etree.ElementTree")
# How long the check's attribute scan may take for each module, beyond a
# start: a busy small machine takes some seconds a module.
RECORD_SECONDS = 600
RECORD_SECONDS_EACH = 10

# Runs in a bare interpreter: forks once per module, the fork imports it
# and answers through a pipe, so a module that hangs or ends its process
# loses only itself.
IMPORTER = r"""
import importlib, importlib.util, json, os, select, signal, sys, time, types

def bound(name, file, asked):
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
    # that hands its module's names on): what its dir() lists, and the
    # names `asked`, looked up one by one, as its dir() need not list them.
    namespace.update({n: getattr(module, n) for n in [*map(str, dir(module)), *asked]
                      if n not in namespace and hasattr(module, n)})
    reached = reached_all(module, name, namespace)
    return {"names": sorted(namespace), "reachable": reachable(module, namespace, reached),
            "future": sorted(n for n, v in namespace.items() if isinstance(v, __future__._Feature)),
            "all": reached, "defined": defined(name, file, namespace),
            "replaced": not isinstance(module, types.ModuleType)}

# The texts of the module's __all__ as it ends that `from <name> import`
# gets, as the check's rule counts them (a name it binds, a submodule of a
# package, what its __getattr__ answers); None where it spells none. An
# __all__ may name what nothing binds: a star import of it fails, and no
# importer's name can be lost with it.
def reached_all(module, name, namespace):
    listed = getattr(module, "__all__", None)
    if not isinstance(listed, (list, tuple)):
        return None
    return sorted({n for n in listed if isinstance(n, str) and reaches(module, name, n, namespace)})

def reaches(module, name, listed, namespace):
    import importlib.machinery
    if listed in namespace:
        return True
    path = namespace.get("__path__")
    try:
        if path is not None and importlib.machinery.PathFinder.find_spec(f"{name}.{listed}", path) is not None:
            return True
        getattr(module, listed)
        return True
    except Exception:
        return False

# The public functions and classes the module defines itself: its own
# __module__, bound under their own name; in a module that is no package,
# not by an import (a class of a C module, or one whose __module__ the
# module rewrites, may name it).
def defined(name, file, namespace):
    def own(key, value):
        try:
            return isinstance(value, (type, types.FunctionType)) and value.__module__ == name \
                and value.__name__ == key
        except Exception:
            return False
    imported = set() if os.path.basename(file) == "__init__.py" else import_bound(name, file)
    if imported is None:
        return []
    return sorted(key for key, value in namespace.items()
                  if not key.startswith("_") and key not in imported and own(key, value))

# The names the module's text binds by an import statement outside its
# functions and classes; a star import's, what a star import of its module
# binds, python3 having imported it. None where that module is not at hand.
def import_bound(name, file):
    import ast
    with open(file, "rb") as source:
        todo = list(ast.parse(source.read()).body)
    names = set()
    while todo:
        node = todo.pop()
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda)):
            continue
        todo.extend(ast.iter_child_nodes(node))
        if not isinstance(node, (ast.Import, ast.ImportFrom)):
            continue
        for alias in node.names:
            if alias.name != "*":
                names.add(alias.asname or alias.name.split(".")[0])
                continue
            star = sys.modules.get(importlib.util.resolve_name("." * node.level + (node.module or ""),
                                                               name.rpartition(".")[0]))
            if star is None:
                return None
            listed = getattr(star, "__all__", None)
            names |= set(map(str, listed)) if listed is not None else set(map(str, vars(star)))
    return names

# What `from <name> import <n>` takes besides the namespace: __all__'s
# names the namespace does not hold that it reaches, and a package's
# submodules.
def reachable(module, namespace, reached):
    import pkgutil
    path = getattr(module, "__path__", None)
    found = {n for n in reached or () if n not in namespace}
    return sorted(found | ({each.name for each in pkgutil.iter_modules(path)} if path else set()))

def answer(name, file, asked, out):
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    try:
        found = bound(name, file, asked)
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

def in_fork(name, file, asked, limit):
    pipe, out = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(pipe)
            answer(name, file, asked, out)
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

# (name, file, the names to look up besides) of each module.
modules, limit = json.loads(sys.argv[1]), float(sys.argv[2])
json.dump({name: in_fork(name, file, asked, limit) for name, file, asked in modules}, sys.stdout)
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
    try:
        here = collector.get_pyfile_attributes(file)
    except Exception as error:
        here = f"{type(error).__name__}: {error}"
    before = len(log.lines)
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


# Records what a check records for each module, as the check asks it: the
# attribute scan of a PythonImportInfo over a real result database, its
# probes in their sandbox, handed the imports of as many files as there
# are modules, each naming one. No package owns those files, so every
# module's file is recorded. Its answer goes to a file of its own: the
# check prints to standard output.
RECORDER = r"""
import json, sys
from helpers import RecordingLog
from Sulvane import harvest_payload as hp
from Sulvane.sqlstore import MorvikUpGradeDataBase

with open(sys.argv[1]) as listed:
    names = json.load(listed)
database = sys.argv[2]
db = MorvikUpGradeDataBase.create(database)
log = RecordingLog()
collector = hp.PythonImportInfo(db, log, {}, {})
collector.create_table()
collector.process_deb_attr({"quend-importers": {f"/quend/{name}.py": [name] for name in names}})
recorded = {file.strip(): attr.split("\n") if attr else [] for file, attr in db.select_all(
    "SELECT file, attr FROM PYTHONATTRINFO")}
# The file the check took each name for: its importer's one line.
resolved = {file[len("/quend/"):-len(".py")]: text.partition("|")[0] or None
            for _, file, text, _ in db.select_all("SELECT * FROM PYTHONIMPORTINFO")}
with open(sys.argv[3], "w") as answer:
    json.dump({"recorded": recorded, "resolved": resolved, "log": log.texts(),
               "not_judged": getattr(collector, "not_judged", {})}, answer)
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


def sample_size():
    """How many modules the test judges: QUEND_READER_MODULES, a number or
    "all" (None), else SAMPLE_PER_CORE for each core this process may use,
    at most SAMPLE."""
    size = os.environ.get("QUEND_READER_MODULES")
    if size == "all":
        return None
    return int(size) if size else min(SAMPLE, SAMPLE_PER_CORE * len(os.sched_getaffinity(0)))


def sampled(modules, size, kept=()):
    """Of `modules` ((dotted name, file) pairs, in their order), all where
    they are no more than `size` (None: no bound), else the same ones on
    every run: the modules `kept` names and each top-level package's own
    module (where it has none, its shallowest, by a hash of the names), then
    as many of the others as `size` leaves room for, by that hash. Every
    top-level package is in, even where there are more of them than
    `size`."""
    if size is None or len(modules) <= size:
        return modules
    def order(module):
        return hashlib.sha256(module[0].encode()).digest()
    firsts = {}
    for module in sorted(modules, key=lambda module: (module[0].count("."), order(module))):
        firsts.setdefault(module[0].split(".")[0], module)
    always = {*firsts.values(), *(module for module in modules if module[0] in kept)}
    rest = sorted((module for module in modules if module not in always), key=order)
    chosen = {*always, *rest[:max(0, size - len(always))]}
    return [module for module in modules if module in chosen]


@dataclass
class Judged:
    """What python3 bound and the readers said of the installed modules."""
    bound: dict = field(default_factory=dict)
    read: dict = field(default_factory=dict)
    record: dict = field(default_factory=dict)
    files: dict = field(default_factory=dict)
    skipped: list = field(default_factory=list)
    left_out: int = 0
    owners: dict = field(default_factory=dict)
    shown: list = field(default_factory=list)

    def imported(self):
        """name -> python3's answer, for the modules it imported from their file."""
        return {name: answer for name, answer in self.bound.items() if "names" in answer}

    def recorded_as_itself(self, name):
        """Whether the check took the module's name for its file (not the
        file of a name its package binds in the submodule's place) and
        recorded it."""
        file = self.files[name]
        return self.record["resolved"].get(name) == file and file in self.record["recorded"]

    def check_logged(self, file):
        return [line for line in self.record["log"] if file in line]

    def set_aside(self, name, what, detail):
        """Whether a package the tables were not made on ships the module:
        then what is at issue is shown after the run's summary."""
        owners = self.owners.get(self.files[name])
        if not owners or owners & TABLES_MADE_ON:
            return False
        self.shown.append(f"{name} ({', '.join(sorted(owners))}): {what}: {detail}")
        return True


def packages_owning(files):
    """file -> the names of the Debian packages that ship it (dpkg -S),
    none where no package does."""
    owners = {file: set() for file in files}
    if not files:
        return owners
    done = subprocess.run(["dpkg-query", "-S", *files], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    for line in done.stdout.splitlines():
        packages, _, file = line.partition(": ")
        # A diversion's lines name no package.
        if file in owners and not line.startswith("diversion "):
            owners[file] |= {package.strip().partition(":")[0] for package in packages.split(",")}
    return owners


def in_batches(items, size):
    return [items[start:start + size] for start in range(0, len(items), size)]


def scratch(folder):
    """A new empty folder below `folder` for a child to run in, its HOME
    and TMPDIR: what a module writes where it runs (a data file by its bare
    name) or in the user's folders lands there, apart from the test's own
    files and the checkout."""
    return tempfile.mkdtemp(prefix="scratch-", dir=folder)


def import_batch(folder, batch):
    """python3's answer for each module of `batch` ((name, file, the names
    to look up in it besides))."""
    place = scratch(folder)
    env = {"PATH": os.environ["PATH"], "HOME": place, "TMPDIR": place, "LC_ALL": "C.UTF-8"}
    done = run_in_own_session([PYTHON, "-I", "-B", str(folder / "importer.py"), json.dumps(batch),
                               str(IMPORT_SECONDS)], IMPORT_SECONDS * (len(batch) + 1), env=env, cwd=place,
                              stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"the importer of {batch[0][0]}...: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


def read_batch(folder, files):
    place = scratch(folder)
    done = run_in_own_session([PYTHON, str(folder / "reader.py"), json.dumps(ROOTS), json.dumps(files),
                               str(ROOT / "driver" / "python_release.py")], 600,
                              env=python_env({"HOME": place, "TMPDIR": place}), cwd=place)
    assert done.returncode == 0, f"the reader of {files[0]}...: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


# The line the check prints for a file whose task failed.
TASK_FAILED = re.compile(r"处理文件 (.+?) 时出错: ")


def record(folder, names):
    """What the check records (file -> its names, as PYTHONATTRINFO holds
    them), the file it took each name for, what it logged, and the name
    each failed task's importer names -> the line the check printed for
    it; fails where the check judged nothing."""
    (folder / "names.json").write_text(json.dumps(names))
    place = scratch(folder)
    done = run_in_own_session([PYTHON, str(folder / "recorder.py"), str(folder / "names.json"),
                               str(folder / "result.db"), str(folder / "recorded.json")],
                              RECORD_SECONDS + RECORD_SECONDS_EACH * len(names),
                              env=python_env({"HOME": place, "TMPDIR": place}), cwd=place, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"the attribute scan: {done.stderr[-2000:]}"
    answer = json.loads((folder / "recorded.json").read_text())
    assert not answer["not_judged"], f"the check judged nothing: {answer['not_judged']}, {answer['log'][-20:]}"
    answer["failed"] = {}
    for line in done.stdout.splitlines():
        failed = TASK_FAILED.match(line)
        if failed:
            # Each importer is /quend/<name>.py.
            answer["failed"][os.path.basename(failed[1])[:-len(".py")]] = line
    return answer


@pytest.fixture(scope="module")
def judged(tmp_path_factory, request):
    folder = tmp_path_factory.mktemp("installed")
    (folder / "importer.py").write_text(IMPORTER)
    (folder / "reader.py").write_text(READER)
    (folder / "recorder.py").write_text(RECORDER)
    found, skipped = installed_modules()
    modules = sampled(found, sample_size(), STANDARD)
    result = Judged(files=dict(modules), skipped=skipped, left_out=len(found) - len(modules),
                    owners=packages_owning([file for _, file in modules]),
                    shown=request.config.stash[SHOWN].setdefault(
                        "modules of packages the tables were not made on, judged by no table", []))
    # A package's modules together, so its batch pays for its imports
    # alike; the largest batches first.
    modules.sort(key=lambda module: module[0])
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        # The check's scan first: one process, the longest.
        recorded = pool.submit(record, folder, [name for name, _ in modules])
        imports = [pool.submit(import_batch, folder, [[*module, []] for module in batch])
                   for batch in in_batches(modules, BATCH)]
        reads = [pool.submit(read_batch, folder, batch)
                 for batch in in_batches([file for _, file in modules], READ_BATCH)]
        for future in imports:
            result.bound.update(future.result())
        for future in reads:
            result.read.update(future.result())
        again = [pool.submit(import_batch, folder, batch) for batch in in_batches(asked_again(result), BATCH)]
        for future in again:
            result.bound.update(future.result())
        result.record = recorded.result()
    return result


def asked_again(judged):
    """(name, file, the names to look up) of each module python3 imported
    that is replaced in sys.modules by an object that is no module, where
    this system's reader names names its dir() does not list: such an
    object (a deprecation wrapper) need not list what it answers, so
    python3 is asked for each of them by lookup."""
    asked = []
    for name, answer in judged.imported().items():
        here = judged.read[judged.files[name]][0]
        if answer.get("replaced") and not isinstance(here, str):
            unlisted = sorted(set(here) - set(answer["names"]) - set(answer["reachable"]))
            if unlisted:
                asked.append([name, judged.files[name], unlisted])
    return asked


def left_open(name):
    return {*RUN_TIME_DECIDED.get(name, ((), ""))[0], *NOT_FOLLOWED.get(name, ((), ""))[0]}


def failures_of(judged, judge, aside=None):
    """file -> what `judge` finds at issue in it (given the judged, the
    module's name, python3's answer and the file), for every module python3
    imported. Where `aside` says what names at issue are, a module of a
    package the tables were not made on is set aside with them."""
    found = {}
    for name, answer in judged.imported().items():
        file = judged.files[name]
        issue = judge(judged, name, answer, file)
        if issue and not (isinstance(issue, set) and issue <= set(left_open(name))):
            issue = sorted(issue - set(left_open(name))) if isinstance(issue, set) else issue
            if not (aside and isinstance(issue, list) and judged.set_aside(name, aside, issue)):
                found[file] = issue
    return found


def fail_with(failures, what, judged):
    if failures:
        failed = sum("error" in answer for answer in judged.bound.values())
        elsewhere = sum("elsewhere" in answer for answer in judged.bound.values())
        lines = [f"{len(failures)} of {len(judged.imported())} modules python3 imports ({failed} did not import, "
                 f"{elsewhere} are imported from another file, {len(judged.skipped)} skipped, "
                 f"{judged.left_out} left out of the sample): {what}"]
        lines += [f"{file}: {issue}" for file, issue in sorted(failures.items())]
        pytest.fail("\n".join(lines), pytrace=False)


def names_unbound(judged, name, answer, file):
    here = judged.read[file][0]
    if isinstance(here, str):
        return f"the reader failed: {here}"
    return set(here) - set(answer["names"]) - set(answer["reachable"])


def counted(answer):
    """What the rule counts of what python3 binds in the module, as far as
    a run shows it: the names of its __all__ an importer gets where it
    spells one, else at least the public functions and classes it defines
    itself."""
    return set(answer["defined"] if answer["all"] is None else answer["all"])


def names_missed(judged, name, answer, file):
    if not judged.recorded_as_itself(name):
        return None
    return counted(answer) - set(judged.record["recorded"][file])


def names_left_out(judged, name, answer, file):
    release, logged = judged.read[file][1:]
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
    for name in STANDARD:
        assert name in imported, judged.bound.get(name)


def test_this_systems_reader_names_only_what_python3_binds(judged):
    """This system's text reader, the check's fallback where python3 cannot
    tell what a module binds, names nothing python3 does not bind."""
    fail_with(failures_of(judged, names_unbound, "this system's text reader names what python3 does not bind"),
              "this system's reader names names python3 does not bind", judged)


def test_the_check_records_each_module_under_its_own_file(judged):
    """The names of the modules python3 imports reach their own file in
    the check but for those NOT_RECORDED lists: else the check's names go
    unjudged."""
    elsewhere = {name: judged.record["resolved"].get(name) for name in judged.imported()
                 if not judged.recorded_as_itself(name) and not name.startswith("gi.") and not judged.set_aside(
                     name, "the check records it under", judged.record["resolved"].get(name) or "no file")}
    assert elsewhere.keys() == NOT_RECORDED.keys() & judged.imported().keys(), elsewhere


def test_the_check_fails_no_files_task(judged):
    """A file whose task failed in the check's attribute scan (it prints a
    line for it and goes on) fails, named with the line the check printed."""
    failed = {judged.files.get(name, name): line for name, line in judged.record["failed"].items()}
    fail_with(failed, "the check's task failed for the file", judged)


def test_the_check_records_every_name_the_rule_counts(judged):
    failures = {file: f"{names}, logged: {judged.check_logged(file)}" if judged.check_logged(file) else names
                for file, names in failures_of(judged, names_missed).items()}
    fail_with(failures, "the check leaves out names python3 binds that its rule counts", judged)


def any_name_reason(file, logged):
    """Why the release's reader answers any name for `file`, as it logged
    it (the line about the file itself, the last where a star import's
    chain logged others first): what its parentheses hold."""
    about = [line.partition(": ")[2] for line in logged if line.lstrip("/").startswith(file.lstrip("/") + ": ")]
    said = (about or logged or ["nothing logged"])[-1]
    return said[said.index("(") + 1:-1] if said.endswith(")") and "(" in said else said


def test_the_releases_reader_answers_any_name_only_where_listed(judged):
    """The release's reader answers any name for exactly the modules
    ANY_NAME lists, with the reason listed, of the modules judged here."""
    answered = {name: any_name_reason(file, judged.read[file][2]) for name, file in judged.files.items()
                if judged.read[file][1] is None}
    answered = {name: reason for name, reason in answered.items()
                if not judged.set_aside(name, "the release's reader answers any name", reason)}
    listed = {name: reason for name, reason in ANY_NAME.items() if name in judged.files}
    if answered != listed:
        rows = [f"    {name!r}: {reason!r}," for name, reason in sorted({**ANY_NAME, **answered}.items())
                if name in answered or name not in judged.files]
        lines = ["the release's reader answers any name where ANY_NAME does not list it so:",
                 *(f"  answers any name: {name}: {answered[name]}" for name in sorted(answered)
                   if answered[name] != listed.get(name)),
                 *(f"  answers names: {name}" for name in sorted(listed) if name not in answered),
                 "ANY_NAME as this run finds it (the modules not judged here kept as listed):", "ANY_NAME = {",
                 *rows, "}"]
        pytest.fail("\n".join(lines), pytrace=False)


def test_the_releases_reader_leaves_out_nothing_python3_binds(judged):
    """A name the release's reader leaves out fails but for another
    package's module, which is shown instead: the check, reading this
    system's copy of the file, leaves a name unjudged where that reading is
    exact and still lacks it (written from outside the file), as the
    reading here is. Where the reading answers any name, nothing is left
    out."""
    fail_with(failures_of(judged, names_left_out, "python3 binds names the release's reader leaves out, which "
                                                  "the check leaves unjudged"),
              "the release's reader leaves out public names python3 binds", judged)


def test_the_sample_is_every_top_level_package_and_the_same_on_every_run(monkeypatch):
    """On a machine with many modules the test judges a sample: each
    top-level package's own module (a namespace package's shallowest), the
    rest by a hash of the names, whatever order the machine lists them in."""
    def package(p):
        own = [(f"pkg{p}", f"/site/pkg{p}/__init__.py")] if p % 10 else []
        return own + [(f"pkg{p}.m{m}{deep}", f"/site/pkg{p}/m{m}{deep}.py") for m in range(30)
                      for deep in ("", ".deep")]
    modules = [module for p in range(40) for module in package(p)]
    chosen = sampled(modules, 1000)
    names = [name for name, _ in chosen]
    assert len(chosen) == 1000 and chosen == [module for module in modules if module in chosen]
    assert {f"pkg{p}" for p in range(40) if p % 10} <= set(names)
    # A namespace package (pkg0, pkg10, ...) has no module of its own.
    for p in range(0, 40, 10):
        assert [name for name in names if name.startswith(f"pkg{p}.") and name.count(".") == 1]
    assert set(sampled(list(reversed(modules)), 1000)) == set(chosen)
    assert set(sampled(modules, 1001)) > set(chosen)
    # More top-level packages than room: each is in all the same, by one
    # module.
    few = [name.split(".") for name, _ in sampled(modules, 10)]
    assert [parts[0] for parts in few] == [f"pkg{p}" for p in range(40)] and max(map(len, few)) == 2
    # The modules named to be kept are in every sample, within its size.
    kept = [module[0] for module in modules if module not in chosen][:3]
    assert {name for name, _ in sampled(modules, 1000, kept)} >= {*kept} and len(sampled(modules, 1000, kept)) == 1000
    assert {name for name, _ in sampled(modules, 10, kept)} >= {*kept, *(f"pkg{p}" for p in range(40) if p % 10)}
    assert sampled(modules, len(modules)) == modules == sampled(modules, None)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1})
    for value, size in ((None, 2 * SAMPLE_PER_CORE), ("all", None), ("250", 250)):
        if value is None:
            monkeypatch.delenv("QUEND_READER_MODULES", raising=False)
        else:
            monkeypatch.setenv("QUEND_READER_MODULES", value)
        assert sample_size() == size
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(64)))
    assert sample_size() == 250
    monkeypatch.delenv("QUEND_READER_MODULES")
    assert sample_size() == SAMPLE
