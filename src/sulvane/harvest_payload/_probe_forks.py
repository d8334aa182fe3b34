"""Runs many one-line probe programs of Sulvane.harvest_payload's attribute
scan, each as "python3 -c PROGRAM" would, without starting an interpreter
for each.

The collector starts this source as "python3 -I -S -c SOURCE" through
_probe_sandbox.py, which adds one argument: the user id the programs take,
or "-" where they keep this runner's. It hands the programs on standard
input, each followed by a NUL, and reads one JSON line per program, in
input order: what the program printed, or null when it did not end within
the time limit.

No code of a package ever runs in this process, so only this runner writes
its answers. It imports nothing from the user's module path: it holds the
right to hand out the probes' user. Each program runs in a fork of this
still untouched interpreter, which first takes the probes' rights, then
puts the user's module path (PYTHONPATH, the user's own site folder) in
place and reads the interpreter's site hooks (site-packages, .pth files,
sitecustomize) as "python3 -c" would have on its start, with every
standard stream on /dev/null. No writable folder is on that path: the
working folder is left off it. Whatever one program imports or changes is
gone for the next.

A program's answer is what its own print() calls send on its answer
channel, a socket that names the sending process: what the code of its
modules writes to standard output, or a copy of the process that a site
hook or a module forks, is dropped, and so is an answer longer than any
module's names (ANSWER_LIMIT bytes; the program then printed nothing). That
the program took the probes' rights it says on a pipe of its own before any
package code runs: its exit status is only its own. The program's working,
home and temporary folder is this runner's working folder, the probes'
private folder, which is empty when it starts. Once a program ends, every
process it started is killed wherever it went (this runner is the first
process of a namespace of its own, else it alone is not of the programs'
user; it reaps whatever the programs leave) and the folder is emptied. The
programs cannot trace this runner nor reach its output: it makes itself
undumpable.
"""
import ctypes
import functools
import inspect  # every probe program imports it
import json
import os
import resource
import select
import signal
import site
# The C module alone: the socket module's enumerations would grow what
# every fork copies and touches.
import _socket
import struct
import sys
import time

SECONDS = 30
PR_SET_PDEATHSIG, PR_SET_DUMPABLE, PR_CAPBSET_DROP = 1, 4, 24
PR_SET_CHILD_SUBREAPER, PR_SET_NO_NEW_PRIVS = 36, 38
CAPABILITY_VERSION_3 = 0x20080522

# Each program's own limits: a module may not take the memory, the process
# table or the disk of the check. The address space leaves room for the
# largest libraries a module loads.
LIMITS = ((resource.RLIMIT_AS, 4 << 30), (resource.RLIMIT_NPROC, 256), (resource.RLIMIT_FSIZE, 64 << 20))

# The longest answer a program may give: a path is at most 4 KiB, the
# names of the largest module here (Gtk's) take 30 KiB as JSON.
ANSWER_LIMIT = 256 << 10

# What a program says on a pipe of its own once it took the probes' rights,
# before any package code runs: a program that did not ran nothing, and the
# runner stops.
RIGHTS_TAKEN = b"."

# The sender the kernel names beside each piece of an answer (struct ucred).
SENDER = struct.Struct("iII")
SENDER_SPACE = _socket.CMSG_SPACE(SENDER.size)

libc = ctypes.CDLL(None, use_errno=True)


def checked(result):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def prctl(option, value):
    checked(libc.prctl(option, ctypes.c_ulong(value), 0, 0, 0))


def clear_capabilities():
    """Empties the effective, permitted and inheritable capability sets."""
    header = (ctypes.c_uint32 * 2)(CAPABILITY_VERSION_3, 0)
    checked(libc.capset(header, (ctypes.c_uint32 * 6)()))


def take_user(user):
    """This process's user and group become `user`, without supplementary
    groups; with the user's change the capabilities go."""
    os.setgroups([])
    os.setresgid(user, user, user)
    os.setresuid(user, user, user)


