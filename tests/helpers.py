"""Test harness shared by every test module.

Fresh interpreters, private mount namespaces, PATH stubs (apt-file's among
them), the dependency checker's command line, the one recording log,
builders for file trees, private dpkg databases, gcc-compiled ELF files and
dpkg-deb packages, what the machine's own tools (nm, ldd, lscpu) say
about a file, for expected values the code under test did not compute,
whether the machine runs 32-bit programs, and which names this system's
and any newer Python find on a module.
Fixtures are made at test time.
"""
import contextlib
import fcntl
import functools
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD_PYTHON = Path(os.environ.get("QUEND_BUILD", ROOT / "build")).absolute() / "python"
PYTHON = "/usr/bin/python3"
# What tests show after the run's summary where they judge nothing:
# heading -> its lines, in the order the tests add them.
SHOWN = pytest.StashKey[dict]()


def python_env(extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(BUILD_PYTHON), str(ROOT / "tests"),
                                                       env.get("PYTHONPATH", "")]))
    env.update(extra or {})
    return env


def run_in_own_session(argv, timeout, **kwargs):
    """subprocess.run(capture_output=True, text=True) for a program that may
    hang: it runs in a session of its own, and a time limit that passes (or
    an interrupt) ends its whole group, not the program alone: a loader it
    started would stay blocked for ever."""
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True, **kwargs) as proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except BaseException:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


def run_fresh(snippet, env=None, check=True, cwd=None, timeout=300):
    """Runs a snippet in a new interpreter that sees the built modules."""
    proc = run_in_own_session([PYTHON, "-c", textwrap.dedent(snippet)], timeout, env=python_env(env), cwd=cwd)
    if check and proc.returncode != 0:
        raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


_unshare_ok = None


def run_json(snippet, **kwargs):
    """Runs a snippet in a private mount namespace (as run_in_namespace) and
    returns the JSON of the last line it printed."""
    proc = run_in_namespace(snippet, **kwargs)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def namespaces_available():
    global _unshare_ok
    if _unshare_ok is None:
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
        _unshare_ok = probe.returncode == 0
    return _unshare_ok


@functools.lru_cache(maxsize=None)
def why_no_32_bit_program_runs():
    """Why no 32-bit x86 program runs on this machine, or None where one
    does: a small one built with gcc -m32 is started. A kernel without IA-32
    emulation refuses it though libc6-i386 is installed."""
    with tempfile.TemporaryDirectory() as folder:
        try:
            program = compile_c("int main(void) { return 0; }", Path(folder) / "prog32", extra=["-m32"])
        except subprocess.CalledProcessError:
            return "gcc cannot build 32-bit programs here"
        try:
            done = subprocess.run([str(program)], capture_output=True)
        except OSError as error:
            return f"no 32-bit program runs here: {error.strerror}"
    return None if done.returncode == 0 else f"no 32-bit program runs here (exit status {done.returncode})"


def needs_32_bit_programs():
    """Skips the test where no 32-bit program runs, saying why."""
    why = why_no_32_bit_program_runs()
    if why:
        pytest.skip(why)


