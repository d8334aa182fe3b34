"""Starts the program that runs the attribute scan's probe programs, shut off
from the check that starts it, or says why it cannot.

    PYTHON -I -S _probe_sandbox.py SECONDS RUNNER

RUNNER (the source of the probe runner, _probe_forks.py) runs on the very
interpreter that runs this launcher, named by its path (PYTHON), as
"PYTHON -I -S -c RUNNER USER", where USER is the user id its programs take,
or "-" where they keep its own: the probes answer for that interpreter and
its modules, whatever python3 PATH finds first.

Every probe imports an installed module, and whatever a module does while
it is imported runs with the probe's rights. So the probes run:

- as a user of their own where the check is root: a user and group id that
  no account, no subordinate id range and no running process has, chosen
  here, which the runner's programs take without supplementary groups or
  capabilities and unable to gain any (the runner itself keeps only the
  right to hand that user out); else as the check's user, without
  capabilities;
- in namespaces of their own where the kernel allows them, made by
  bubblewrap (/usr/bin/bwrap, never one found through PATH or missing
  there: then as where the kernel refuses them): processes (the runner is
  their first process: they can name no process of the check, and all of
  them end with it), mounts (every file system read-only, a /dev of their
  own without the check's terminals, an empty private folder the only
  place they can write), network (none), inter-process communication and
  host name;
- with /tmp, /var/tmp and /run, where other programs keep their files and
  sockets, every home folder (the checking user's wherever it lies) and
  the users' mail and spools hidden, but for the folders their interpreter
  comes from and the entries of their module path as the interpreter's site
  code builds it (PYTHONPATH's folders and zip archives, the user's own site
  folder unless PYTHONNOUSERSITE is set, what .pth files add), read-only
  and each at the path the probes are handed, through links made anew
  where a link on the way lay in a hidden folder;
- from that private folder, which is also their home and temporary folder,
  with only those variables of the check's environment that decide their
  module path and how file names decode (PATH, PYTHON*, the locale; the
  user's own modules stay on it, PYTHONPATH's folders made absolute): none
  of its secrets;
- in a session of their own with a session keyring of their own (none of
  the check's keys), first in line for the out-of-memory killer, for
  SECONDS at most.

Where the kernel refuses the namespaces (a container that forbids them, a
seccomp filter, no user namespaces), the probes run only where the check is
root and can hand them a user of their own (through /usr/bin/setpriv): from
a private folder made here, the only place Landlock lets them write, and,
as far as the kernel's Landlock goes, without TCP, abstract unix sockets or
signals to other processes (what it cannot shut is said); once they end,
every process of that user is killed and the folder removed. Elsewhere
nothing would keep them from the check's processes and files: the runner
is not started, and this launcher says why on standard error and ends with
status 1.

The runner's standard input and output are the probes'; what it writes to
standard error is passed on, and so is why the namespaces could not be
made.
"""
import ctypes
import grp
import io
import os
import pwd
import random
import shutil
import signal
import site
import subprocess
import sys
import tempfile
import time

# What the probes see of the check's environment.
KEPT = ("PATH", "LANG", "LANGUAGE", "TZ")
KEPT_PREFIXES = ("LC_", "PYTHON")

# Ids that no convention hands out: above the ranges of containers' users,
# below those that some tools read as negative numbers.
OWN_IDS = range(0x70000000, 0x7FFE0000)

# The tools that shut the probes off, at their Debian places: one found
# through PATH could be anybody's.
BWRAP, SETPRIV = "/usr/bin/bwrap", "/usr/bin/setpriv"

# Where other programs keep their files and sockets, and users their own:
# hidden, as is the checking user's home wherever it lies.
HIDDEN = ("/tmp", "/var/tmp", "/run", "/home", "/root", "/media", "/var/mail", "/var/spool")

# The most links the kernel follows in one path (MAXSYMLINKS).
MAX_LINKS = 40

# The folder the probes may write in their namespaces, a private file system
# of its own size.
PRIVATE, PRIVATE_SIZE = "/dev/shm", 64 << 20

# What the runner keeps to hand its programs the probes' user.
HANDING_OUT = ("CAP_SETUID", "CAP_SETGID", "CAP_SETPCAP")

