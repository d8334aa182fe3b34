"""Starts the program that runs the attribute scan's probe programs, shut off
from the check that starts it.

    python3 -I -S _probe_sandbox.py SECONDS PROGRAM [ARGUMENT...]

Every probe imports an installed module, and whatever a module does while
it is imported runs with the probe's rights. So the probes run:

- as a user of their own where the check is root: a user and group id that
  no account, no subordinate id range and no running process has, chosen
  here, without supplementary groups or capabilities and unable to gain
  any (no new privileges); else as the check's user, without capabilities;
- in namespaces of their own where the kernel allows them: processes (the
  program is their first process: they can name no process of the check,
  and all of them end with it), mounts (every file system read-only and
  without set-id programs, an empty private folder the only place they can
  write), network (none) and inter-process communication;
- with /tmp, /var/tmp and /run, where other programs keep their files and
  sockets, hidden (but for the folders their python3 and modules come
  from);
- from that empty folder, which is also their home and temporary folder,
  with only those variables of the check's environment that decide their
  module path and how file names decode (PATH, PYTHON*, the locale; the
  user's own modules stay on it): none of its secrets;
- in a session of their own, for SECONDS at most.

Where the kernel refuses the namespaces (a container that forbids them),
the probes still run as their own user, where the check is root, from a
private folder made here; once they end, every process of that user (else
of their session) is killed and the folder removed.

The program's standard streams are the probes'; this launcher writes to
standard error only why it could not shut them off in namespaces.
"""
import ctypes
import grp
import os
import pwd
import random
import shutil
import signal
import site
import sys
import tempfile
import time

# What the probes see of the check's environment.
KEPT = ("PATH", "LANG", "LANGUAGE", "TZ")
KEPT_PREFIXES = ("LC_", "PYTHON")

# Ids that no convention hands out: above the ranges of containers' users,
# below those that some tools read as negative numbers.
OWN_IDS = range(0x70000000, 0x7FFE0000)

# The folder the probes may write, a private file system over this one.
PRIVATE = "/dev/shm"

# A child's status when the namespaces could not be made: the probes then
# run without them.
SETUP_FAILED = 125

CLONE_NEWNS, CLONE_NEWIPC, CLONE_NEWUSER = 0x00020000, 0x08000000, 0x10000000
CLONE_NEWPID, CLONE_NEWNET = 0x20000000, 0x40000000
MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_BIND, MS_PRIVATE = 0x2, 0x4, 0x8, 0x1000, 0x40000
MOUNT_ATTR_RDONLY, MOUNT_ATTR_NOSUID = 0x1, 0x2
AT_FDCWD, AT_RECURSIVE = -100, 0x8000
SYS_MOUNT_SETATTR = 442
PR_SET_PDEATHSIG = 1

libc = ctypes.CDLL(None, use_errno=True)


class MountAttr(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in ("attr_set", "attr_clr", "propagation", "userns_fd")]


def checked(result):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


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


def die_with_parent(parent):
    checked(libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0))
    if parent is not None and os.getppid() != parent:
        os._exit(SETUP_FAILED)


def mount(source, target, kind, flags, options):
    checked(libc.mount(source.encode(), target.encode(), kind.encode() if kind else None, ctypes.c_ulong(flags),
                       options.encode() if options else None))


def set_mount_attributes(attributes, propagation):
    """Sets the attributes and propagation of every mount."""
    values = MountAttr(attributes, 0, propagation, 0)
    checked(libc.syscall(ctypes.c_long(SYS_MOUNT_SETATTR), ctypes.c_int(AT_FDCWD), b"/", ctypes.c_uint(AT_RECURSIVE),
                         ctypes.byref(values), ctypes.c_size_t(ctypes.sizeof(values))))


def within(path, folder):
    return path == folder or path.startswith(folder + "/")


def searched_folders():
    """The folders the probes take python3 and modules from: PATH,
    PYTHONPATH and the user's own modules."""
    entries = os.environ.get("PATH", "").split(os.pathsep) + os.environ.get("PYTHONPATH", "").split(os.pathsep)
    return [os.path.abspath(entry) for entry in entries + [site.getusersitepackages()] if entry]