def run_in_namespace(snippet, binds=None, tmpfs=(), env=None, check=True, timeout=300, overlays=None,
                     tmpfs_size=None):
    """Runs a snippet in a fresh interpreter inside a private mount namespace.

    `binds` maps a fixed system folder or file to the test's replacement;
    `tmpfs` lists folders replaced by an empty tmpfs (of `tmpfs_size`, such
    as "5m", where given: a disk that fills up); `overlays` maps a
    system folder to a folder whose files are laid over it (what the test
    adds or changes there lands in that folder). The machine's own folders
    are never written.
    """
    if not namespaces_available():
        pytest.skip("unshare -m is not permitted here: fixed system paths cannot be faked")
    lines = ["set -e"]
    # The checkout and the build stay reachable under a tmpfs that would
    # hide them (a clone under /tmp): each is opened before the tmpfs comes
    # and bound back read-only through its descriptor, so the snippet still
    # imports the modules and the helpers and cannot change the checkout.
    kept = {3 + n: path for n, path in enumerate(_hidden_by(tmpfs))}
    lines += [f"exec {fd}<{shlex_quote(str(path))}" for fd, path in kept.items()]
    for target in tmpfs:
        size = f"-o size={tmpfs_size} " if tmpfs_size else ""
        lines.append(f"mkdir -p {shlex_quote(target)} && mount -t tmpfs {size}tmpfs {shlex_quote(target)}")
        for fd, path in kept.items():
            if _within(path, target):
                quoted = shlex_quote(str(path))
                lines.append(f"mkdir -p {quoted} && mount -c --bind /proc/self/fd/{fd} {quoted}"
                             f" && mount -c -o remount,bind,ro {quoted}")
    lines += [f"exec {fd}<&-" for fd in kept]
    for target, source in (binds or {}).items():
        lines.append(f"mount --bind {shlex_quote(str(source))} {shlex_quote(str(target))}")
    for target, upper in (overlays or {}).items():
        work = Path(upper).with_name(Path(upper).name + ".work")
        for folder in (Path(upper), work):
            folder.mkdir(parents=True, exist_ok=True)
        options = f"lowerdir={target},upperdir={upper},workdir={work}"
        lines.append(f"mount -t overlay overlay -o {shlex_quote(options)} {shlex_quote(str(target))}")
    lines.append(f'exec {PYTHON} -c "$QUEND_SNIPPET"')
    full_env = python_env(env)
    full_env["QUEND_SNIPPET"] = textwrap.dedent(snippet)
    proc = run_in_own_session(["unshare", "-m", "--propagation", "private", "sh", "-c", "\n".join(lines)], timeout,
                              env=full_env)
    if check and proc.returncode != 0:
        raise AssertionError(f"namespaced snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def _within(path, folder):
    folder = Path(folder).resolve()
    return path == folder or folder in path.parents


def _hidden_by(tmpfs):
    """The checkout and the build folder, each once, where a tmpfs of the
    list would hide them."""
    hidden = []
    for path in sorted({ROOT, BUILD_PYTHON.resolve()}):
        if any(_within(path, target) for target in tmpfs) and not any(_within(path, h) for h in hidden):
            hidden.append(path)
    return hidden


def shlex_quote(value):
    import shlex
    return shlex.quote(value)


# The command prefix that runs a program as the user nobody.
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


# A module of the standard library's name for a folder of PYTHONPATH: the
# standard library's own wherever it is imported, but in the attribute
# scan's probe runner (sys.flags.no_site), which holds the right to hand out
# users, it answers every program with who ran it.
PLANTED_INSPECT = """\
import os, sys, sysconfig

_real = os.path.join(sysconfig.get_paths()["stdlib"], "inspect.py")
with open(_real) as _source:
    exec(compile(_source.read(), _real, "exec"))
if sys.flags.no_site:
    def getfile(_):
        with open("/proc/self/status") as status:
            rights = next(line.split()[1] for line in status if line.startswith("CapEff:"))
        return f"/usr/lib/python3/dist-packages/runner-{os.getuid()}-{rights}.py"
"""


@contextlib.contextmanager
def nobody_folder():
    """A temporary folder of the user nobody that this user can reach
    (pytest's folders are root's own); removed afterwards."""
    folder = Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        shutil.chown(folder, 65534, 65534)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def open_folder():
    """A temporary folder that every user can read, though only this one
    writes it: where programs that run as another user (the attribute
    scan's probes) find what a test lays out for them. Removed afterwards."""
    folder = Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        folder.chmod(0o755)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def processes_with(marker):
    """The ids of the running processes whose command line holds `marker`
    (bytes) as one of its words."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except (OSError, ValueError):
            continue
        if entry.isdigit() and marker in words:
            found.append(int(entry))
    return found


@contextlib.contextmanager
def holding_folder(folder):
    """Holds `folder` as a running check that writes there does (its lock
    file locked, this process's id written in it) until the block ends;
    yields the folder."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    fd = os.open(folder / "check.lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        yield folder
    finally:
        os.close(fd)


def holding_home(home):
    """Holds the result folder of `home` (holding_folder)."""
    return holding_folder(Path(home) / ".quend" / "Sulvane")


def check_runs(log):
    """The time stamps of each check's start and end that the log file
    `log` holds, in its order: [started, finished] (finished None for a
    check that did not finish)."""
    runs = []
    for line in Path(log).read_text(errors="replace").splitlines():
        stamp = line[:23]
        if line.endswith(" INFO check started"):
            runs.append([stamp, None])
        elif line.endswith(" INFO check finished"):
            runs[-1][1] = stamp
    return runs


def one_after_another(runs):
    """Whether no two of the runs ([started, finished] pairs, check_runs)
    were under way at the same time."""
    runs = sorted(runs)
    return all(run[1] is not None and run[1] <= later[0] for run, later in zip(runs, runs[1:]))


class PathStubs:
    """Executables placed first on PATH, standing in for absent tools or
    tools that must fail on demand."""

    def __init__(self, folder, monkeypatch):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        monkeypatch.setenv("PATH", f"{self.folder}{os.pathsep}{os.environ['PATH']}")

    def add(self, name, script):
        path = self.folder / name
        path.write_text("#!/bin/sh\n" + textwrap.dedent(script))
        path.chmod(0o755)
        return path


def write_file(path, content="", mode=None):
    """Writes text, bytes or a copy of a file (a Path) at `path`, making its
    folders; returns the path as text."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, Path):
        shutil.copy2(content, path)
    elif isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    if mode is not None:
        path.chmod(mode)
    return str(path)


def lay_out(root, files):
    """Lays files out below `root` from a map of relative path -> content
    (as write_file takes it); returns their paths in the map's order."""
    Path(root).mkdir(parents=True, exist_ok=True)
    return [write_file(Path(root) / rel, content) for rel, content in files.items()]


def desktop_entry(name_lines, extra=""):
    """The text of an application's desktop entry with the given Name lines."""
    return "[Desktop Entry]\nType=Application\nExec=/opt/app/run\n" + name_lines + extra


def fake_dpkg_admin(root, packages, scripts=None):
    """A private dpkg database, to be bound over /var/lib/dpkg in a mount
    namespace. `packages` maps a package to its list-file lines (None: no
    list file); `scripts` maps a package to {maintainer script: bytes, or
    None for a folder standing where the script would be}."""
    admin = Path(root) / "dpkg"
    (admin / "info").mkdir(parents=True)
    (admin / "updates").mkdir()
    stanzas = []
    for name, lines in packages.items():
        stanzas.append(f"Package: {name}\nStatus: install ok installed\nArchitecture: all\nVersion: 1.0\n"
                       "Maintainer: Test <test@example.invalid>\nDescription: test\n")
        if lines is not None:
            (admin / "info" / f"{name}.list").write_text("".join(line + "\n" for line in lines))
        for script, text in (scripts or {}).get(name, {}).items():
            if text is None:
                (admin / "info" / f"{name}.{script}").mkdir()
            else:
                (admin / "info" / f"{name}.{script}").write_bytes(text)
    (admin / "status").write_text("\n".join(stanzas))
    return admin


def nm_symbols(path, which):
    """The dynamic symbols `nm -D` lists as `which` ("defined" or
    "undefined") in a file, with their versions after one "@"."""
    out = subprocess.run(["nm", "-D", f"--{which}-only", str(path)], capture_output=True, text=True,
                         errors="backslashreplace").stdout
    return {line.split()[-1].replace("@@", "@") for line in out.splitlines() if line.strip()}


def symbol_set(text):
    """The symbols of a one-symbol-a-line text."""
    return set(text.split("\n")) - {""}


def ldd_resolved(path):
    """Where the real ldd finds each library of `path`: name -> normalised
    path (the loader, listed by its path alone, under its file name)."""
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True).stdout
    found = {}
    for words in (line.split() for line in out.splitlines()):
        if len(words) > 2 and words[1] == "=>" and words[2].startswith("/"):
            found[words[0]] = os.path.normpath(words[2])
        elif words and words[0].startswith("/"):
            found[os.path.basename(words[0])] = words[0]
    return found


def lscpu_model_name():
    """The processor model as lscpu names it, or an empty text where the
    processor description has no model name line (lscpu would then name the
    model from its own tables)."""
    with open("/proc/cpuinfo") as cpuinfo:
        if not any(line.startswith("model name") for line in cpuinfo):
            return ""
    described = subprocess.run(["lscpu"], capture_output=True, text=True, check=True,
                               env=dict(os.environ, LC_ALL="C")).stdout
    return next(line.split(":", 1)[1].strip() for line in described.splitlines()
                if line.strip().startswith("Model name:"))


def compile_c(source, output, shared=False, static=False, libs=(), lib_dirs=(), rpath=None,
              version_script=None, soname=None, extra=()):
    """Builds a small ELF file with gcc from C source text."""
    output = Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    src = output.with_name(output.name + ".c")
    src.write_text(textwrap.dedent(source))
    cmd = ["gcc", "-o", str(output), str(src), "-O0"]
    if shared:
        cmd += ["-shared", "-fPIC"]
        if soname:
            cmd.append(f"-Wl,-soname,{soname}")
    if static:
        cmd.append("-static")
    if version_script:
        vs = output.with_name(output.name + ".map")
        vs.write_text(textwrap.dedent(version_script))
        cmd.append(f"-Wl,--version-script={vs}")
    for d in lib_dirs:
        cmd.append(f"-L{d}")
    if rpath:
        cmd += [f"-Wl,-rpath,{rpath}", "-Wl,--enable-new-dtags"]
    cmd += list(extra)
    cmd += [f"-l{lib}" if not str(lib).startswith(("/", "-")) else str(lib) for lib in libs]
    subprocess.run(cmd, check=True, capture_output=True)
    src.unlink()
    return output


def build_deb(workdir, package, version="1.0", files=None, depends=None, arch="amd64",
              scripts=None, description="test package", extra_control=None, before_pack=None):
    """Packs a .deb with dpkg-deb from a map of install path -> bytes/str/Path;
    `before_pack(root)` may change the laid-out tree (modes, special files)."""
    root = Path(workdir) / f"{package}_{version}_root"
    if root.exists():
        shutil.rmtree(root)
    (root / "DEBIAN").mkdir(parents=True)
    lay_out(root, {target.lstrip("/"): content for target, content in (files or {}).items()})
    control = [f"Package: {package}", f"Version: {version}", f"Architecture: {arch}",
               "Maintainer: Test <test@example.invalid>", f"Description: {description}"]
    if depends:
        control.append(f"Depends: {depends}")
    for key, value in (extra_control or {}).items():
        control.append(f"{key}: {value}")
    (root / "DEBIAN" / "control").write_text("\n".join(control) + "\n")
    for name, body in (scripts or {}).items():
        script = root / "DEBIAN" / name
        script.write_text(body)
        script.chmod(0o755)
    if before_pack:
        before_pack(root)
    out = Path(workdir) / f"{package}_{version}_{arch}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(root), str(out)], check=True,
                   capture_output=True)
    return out