def become_probe(user):
    """The program's rights: the probes' user where the runner was given
    one (never any capability again), no capabilities, no new privileges
    from programs it starts, ended with the runner, and its limits."""
    if user is not None:
        with open("/proc/sys/kernel/cap_last_cap") as last:
            for capability in range(int(last.read()) + 1):
                prctl(PR_CAPBSET_DROP, capability)
        take_user(user)
    clear_capabilities()
    prctl(PR_SET_NO_NEW_PRIVS, 1)
    prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    for limit, value in LIMITS:
        hard = resource.getrlimit(limit)[1]
        value = value if hard == resource.RLIM_INFINITY else min(value, hard)
        resource.setrlimit(limit, (value, value))


def take_module_path():
    """The user's part of the module path, as "python3 -c" takes it on its
    start: PYTHONPATH's folders (made absolute by the launcher) before the
    standard library's, and the user's own site folder unless
    PYTHONNOUSERSITE is set."""
    sys.path[:0] = [entry for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry]
    site.ENABLE_USER_SITE = not os.environ.get("PYTHONNOUSERSITE")


def close_all_but(*kept):
    """Closes every descriptor above the standard streams but the kept
    ones."""
    bounds = [2, *sorted(kept), resource.getrlimit(resource.RLIMIT_NOFILE)[0]]
    for low, high in zip(bounds, bounds[1:]):
        os.closerange(low + 1, high)


def run_in_child(program, answer_fd, rights_fd, user):
    """The forked child: takes the probes' rights and says so on
    `rights_fd`, then runs the program and ends with its status."""
    status = 1
    try:
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        # No descriptor of the runner's stays open.
        close_all_but(answer_fd, rights_fd)
        become_probe(user)
        os.write(rights_fd, RIGHTS_TAKEN)
        os.close(rights_fd)
        take_module_path()
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.alarm(SECONDS)
        sys.argv = ["-c"]
        site.main()
        stream = open(answer_fd, "w", encoding=sys.stdout.encoding, errors=sys.stdout.errors)
        namespace = {"__name__": "__main__", "__builtins__": __builtins__,
                     "print": functools.partial(print, file=stream)}
        try:
            exec(compile(program, "<string>", "exec"), namespace)
            status = 0
        except SystemExit as leaving:
            status = leaving.code if isinstance(leaving.code, int) else 1
        except BaseException:
            status = 1
        stream.flush()
    finally:
        os._exit(status)


def folders_in(fd):
    """Removes every entry but the folders from the folder open on `fd`;
    the names of those folders."""
    folders = []
    with os.scandir(fd) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                folders.append(entry.name)
            else:
                os.unlink(entry.name, dir_fd=fd)
    return folders


def clear(folder):
    """Removes everything in the folder, also what a program made
    unreadable, however deep it nests: one descriptor is held at a time
    and each folder is reached from its parent, never by a path longer than
    the kernel takes, nor by recursion deeper than the interpreter's."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        # The folders still to remove at each level, and the names of the
        # folders walked down into.
        left, walked = [folders_in(fd)], []
        while True:
            if left[-1]:
                name = left[-1].pop()
                os.chmod(name, 0o700, dir_fd=fd)
                inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
                os.close(fd)
                fd = inner
                walked.append(name)
                left.append(folders_in(fd))
                continue
            left.pop()
            if not walked:
                return
            outer = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = outer
            os.rmdir(walked.pop(), dir_fd=fd)
    finally:
        os.close(fd)


def kill_and_clear(user):
    """In a child, as the programs' user: kills every process it may
    signal (but this runner and itself) and empties the private folder.
    Ends with 0 when it did."""
    status = 1
    try:
        if user is not None:
            take_user(user)
        try:
            os.kill(-1, signal.SIGKILL)
        except ProcessLookupError:
            pass
        clear(os.curdir)
        status = 0
    finally:
        os._exit(status)


def nothing_left():
    """Whether an ended program left no process (each would be this runner's
    child by now: it is their reaper) and nothing in the folder."""
    try:
        os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        return False
    except ChildProcessError:
        pass
    try:
        return not os.listdir(os.curdir)
    except OSError:
        return False


def end_program(pid, user, ended_in_time):
    """Kills whatever the program left running, empties the folder for the
    next one and reaps every process that came to this runner; the
    program's wait status. A folder that cannot be emptied ends the
    runner: the next program would not start afresh."""
    ended = {}
    if ended_in_time:
        ended[pid] = os.waitpid(pid, 0)[1]
        if nothing_left():
            return ended[pid]
    killer = os.fork()
    if killer == 0:
        kill_and_clear(user)
    while True:
        try:
            done, status = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        ended[done] = status
    if ended.get(killer) != 0:
        sys.exit("probes: the private folder could not be emptied")
    return ended[pid]


def take_answer(channel, pid, answer, flags=0):
    """Reads once from the answer channel and keeps in `answer` what the
    program itself sent, to one byte past the limit; False at the
    channel's end or, with MSG_DONTWAIT, when nothing waits."""
    try:
        data, ancillary, _, _ = channel.recvmsg(1 << 16, SENDER_SPACE, flags)
    except BlockingIOError:
        return False
    senders = [SENDER.unpack(value)[0] for level, kind, value in ancillary
               if (level, kind) == (_socket.SOL_SOCKET, _socket.SCM_CREDENTIALS)]
    if senders == [pid]:
        answer += data[:ANSWER_LIMIT + 1 - len(answer)]
    return bool(data)