PR_SET_PDEATHSIG, PR_SET_NO_NEW_PRIVS = 1, 38
SYS_KEYCTL = 250
KEYCTL_GET_KEYRING_ID, KEYCTL_JOIN_SESSION_KEYRING, KEY_SPEC_SESSION_KEYRING = 0, 1, -3
SYS_LANDLOCK_CREATE_RULESET, SYS_LANDLOCK_ADD_RULE, SYS_LANDLOCK_RESTRICT_SELF = 444, 445, 446
LANDLOCK_CREATE_RULESET_VERSION, LANDLOCK_RULE_PATH_BENEATH = 1, 1
LANDLOCK_WRITE_FILE, LANDLOCK_TRUNCATE = 1 << 1, 1 << 14
# The rights that change a file system, by the Landlock version that knows
# them: writing, removing and making files (1), linking or renaming them
# into another folder (2), truncating them (3).
LANDLOCK_WRITES = {1: LANDLOCK_WRITE_FILE | sum(1 << right for right in range(4, 13)), 2: 1 << 13,
                   3: LANDLOCK_TRUNCATE}
# What else Landlock shuts, by the version that knows it: the field of the
# ruleset, its rights, what the probes keep where the kernel's Landlock is
# older.
LANDLOCK_SHUTS = ((4, "handled_access_net", 0b11, "TCP ports"),
                  (6, "scoped", 0b11, "abstract unix sockets and signals to processes outside"))

libc = ctypes.CDLL(None, use_errno=True)


class LandlockRuleset(ctypes.Structure):
    # An older kernel takes the fields it does not know when they are 0.
    _fields_ = [("handled_access_fs", ctypes.c_uint64), ("handled_access_net", ctypes.c_uint64),
                ("scoped", ctypes.c_uint64)]


class LandlockPathBeneath(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("allowed_access", ctypes.c_uint64), ("parent_fd", ctypes.c_int32)]


def checked(result):
    if result < 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
    return result


def lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def running_ids():
    """Every user and group id of the running processes."""
    ids = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            for line in lines(f"/proc/{entry}/status"):
                if line.startswith(("Uid:", "Gid:")):
                    ids.update(int(value) for value in line.split()[1:])
    return ids


def in_range_table(number, path, fields):
    """Whether a line of the table (start and count in the given fields)
    takes in the id."""
    for line in lines(path):
        values = line.replace(":", " ").split()
        try:
            start, count = (int(values[field]) for field in fields)
        except (IndexError, ValueError):
            continue
        if start <= number < start + count:
            return True
    return False


def taken(number, running):
    """Whether an account, a group, a subordinate id range or a running
    process has the id."""
    try:
        pwd.getpwuid(number)
        return True
    except KeyError:
        pass
    try:
        grp.getgrgid(number)
        return True
    except KeyError:
        pass
    return number in running or in_range_table(number, "/etc/subuid", (1, 2)) or in_range_table(
        number, "/etc/subgid", (1, 2))


def own_id():
    """A user and group id (one number) for the probes alone, or None where
    this process cannot hand one out (no root, or a root whose user
    namespace lacks the ids)."""
    if os.geteuid() != 0:
        return None
    running = running_ids()
    for _ in range(64):
        number = random.choice(OWN_IDS)
        if (in_range_table(number, "/proc/self/uid_map", (0, 2))
                and in_range_table(number, "/proc/self/gid_map", (0, 2)) and not taken(number, running)):
            return number
    return None


def leave_session():
    """This launcher, and so the probes, die first when memory runs out and
    hold a new, empty session keyring: the check's keys are out of reach.
    A kernel (or a filter) that refuses keyrings altogether lets them reach
    no key either."""
    with open("/proc/self/oom_score_adj", "w") as adjustment:
        adjustment.write("1000")
    if libc.syscall(SYS_KEYCTL, KEYCTL_JOIN_SESSION_KEYRING, None) >= 0:
        return
    error = ctypes.get_errno()
    if libc.syscall(SYS_KEYCTL, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) >= 0:
        raise OSError(error, f"no session keyring of their own: {os.strerror(error)}")


def within(path, folder):
    return os.path.commonpath([path, folder]) == folder


