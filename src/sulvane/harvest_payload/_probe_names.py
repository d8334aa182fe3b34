"""What python3 binds in one module of this system, for the record of what a
Python file offers its importers (Sulvane.harvest_payload's attribute scan).

The collector runs this source as a probe program in the probe runner
(_probe_forks.py), with a last line that calls answer() with one file's path:
it runs in a fork that took the probes' rights and has the module path
"python3 -c" would have. The module's own code runs while it is imported
here, and only here. What this program prints is its answer, one JSON
object:

- {"unread": why} where python3 here imports no module from that very file,
  the import fails, or what it binds cannot be told (an __all__ that is not
  a sequence of texts); {"unread": why, "name": the dotted name} where the
  module was imported but telling what it binds took longer than its own
  limit (NAMES_SECONDS) or the probe's time left;
- else {"name": the dotted name the file is imported under, "names": the
  public names its namespace holds once imported, in their order (of the
  object the import gives, where the module put another in its place),
  "all": the texts of its __all__ that name something an importer gets (a
  name it binds, a submodule a star import imports, what its __getattr__
  answers), or null where it sets none, "submodules": the names that hold
  its own submodules}.

Which of those names the module offers its importers is the collector's
rule; this program only says what a run binds.
"""
import importlib
import importlib.machinery
import importlib.util
import json
import os
import signal
import sys
import types

# Held before any module's code runs: what a module does to the modules or
# the builtins it finds changes nothing this program already holds.
_dumps, _print, _ModuleType, _str = json.dumps, print, types.ModuleType, str
_exit, _setitimer, _getitimer, _signal = os._exit, signal.setitimer, signal.getitimer, signal.signal
_MISSING = object()

# How long telling what an imported module binds may take, in seconds: a
# third of a probe's time, which leaves the rest to the import. A name of an
# __all__ that the module's __getattr__ answers by importing a slow module
# may take longer; the lines the program printed before (the file probe's)
# must still reach the collector within the probe's time.
NAMES_SECONDS = 10


def spec_file(spec):
    """The file a spec loads: a frozen standard module runs its file's
    text."""
    if spec is None:
        return None
    if spec.origin == "frozen":
        return getattr(spec.loader_state, "filename", None)
    return spec.origin


def file_of(name):
    """The file of the module `name` as python3 has it: the file of the
    module imported under that name (a module a package put there, as six's
    moves do, keeps its own) or of the one an import would load."""
    if name in sys.modules:
        return getattr(sys.modules[name], "__file__", None)
    return spec_file(importlib.util.find_spec(name))


def module_name(path):
    """The dotted name python3 imports the source `path` under: below the
    first entry of the module path where a name's module is that very
    file; None where none is."""
    stem, suffix = os.path.splitext(path)
    if suffix not in importlib.machinery.SOURCE_SUFFIXES:
        return None
    for entry in sys.path:
        folder = os.path.abspath(entry).rstrip("/") + "/"
        if not stem.startswith(folder):
            continue
        parts = stem[len(folder):].split("/")
        if parts[-1] == "__init__":
            parts.pop()
        if parts and all(part.isidentifier() for part in parts):
            name = ".".join(parts)
            if file_of(name) == path:
                return name
    return None


def namespace_of(module):
    """name -> value of what the module's namespace holds; of another object
    in its place (a module of a class of its own, which may hand its
    attributes on to another), what dir() lists that it answers."""
    if type(module) is _ModuleType:
        return dict(vars(module))
    found = {}
    for name in dir(module):
        try:
            found[name] = getattr(module, name)
        except Exception:
            pass
    return found


def submodule_of(name, value):
    """The last part of the name of `value` where it is a module below the
    module `name`; else None."""
    if not isinstance(value, _ModuleType):
        return None
    own = vars(value).get("__name__")
    if type(own) is _str and own.startswith(name + ".") and "." not in own[len(name) + 1:]:
        return own[len(name) + 1:]
    return None


def reaches(module, name, listed, namespace):
    """Whether `from <module> import <listed>` gets something: a name it
    binds, a submodule of a package (a star import imports it), or what its
    __getattr__ answers."""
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


def limit_names(name):
    """Ends the program once telling what the module `name` binds takes
    NAMES_SECONDS, or what is left of the probe's time where that is less,
    with a names line that says so: the lines it printed before are handed
    on as they are, and no code of the module can catch the end."""
    left = _getitimer(signal.ITIMER_REAL)[0]
    seconds, why = NAMES_SECONDS, f"its names took longer than {NAMES_SECONDS} s"
    if 0 < left < NAMES_SECONDS:
        seconds, why = left, "its import and its names took longer than its probe's time"

    def out_of_time(signum, frame):
        _print(_dumps({"unread": why, "name": name}), flush=True)
        _exit(0)

    # The timer the probe's own limit runs on: it stands for that limit too.
    _signal(signal.SIGALRM, out_of_time)
    _setitimer(signal.ITIMER_REAL, seconds)


def bound(path):
    name = module_name(path)
    if name is None:
        return {"unread": "python3 here imports no module from this file"}
    module = importlib.import_module(name)
    limit_names(name)
    namespace = namespace_of(module)
    names = [n for n in namespace if type(n) is _str and not n.startswith("_")]
    submodules = [n for n in names if submodule_of(name, namespace[n]) == n]
    listed = namespace.get("__all__", _MISSING)
    if listed is _MISSING:
        return {"name": name, "names": names, "all": None, "submodules": submodules}
    if type(listed) not in (list, tuple) or any(type(n) is not _str for n in listed):
        return {"unread": f"its __all__ is a {type(listed).__name__}, not a sequence of texts"}
    reached = [n for n in dict.fromkeys(listed) if reaches(module, name, n, namespace)]
    return {"name": name, "names": names, "all": reached, "submodules": submodules}


def answer(path):
    try:
        found = bound(path)
    except BaseException as error:
        found = {"unread": f"its import raised {type(error).__name__}: {str(error)[:200]}"}
    # Told: no limit ends the program while it prints.
    _setitimer(signal.ITIMER_REAL, 0)
    _print(_dumps(found))