def read_answer(channel, pid, answer, deadline):
    """Reads the program's answer until it ends (a process it left behind
    may hold the channel open), the deadline passes or the answer grows
    past its limit; whether it ended in time."""
    watch = os.pidfd_open(pid)
    watched = [channel, watch]
    try:
        while len(answer) <= ANSWER_LIMIT:
            left = deadline - time.monotonic()
            ready = select.select(watched, [], [], left)[0] if left > 0 else []
            if not ready:
                return False
            if watch in ready:
                return True
            if not take_answer(channel, pid, answer):
                watched.remove(channel)
        return False
    finally:
        os.close(watch)


def read_rest(channel, pid, answer):
    """Reads what is left on the channel once every sender is gone."""
    while len(answer) <= ANSWER_LIMIT and take_answer(channel, pid, answer, _socket.MSG_DONTWAIT):
        pass


def run(program, user):
    """The answer of `program` run in a fork: what it printed, the empty
    text for an answer past the limit, None when it ran out of time."""
    sys.stdout.flush()
    channel, answer_end = _socket.socketpair()
    channel.setsockopt(_socket.SOL_SOCKET, _socket.SO_PASSCRED, 1)
    rights_read, rights_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        channel.close()
        os.close(rights_read)
        run_in_child(program, answer_end.fileno(), rights_write, user)
    answer_end.close()
    os.close(rights_write)
    answer = bytearray()
    try:
        in_time = read_answer(channel, pid, answer, time.monotonic() + SECONDS + 1)
        status = end_program(pid, user, in_time)
        read_rest(channel, pid, answer)
        # Every process of the program is gone: the pipe holds its word or
        # nothing.
        took_rights = os.read(rights_read, len(RIGHTS_TAKEN)) == RIGHTS_TAKEN
    finally:
        channel.close()
        os.close(rights_read)
    if not took_rights:
        sys.exit("probes: a program could not take the probes' rights")
    if len(answer) > ANSWER_LIMIT:
        return ""
    if not in_time or (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM):
        return None
    return answer.decode(sys.getfilesystemencoding(), "surrogateescape")


def main():
    user = None if sys.argv[1:] in ([], ["-"]) else int(sys.argv[1])
    # Killing every process this runner's user may signal spares the check
    # only where that user is the probes' own or the namespace is theirs.
    if user is None and os.getpid() != 1:
        sys.exit("probes: neither a user nor a process namespace of their own")
    prctl(PR_SET_DUMPABLE, 0)
    prctl(PR_SET_CHILD_SUBREAPER, 1)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for program in sys.stdin.buffer.read().split(b"\0")[:-1]:
        print(json.dumps(run(program.decode("utf-8", "surrogateescape"), user)))


main()
