"""One check at a time in a home: a whole check (and a repair) holds the
home's result folder from before it reads its configuration to its end.

Everything a check keeps there is shared by every check of that home: the
configuration, the log, the private APT index that each check of a target
release deletes and builds anew, the result database and the report. A
second check that ran beside the first would read lists the first is
rebuilding and blame the target release, or die on a vanished file.

The hold is an flock on a file in the folder. The kernel lets it go when the
process ends, however it ends, so a killed check leaves no hold behind (the
file stays: removing it would let a waiting check lock a file no newer check
sees). The descriptor is close-on-exec, so no program the check starts (APT,
the probes, bubblewrap) keeps the hold after the check is gone. The holder
writes its process id into the file, for the message of the check that waits.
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


def wait_for_holder(fd, folder):
    """Returns once the check that holds the folder has ended, after saying
    once which check that is; an interrupt ends the wait and the check."""
    other = "another check"
    try:
        deadline = time.monotonic() + HOLDER_LOOKUP
        while (pid := recorded_holder(fd)) is None and time.monotonic() < deadline:
            if try_lock(fd):  # it ended before it was named
                return
            time.sleep(0.01)
        if pid is not None:
            other = f"the check (PID {pid})"
        print(f"check: waiting for {other} that holds {folder}", file=sys.stderr, flush=True)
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


def hold_folder(folder):
    """Holds `folder` for the rest of the process: at once where no other
    check holds it, else once that check has ended."""
    fd = open_lock_file(folder)
    if not try_lock(fd):
        wait_for_holder(fd, folder)
    write_holder(fd)
    # The descriptor stays open, and the folder held, until the process ends.
    return fd