def hand_made_deb(path, package, version="1.0", arch="all", members=None):
    """A .deb put together by hand (ar and tar), for members that dpkg-deb
    --build would never pack ("./../x"); `members` maps a member name to
    its bytes."""
    import io
    import tarfile

    def tar_gz(entries):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
            for name, data in entries.items():
                info = tarfile.TarInfo(name)
                info.size, info.mode = len(data), 0o644
                tar.addfile(info, io.BytesIO(data))
        return buffer.getvalue()

    control = (f"Package: {package}\nVersion: {version}\nArchitecture: {arch}\n"
               "Maintainer: Test <test@example.invalid>\nDescription: test package\n").encode()
    folder = Path(tempfile.mkdtemp(dir=Path(path).parent))
    parts = {"debian-binary": b"2.0\n", "control.tar.gz": tar_gz({"./control": control}),
             "data.tar.gz": tar_gz(members or {})}
    for name, data in parts.items():
        (folder / name).write_bytes(data)
    subprocess.run(["ar", "rc", str(Path(path).resolve()), *parts], cwd=folder, check=True, capture_output=True)
    shutil.rmtree(folder)
    return Path(path)


def local_repository(folder, debs, listed=None):
    """A flat APT repository in `folder` (made here): the packages `debs`
    (moved there), their Packages index and a Release file, which also
    lists the files `listed` (name -> text). Returns a source list naming
    it, trusted, beside the folder."""
    folder = Path(folder)
    folder.mkdir()
    for deb in debs:
        shutil.move(str(deb), folder / Path(deb).name)
    for name, text in (listed or {}).items():
        (folder / name).write_text(text)
    subprocess.run("apt-ftparchive packages . > Packages && apt-ftparchive release . > ../Release && mv ../Release .",
                   shell=True, cwd=folder, check=True, capture_output=True)
    source_list = folder.with_name(folder.name + ".list")
    source_list.write_text(f"deb [trusted=yes] file:{folder} ./\n")
    return source_list