def hide(folder):
    """An empty file system over the folder, where other programs keep
    their files and sockets; only the searched folders within it stay, at
    their own paths."""
    kept = [(path, os.open(path, os.O_PATH | os.O_DIRECTORY))
            for path in searched_folders() if within(path, folder) and os.path.isdir(path)]
    mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m")
    mask = os.umask(0o022)
    for path, fd in kept:
        os.makedirs(path, exist_ok=True)
        mount(f"/proc/self/fd/{fd}", path, None, MS_BIND, None)
        os.close(fd)
    os.umask(mask)


def shut_off_files(owner, group):
    """Mounts private to this namespace; a /proc of its process namespace;
    /tmp, /var/tmp and /run hidden; every mount read-only and without set-id
    programs; the private folder."""
    set_mount_attributes(0, MS_PRIVATE)
    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, None)
    for folder in ("/tmp", "/var/tmp", "/run"):
        if os.path.isdir(folder) and not os.path.islink(folder):
            hide(folder)
    set_mount_attributes(MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID, 0)
    mount("tmpfs", PRIVATE, "tmpfs", MS_NOSUID | MS_NODEV, f"mode=0700,uid={owner},gid={group},size=64m")


def start(command, own, folder):
    """Becomes the probes' program: in a session of its own, from the
    private folder, with the probes' environment and rights."""
    os.setsid()
    os.chdir(folder)
    for number in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    environment = {name: value for name, value in os.environ.items()
                   if name in KEPT or name.startswith(KEPT_PREFIXES)}
    # The user's own modules stay on the module path, whatever the home.
    environment.setdefault("PYTHONUSERBASE", site.getuserbase())
    environment.update(HOME=folder, TMPDIR=folder)
    rights = ["setpriv", "--nnp", "--pdeathsig=KILL"]
    if own is not None:
        rights += [f"--reuid={own}", f"--regid={own}", "--clear-groups"]
    if own is not None or os.geteuid() == 0:
        rights += ["--inh-caps=-all", "--bounding-set=-all"]
    os.execvpe(rights[0], rights + ["--", *command], environment)


def exit_code(status):
    code = os.waitstatus_to_exitcode(status)
    return 128 - code if code < 0 else code


def wait(pid, deadline):
    """The child's exit code; a child still running at the deadline is
    killed."""
    def expire(*_):
        os.kill(pid, signal.SIGKILL)

    signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, max(deadline - time.monotonic(), 0.001))
    try:
        return exit_code(os.waitpid(pid, 0)[1])
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


def in_namespaces(command, own, launcher):
    """In a child: the namespaces, then their first process, which shuts
    off the files and becomes the program; the child ends with its code."""
    uid, gid = os.geteuid(), os.getegid()
    code = SETUP_FAILED
    try:
        die_with_parent(launcher)
        checked(libc.unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC
                             | (CLONE_NEWUSER if own is None else 0)))
        if own is None:
            # The check's user keeps its ids in its namespace; capabilities
            # there end with the program's start.
            for path, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"), ("gid_map", f"{gid} {gid} 1")):
                with open(f"/proc/self/{path}", "w") as f:
                    f.write(text)
        first = os.fork()
        if first == 0:
            die_with_parent(None)
            shut_off_files(*((own, own) if own is not None else (uid, gid)))
            start(command, own, PRIVATE)
        code = exit_code(os.waitpid(first, 0)[1])
    except OSError as error:
        print(f"probes: no namespaces of their own: {error}", file=sys.stderr, flush=True)
    finally:
        os._exit(code)


def end_processes(own, session):
    """Ends what the probes started: every process of their own user, or
    those still in their session."""
    if own is None:
        try:
            os.killpg(session, signal.SIGKILL)
        except OSError:
            pass
        return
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


def without_namespaces(command, own, deadline, launcher):
    folder = tempfile.mkdtemp(prefix="quend-probes-")
    child = None
    try:
        if own is not None:
            os.chown(folder, own, own)
        child = os.fork()
        if child == 0:
            try:
                die_with_parent(launcher)
                start(command, own, folder)
            finally:
                os._exit(127)
        return wait(child, deadline)
    finally:
        if child is not None:
            end_processes(own, child)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    deadline = time.monotonic() + float(sys.argv[1])
    command = sys.argv[2:]
    own, launcher = own_id(), os.getpid()
    child = os.fork()
    if child == 0:
        in_namespaces(command, own, launcher)
    code = wait(child, deadline)
    if code == SETUP_FAILED:
        code = without_namespaces(command, own, deadline, launcher)
    sys.exit(code)


if __name__ == "__main__":
    main()