def site_folders():
    """The site folders the interpreter's site code adds, in its order
    (site.main): the user's own first unless PYTHONNOUSERSITE turns it off
    (site.check_enableusersite; the runner decides alike), then the
    interpreter's; each that is a folder."""
    own = [] if os.environ.get("PYTHONNOUSERSITE") else [site.getusersitepackages()]
    return [folder for folder in [*own, *site.getsitepackages()] if os.path.isdir(folder)]


def pth_lines(path):
    """The lines of a .pth file as site.addpackage reads them: its text in
    the locale's encoding, split at newlines ("\n", "\r\n", "\r") alone,
    not at the other breaks str.splitlines knows. [] for a file it cannot
    open; None where the text does not decode: site fails there and
    python3 does not start."""
    try:
        # No encoding named is the locale's, as site's encoding="locale",
        # which interpreters before 3.10 do not know.
        pth = io.TextIOWrapper(io.open_code(path), encoding=None)
    except OSError:
        return []
    with pth:
        try:
            return list(pth)
        except (OSError, ValueError):
            return None


def pth_entry(folder, line):
    """The module path entry a .pth line adds, as site.addpackage takes
    it: none for a comment, a blank line or an import line (code, which this
    launcher does not run); else the line without its trailing white space,
    taken from the folder and made absolute (site.makepath), where it names
    a path that exists: one that holds a NUL byte names none."""
    if line.startswith("#") or not line.strip() or line.startswith(("import ", "import\t")):
        return None
    entry = os.path.abspath(os.path.join(folder, line.rstrip()))
    return entry if os.path.exists(entry) else None


def site_entries():
    """The module path entries the interpreter's site code adds
    (site.addsitedir): each site folder, then what its .pth files name, the
    files in the order of their names. site goes no further than a file
    whose text does not decode: python3 does not start. Where an import
    line fails, site passes over the rest of its file: the entries this
    launcher takes from that rest may be more than python3 takes."""
    for folder in site_folders():
        yield folder
        try:
            names = sorted(name for name in os.listdir(folder) if name.endswith(".pth"))
        except OSError:
            continue
        for name in names:
            read = pth_lines(os.path.join(folder, name))
            if read is None:
                return
            yield from filter(None, (pth_entry(folder, line) for line in read))


def pythonpath_entries():
    """PYTHONPATH's entries as the check's python3 takes them: a relative
    one (an empty one too) from the check's working folder."""
    value = os.environ.get("PYTHONPATH")
    return [os.path.abspath(entry) for entry in value.split(os.pathsep)] if value else []


def searched_paths():
    """The paths the probes take their interpreter and modules from, as
    they name them: this interpreter's folders, PYTHONPATH's entries, and
    the site folders (the user's own where it is on) with what their .pth
    files add, each made absolute as the interpreter makes its module
    path's entries."""
    entries = [os.path.dirname(sys.executable), os.path.dirname(os.path.realpath(sys.executable)),
               *pythonpath_entries(), *site_entries()]
    return [os.path.abspath(entry) for entry in entries]


def followed(path):
    """Where the path leads as the kernel follows it (path_lookupat in
    Linux's fs/namei.c): the file it reaches, or None where it reaches none,
    and the links met on the way, each as its path and its text."""
    links, reached = [], "/"
    left = [part for part in reversed(path.split("/")) if part not in ("", ".")]
    while left:
        part = left.pop()
        if part == "..":
            reached = os.path.dirname(reached)
            continue
        step = os.path.join(reached, part)
        try:
            text = os.readlink(step)
        except OSError:
            if not os.path.exists(step):
                return None, links
            reached = step
            continue
        if len(links) == MAX_LINKS:
            return None, links
        links.append((step, text))
        left += [part for part in reversed(text.split("/")) if part not in ("", ".")]
        if text.startswith("/"):
            reached = "/"
    return reached, links


def searched_places():
    """The folders and files the searched paths reach, and the links on the
    way there (link path -> text)."""
    places, links = set(), {}
    for path in searched_paths():
        reached, met = followed(path)
        if reached is not None and (os.path.isdir(reached) or os.path.isfile(reached)):
            places.add(reached)
            links.update(met)
    return sorted(places), links