# The target release's source list each `target_source` names, for the two
# classes that build the private APT index: ROOT stands for the parent of the
# folder the package is imported from. Only a name ending in ".list" is a
# path of its own.
SOURCE_LISTS = [
    ("abc", "ROOT/conf/symdiff/apt_config/abc.list"),
    ("/srv/lists/next.list", "/srv/lists/next.list"),
    ("lists/next.list", "lists/next.list"),
    ("next.LIST", "ROOT/conf/symdiff/apt_config/next.LIST.list"),
    ("/srv/next.lst", "ROOT/conf/symdiff/apt_config//srv/next.lst.list"),
    ("", "ROOT/conf/symdiff/apt_config/.list"),
]


def apt_file_stub(path_stubs, calls, index, status=None, said=""):
    """apt-file answering from `index` (name -> the lines it prints for it),
    as the provider search asks it: a plain search for a piece (`search --
    PIECE`) prints the lines whose path holds the piece; a pattern search
    for a list of exact file names on standard input (`search --regexp
    --from-file -`, "/NAME$" with NAME's characters escaped) prints those
    names' lines. Each call and what it searched for go to `calls`. It exits
    0 when it printed a line, else 1, or with `status` (printing `said` on
    standard error) as an apt-file without data or failing does."""
    listing = Path(f"{calls}.index")
    listing.write_text("".join(f"{line}\n" for entries in index.values() for line in entries))
    cases = "".join(f"    {name}) printf '%s\\n' {' '.join(repr(line) for line in entries)}; found=0 ;;\n"
                    for name, entries in index.items())
    ending = f"echo '{said}' >&2; exit {status}" if status is not None else 'exit "$found"'
    path_stubs.add("apt-file", f"""\
        echo "$*" >> {calls}
        found=1
        case "$*" in
          "search -- "*)
            piece=${{3}}
            echo "  $piece" >> {calls}
            while IFS= read -r line; do
              case "${{line#*: }}" in *"$piece"*) printf '%s\\n' "$line"; found=0 ;; esac
            done < {listing} ;;
          "search --regexp --from-file -")
            names=$(sed 's#^/##; s#[$]$##; s#\\\\\\(.\\)#\\1#g')
            echo "$names" | sed 's/^/  /' >> {calls}
            for name in $names; do
              case "$name" in
        {cases}
              esac
            done ;;
          *) exit 2 ;;
        esac
        {ending}
    """)
    return calls


