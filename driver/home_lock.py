"""One check at a time in each place a check writes: a whole check (and a
repair) holds every folder it writes in, from before it writes anything
there to its end.

A check writes in its result folder (save_path of its configuration: the
result database, its temporary builds, the report) and, where it keeps
anything there, in its home's folder ~/.quend/Sulvane: the default log, the
default configuration written on a first run, the private APT index and
package cache of a target release, which each check of a target release
deletes and builds anew, and the library-folder reports. A second check
that wrote the same place beside the first would read lists the first is
rebuilding and blame the target release, or die on a vanished file. The
dependency checker holds its save path the same way: each run empties and
refills its tmp/ folder there, and a second run beside it would unpack into
the first's tree and report the other package's files as its own. A
folder a check does not write in never stops it: a check of a home it
cannot write runs when it writes nothing there.

The hold of a folder is an flock on a file in it. The kernel lets it go
when the process ends, however it ends, so a killed check leaves no hold
behind (the file stays: removing it would let a waiting check lock a file
no newer check sees). The descriptor is close-on-exec, so no program the
check starts (APT, the probes, bubblewrap) keeps the hold after the check is
gone. The holder writes its process id into the file, for the message of
the check that waits. A check takes its folders in one order, the order of
their lock files' identities, which every check shares: two checks that
need two of the same folders never each hold one and wait for the other.
"""
import errno
import fcntl
import os
import stat
import sys
import time

from inputs import UsageError

LOCK_NAME = "check.lock"
# How long a check that found the folder held looks for the holder's process
# id: the holder writes it right after it took the hold.
HOLDER_LOOKUP = 1.0


def open_lock_file(folder):
    """The lock file in `folder`, made the checking user's alone where it is
    missing; never through a link standing at its path."""
    path = os.path.join(folder, LOCK_NAME)
    try:
        os.makedirs(folder, exist_ok=True)
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError as error:
        reason = "a symbolic link stands there" if error.errno == errno.ELOOP else error.strerror
        raise UsageError(f"cannot lock {path}: {reason}")
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise UsageError(f"cannot lock {path}: not a regular file")
    return fd


def lock_files(folders):
    """The lock file of each folder, opened: identity (device, inode) ->
    (descriptor, folder). Two names of one folder open its file once."""
    opened = {}
    try:
        for folder in sorted(set(folders)):
            fd = open_lock_file(folder)
            info = os.fstat(fd)
            if (info.st_dev, info.st_ino) in opened:
                os.close(fd)
            else:
                opened[info.st_dev, info.st_ino] = (fd, folder)
    except BaseException:
        for fd, _ in opened.values():
            os.close(fd)
        raise
    return opened


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, OverflowError):
        return False
    except PermissionError:  # another user's process
        return True
    return True


def recorded_holder(fd):
    """The process id the holder wrote, while that process lives; else None
    (the holder has not written it yet, or the file still names a check
    that ended before it)."""
    try:
        pid = int(os.pread(fd, 32, 0))
    except ValueError:
        return None
    return pid if process_alive(pid) else None


def try_lock(fd):
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def wait_for_holder(fd, folder, program):
    """Returns once the check that holds the folder has ended, after saying
    once, as `program`, which check that is; an interrupt ends the wait and
    the check."""
    other = "another check"
    try:
        deadline = time.monotonic() + HOLDER_LOOKUP
        while (pid := recorded_holder(fd)) is None and time.monotonic() < deadline:
            if try_lock(fd):  # it ended before it was named
                return
            time.sleep(0.01)
        if pid is not None:
            other = f"the check (PID {pid})"
        print(f"{program}: waiting for {other} that holds {folder}", file=sys.stderr, flush=True)
        fcntl.flock(fd, fcntl.LOCK_EX)
    except KeyboardInterrupt:
        raise UsageError(f"stopped while waiting for {other} that holds {folder}") from None


def write_holder(fd):
    """This process's id, for the message of a check that waits: written
    over the previous holder's, then cut to its length, so that the file is
    never empty."""
    text = f"{os.getpid()}\n".encode()
    os.pwrite(fd, text, 0)
    os.ftruncate(fd, len(text))


class Holds:
    """The folders this process holds. A descriptor stays open, and its
    folder held, until release() or the end of the process. `program` names
    the command in what a wait says (the whole check, the dependency
    checker): the lock is the same, so each waits for the other in a folder
    both write in."""

    def __init__(self, program="check"):
        self.program = program
        self.locks = {}  # identity of the lock file -> descriptor

    def take(self, folders):
        """Holds each of `folders`, in the order every check takes them: at
        once where no other check holds it, else once that check has ended.
        Only while this process holds none yet."""
        assert not self.locks
        for identity, (fd, folder) in sorted(lock_files(folders).items()):
            self.locks[identity] = fd
            if not try_lock(fd):
                wait_for_holder(fd, folder, self.program)
            write_holder(fd)

    def take_more(self, folders):
        """Holds `folders` beside those held already, where no other check
        holds any of them; else holds none of them and returns False (waiting
        here, out of the shared order, could wait for a check that waits for
        this one)."""
        more = lock_files(folders)
        for identity in more.keys() & self.locks.keys():
            os.close(more.pop(identity)[0])
        if not all(try_lock(fd) for fd, _ in more.values()):
            for fd, _ in more.values():
                os.close(fd)
            return False
        for identity, (fd, _) in more.items():
            self.locks[identity] = fd
            write_holder(fd)
        return True

    def release(self):
        for fd in self.locks.values():
            os.close(fd)
        self.locks.clear()