def environment(folder):
    """The probes' environment: the check's variables that shape the
    module path and the decoding of file names, the folder as home and
    temporary folder."""
    kept = {name: value for name, value in os.environ.items() if name in KEPT or name.startswith(KEPT_PREFIXES)}
    # The user's own modules stay on the module path, whatever the home and
    # the working folder.
    kept.setdefault("PYTHONUSERBASE", site.getuserbase())
    if "PYTHONPATH" in kept:
        kept["PYTHONPATH"] = os.pathsep.join(pythonpath_entries())
    return {**kept, "HOME": folder, "TMPDIR": folder}


def homes():
    """The checking user's home, as HOME and the password database name
    it."""
    folders = [os.path.expanduser("~")]
    try:
        folders.append(pwd.getpwuid(os.geteuid()).pw_dir)
    except KeyError:
        pass
    return folders


def hidden_folders():
    """The folders laid over for the probes, each once and none within
    another; never one that holds the interpreter."""
    folders = {os.path.realpath(folder) for folder in [*HIDDEN, *homes()]}
    folders = {folder for folder in folders if os.path.isdir(folder) and not within(sys.base_prefix, folder)}
    return sorted(folder for folder in folders if not any(within(folder, other) for other in folders - {folder}))


def hiding(folder, places, links):
    """bubblewrap's arguments that lay an empty, read-only file system over
    the folder; of what lay in it, only the searched places stay, at their
    own paths, and the links on the way to them, made anew, so that each
    searched path leads where it leads for the check."""
    places = [place for place in places if within(place, folder)]

    def shown(path):
        return any(within(path, place) for place in places)

    links = {link: text for link, text in links.items() if within(link, folder) and not shown(link)}
    # bubblewrap would make the folders on the way for their owner alone.
    folders = set()
    for path in [*places, *links]:
        parent = os.path.dirname(path)
        while parent != folder and within(parent, folder) and not shown(parent):
            folders.add(parent)
            parent = os.path.dirname(parent)
    arguments = ["--tmpfs", folder]
    for path in sorted(folders):
        arguments += ["--perms", "0755", "--dir", path]
    for link, text in sorted(links.items()):
        arguments += ["--symlink", text, link]
    for place in places:
        arguments += ["--ro-bind", place, place]
    return arguments + ["--remount-ro", folder]


def namespaces(own):
    """bubblewrap's arguments for the probes' namespaces."""
    arguments = [BWRAP, "--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try",
                 "--die-with-parent", "--new-session", "--as-pid-1", "--ro-bind", "/", "/", "--proc", "/proc"]
    if os.geteuid() != 0:
        arguments.append("--unshare-user")
    places, links = searched_places()
    for folder in hidden_folders():
        arguments += hiding(folder, places, links)
    # The private folder is the probes' alone: nothing else runs in these
    # namespaces.
    arguments += ["--dev", "/dev", "--perms", "1777", "--size", str(PRIVATE_SIZE), "--tmpfs", PRIVATE,
                  "--remount-ro", "/dev", "--chdir", PRIVATE, "--cap-drop", "ALL"]
    for capability in HANDING_OUT if own is not None else ():
        arguments += ["--cap-add", capability]
    return arguments + ["--"]


def exit_code(returncode):
    return 128 - returncode if returncode < 0 else returncode


def run(argv, deadline, **options):
    """Runs the command, killed at the deadline; its exit code and what it
    wrote to standard error."""
    with subprocess.Popen(argv, stderr=subprocess.PIPE, **options) as process:
        try:
            err = process.communicate(timeout=max(deadline - time.monotonic(), 0.001))[1]
        except subprocess.TimeoutExpired:
            process.kill()
            err = process.communicate()[1]
    return exit_code(process.returncode), err


def in_namespaces(command, own, deadline):
    """The program's exit code in the probes' namespaces, and None; or None
    and why bubblewrap could not make them."""
    try:
        code, err = run(namespaces(own) + command, deadline, env=environment(PRIVATE))
    except OSError as error:
        return None, f"{BWRAP}: {error.strerror}"
    if code != 0 and err.startswith(b"bwrap: "):
        return None, err.decode(errors="replace").splitlines()[0][len("bwrap: "):]
    sys.stderr.buffer.write(err)
    return code, None