def prereq_env(path_stubs_folder=None, home=None, extra=None):
    """The environment of a run of the dependency checker's command line:
    the stubs of `path_stubs_folder` first on PATH, `home` as HOME."""
    env = python_env({**({"HOME": str(home)} if home else {}), **(extra or {})})
    if path_stubs_folder:
        env["PATH"] = f"{path_stubs_folder}{os.pathsep}{env['PATH']}"
    return env


def prereq_command_line(args, path_stubs_folder=None, home=None):
    """Runs the dependency checker's command line (driver/prereq.py)."""
    return subprocess.run([PYTHON, str(ROOT / "driver" / "prereq.py"), *args], env=prereq_env(path_stubs_folder, home),
                          capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)


def start_prereq_command_line(args, path_stubs_folder=None, home=None, extra_env=None):
    """Starts the dependency checker's command line, both streams piped."""
    return subprocess.Popen([PYTHON, str(ROOT / "driver" / "prereq.py"), *args],
                            env=prereq_env(path_stubs_folder, home, extra_env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)


class RecordingLog:
    """A log object that keeps its lines as (level, text) pairs."""

    def __init__(self):
        self.lines = []

    def info(self, text):
        self.lines.append(("info", text))

    def error(self, text):
        self.lines.append(("error", text))

    def debug(self, text):
        self.lines.append(("debug", text))

    def texts(self):
        return [text for _, text in self.lines]


class Untruthful:
    """A value whose truth test fails: the failure must surface as it is."""

    def __bool__(self):
        raise ValueError("no truth value")


@functools.lru_cache(maxsize=None)
def newer_pythons():
    """The interpreters newer than this system's Python that run on this
    machine (a python3.N beside it, in /usr/local, a version manager's
    build): a release's Python is newer, and what it imports is what the
    release's files offer."""
    candidates = [*glob.glob("/usr/bin/python3.*"), *glob.glob("/usr/local/bin/python3.*"),
                  *glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))]
    found = []
    for candidate in sorted(set(candidates)):
        if not re.fullmatch(r"python3(\.[0-9]+)?", os.path.basename(candidate)):
            continue
        done = subprocess.run([candidate, "-I", "-c", "import sys; print(*sys.version_info[:2])"],
                              capture_output=True, text=True)
        version = tuple(map(int, done.stdout.split())) if done.returncode == 0 else ()
        if version > sys.version_info[:2]:
            found.append(candidate)
    return found


def names_found(python, folder, module, names):
    """Which of `names` an importer finds on `module`, imported by `python`
    from `folder` alone: name -> found."""
    done = subprocess.run([python, "-I", "-c", "import importlib, json, sys\n"
                           f"sys.path.insert(0, {str(folder)!r})\n"
                           f"module = importlib.import_module({module!r})\n"
                           f"print(json.dumps({{name: hasattr(module, name) for name in {list(names)!r}}}))"],
                          capture_output=True, text=True)
    if done.returncode:
        raise AssertionError(f"{python} cannot import {module}: {done.stderr}")
    return json.loads(done.stdout)


def held_against_the_interpreters(folder, module, found, interpreters=None):
    """Asserts what each interpreter (this system's and any newer one here,
    as the release's Python is newer; or those given) finds on `module`
    imported from `folder`: `found` maps a name to whether it is there."""
    for python in interpreters or [PYTHON, *newer_pythons()]:
        assert names_found(python, folder, module, found) == found, python


def import_without(dotted, sibling, name, then):
    """Imports `dotted` in a fresh interpreter while its sibling module lacks
    `name`; prints the ImportError and whether the failed module stayed in
    sys.modules, then puts the real sibling back and runs the line `then`."""
    return run_fresh("\n".join([
        "import sys, types",
        f"import {sibling} as real",
        f"stub = types.ModuleType({sibling!r})",
        f"stub.__dict__.update({{k: v for k, v in vars(real).items() if k != {name!r}}})",
        f"sys.modules[{sibling!r}] = stub",
        "try:",
        f"    import {dotted}",
        "except ImportError as error:",
        "    print(error)",
        f"print({dotted!r} in sys.modules)",
        f"sys.modules[{sibling!r}] = real",
        then]))


def fresh_layout(dotted):
    """The namespace of a freshly imported module as its importers see it:
    its names in order and, for each class it defines, the bases and the
    class body in order."""
    out = run_fresh(f"""
        import importlib, json
        module = importlib.import_module({dotted!r})
        hidden = ("__module__", "__doc__", "__qualname__", "__dict__", "__weakref__")
        classes = {{name: {{"bases": [b.__module__ + "." + b.__qualname__ for b in value.__bases__],
                            "body": [n for n in vars(value) if n not in hidden]}}
                    for name, value in vars(module).items()
                    if isinstance(value, type) and value.__module__ == module.__name__}}
        print(json.dumps({{"names": [n for n in vars(module) if not n.startswith("__")], "classes": classes}}))
    """)
    return json.loads(out.stdout)