def landlock_version():
    """The Landlock version the kernel offers; 0 for none."""
    return max(libc.syscall(SYS_LANDLOCK_CREATE_RULESET, None, ctypes.c_size_t(0),
                            ctypes.c_uint32(LANDLOCK_CREATE_RULESET_VERSION)), 0)


def left_open(version):
    """What Landlock of that version cannot keep the probes from."""
    return [what for since, _, _, what in LANDLOCK_SHUTS if since > version]


def keep_in(folder):
    """This process and all it starts may change no file system but beneath
    the folder, and write /dev/null; where the kernel's Landlock knows how,
    they neither bind nor connect TCP ports nor reach abstract unix sockets
    or signal processes made outside."""
    version = landlock_version()
    writes = sum(rights for since, rights in LANDLOCK_WRITES.items() if since <= version)
    ruleset = LandlockRuleset(writes)
    for since, field, rights, _ in LANDLOCK_SHUTS:
        if since <= version:
            setattr(ruleset, field, rights)
    rules = checked(libc.syscall(SYS_LANDLOCK_CREATE_RULESET, ctypes.byref(ruleset), ctypes.c_size_t(ctypes.sizeof(ruleset)),
                                 ctypes.c_uint32(0)))
    for path, allowed in ((folder, writes), (os.devnull, writes & (LANDLOCK_WRITE_FILE | LANDLOCK_TRUNCATE))):
        fd = os.open(path, os.O_PATH | os.O_CLOEXEC)
        rule = LandlockPathBeneath(allowed, fd)
        checked(libc.syscall(SYS_LANDLOCK_ADD_RULE, rules, LANDLOCK_RULE_PATH_BENEATH, ctypes.byref(rule), 0))
        os.close(fd)
    checked(libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
    checked(libc.syscall(SYS_LANDLOCK_RESTRICT_SELF, rules, 0))
    os.close(rules)


def confined_to(folder):
    """What the runner's process does before it starts without namespaces:
    it dies with this launcher and Landlock keeps it in the folder."""
    checked(libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0))
    keep_in(folder)


def end_processes(own):
    """Ends every process of the probes' own user."""
    killer = os.fork()
    if killer == 0:
        try:
            os.setgroups([])
            os.setresgid(own, own, own)
            os.setresuid(own, own, own)
            os.kill(-1, signal.SIGKILL)
        finally:
            os._exit(0)
    os.waitpid(killer, 0)


def without_namespaces(command, own, deadline):
    """The program's exit code, run from a private folder as root that
    keeps no right but to hand its programs the probes' user."""
    folder = tempfile.mkdtemp(prefix="quend-probes-")
    try:
        os.chown(folder, own, own)
        rights = [SETPRIV, "--inh-caps=-all", "--bounding-set=-all," + ",".join(
            "+" + capability[len("CAP_"):].lower() for capability in HANDING_OUT), "--"]
        code, err = run(rights + command, deadline, cwd=folder, env=environment(folder),
                        preexec_fn=lambda: confined_to(folder))
        sys.stderr.buffer.write(err)
        return code
    finally:
        end_processes(own)
        shutil.rmtree(folder, ignore_errors=True)


def refuse(why):
    print(f"probes: not run: {why}", file=sys.stderr, flush=True)
    sys.exit(1)


def main():
    deadline = time.monotonic() + float(sys.argv[1])
    own = own_id()
    command = [sys.executable, "-I", "-S", "-c", sys.argv[2], "-" if own is None else str(own)]
    try:
        leave_session()
    except OSError as error:
        refuse(str(error))
    code, refused = in_namespaces(command, own, deadline)
    if refused is None:
        sys.exit(code)
    if own is None:
        refuse(f"no namespaces of their own ({refused}) and no user of their own")
    version = landlock_version()
    if not version:
        refuse(f"no namespaces of their own ({refused}) and no Landlock to keep their writes in their folder")
    if not os.access(SETPRIV, os.X_OK):
        refuse(f"no namespaces of their own ({refused}) and no {SETPRIV} to hand them their user")
    said = f"probes: no namespaces of their own: {refused}"
    if left_open(version):
        said += f"; Landlock {version} of this kernel leaves them {', '.join(left_open(version))}"
    print(said, file=sys.stderr, flush=True)
    sys.exit(without_namespaces(command, own, deadline))


if __name__ == "__main__":
    main()
