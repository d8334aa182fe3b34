"""Runs many one-line probe programs of Sulvane.harvest_payload's attribute
scan, each as "python3 -c PROGRAM" would, without starting an interpreter
for each.

The collector starts this source as "python3 -S -c SOURCE" through
_probe_sandbox.py, which adds one argument: the user id the programs take,
or "-" where they keep this runner's. It hands the programs on standard
input, each followed by a NUL, and reads one JSON line per program, in
input order: what the program printed, or null when it did not end within
the time limit.

No code of a package ever runs in this process, so only this runner writes
its answers: each program runs in a fork of this still untouched
interpreter, which first takes the probes' rights and then reads the
interpreter's site hooks (site-packages, .pth files, sitecustomize) as
"python3 -c" would have on its start, with every standard stream on
/dev/null. The module path is then the user's interpreter's, but for the
working folder: no writable folder is on it. Whatever one program imports or
changes is gone for the next.

A program's answer is what its own print() calls write, in its own
process: what the code of its modules writes to standard output, or a copy
of the process it forks, is dropped. The program's working, home and
temporary folder is this runner's working folder, the probes' private
folder, which is empty when it starts. Once a program ends, every process
it started is killed wherever it went (this runner is the first process of
a namespace of its own, else it alone is not of the programs' user; it
reaps whatever the programs leave) and the folder is emptied. The programs
cannot trace this runner nor reach its output: it makes itself undumpable.
"""
import sys

# "python3 -c" puts its working folder first on the module path: the
# private folder every program can write.
if sys.path[:1] == [""]:
    del sys.path[0]

import ctypes
import inspect  # every probe program imports it
import json
import os
import resource
import select
import signal
import site
import time

SECONDS = 30
PR_SET_PDEATHSIG, PR_SET_DUMPABLE, PR_CAPBSET_DROP = 1, 4, 24
PR_SET_CHILD_SUBREAPER, PR_SET_NO_NEW_PRIVS = 36, 38
CAPABILITY_VERSION_3 = 0x20080522
# A program's status when it could not take the probes' rights: it ran
# nothing, and the runner stops.
UNCONFINED = 125

# Each program's own limits: a module may not take the memory, the process
# table or the disk of the check. The address space leaves room for the
# largest libraries a module loads.
LIMITS = ((resource.RLIMIT_AS, 4 << 30), (resource.RLIMIT_NPROC, 256), (resource.RLIMIT_FSIZE, 64 << 20))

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


def answer_printer(stream, program_pid):
    """print() for a program: into its answer, from its own process only."""
    def answer(*values, **options):
        if os.getpid() == program_pid:
            options.setdefault("file", stream)
            print(*values, **options)
    return answer


def run_in_child(program, answer_fd, user):
    """The forked child: runs the program and ends with its status."""
    status = UNCONFINED
    try:
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        # The answer alone: no descriptor of the runner's stays open.
        os.closerange(3, answer_fd)
        os.closerange(answer_fd + 1, resource.getrlimit(resource.RLIMIT_NOFILE)[0])
        become_probe(user)
        status = 1
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.alarm(SECONDS)
        sys.argv = ["-c"]
        site.main()
        stream = open(answer_fd, "w", encoding=sys.stdout.encoding, errors=sys.stdout.errors)
        namespace = {"__name__": "__main__", "__builtins__": __builtins__,
                     "print": answer_printer(stream, os.getpid())}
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


def clear(folder):
    """Removes everything in the folder, also what a program made
    unreadable."""
    for entry in os.scandir(folder):
        if entry.is_dir(follow_symlinks=False):
            os.chmod(entry.path, 0o700)
            clear(entry.path)
            os.rmdir(entry.path)
        else:
            os.unlink(entry.path)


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


def read_answer(read_end, pid, deadline):
    """What the program wrote into its answer, read until it ends (a
    process it left behind may hold the pipe open) or the deadline passes;
    whether it ended in time."""
    chunks, watch = [], os.pidfd_open(pid)
    watched = [read_end, watch]
    try:
        while True:
            left = deadline - time.monotonic()
            ready = select.select(watched, [], [], left)[0] if left > 0 else []
            if not ready:
                return chunks, False
            if watch in ready:
                return chunks, True
            chunk = os.read(read_end, 1 << 16)
            if chunk:
                chunks.append(chunk)
            else:
                watched.remove(read_end)
    finally:
        os.close(watch)


def read_rest(read_end):
    """What is left in the pipe once every writer is gone."""
    chunks = []
    os.set_blocking(read_end, False)
    try:
        while chunk := os.read(read_end, 1 << 16):
            chunks.append(chunk)
    except BlockingIOError:
        pass
    return chunks


def run(program, user):
    """The answer of `program` run in a fork, or None when it ran out of
    time."""
    sys.stdout.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        run_in_child(program, write_end, user)
    os.close(write_end)
    try:
        chunks, in_time = read_answer(read_end, pid, time.monotonic() + SECONDS + 1)
        status = end_program(pid, user, in_time)
        chunks += read_rest(read_end)
    finally:
        os.close(read_end)
    if os.WIFEXITED(status) and os.WEXITSTATUS(status) == UNCONFINED:
        sys.exit("probes: a program could not take the probes' rights")
    if not in_time or (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM):
        return None
    return b"".join(chunks).decode(sys.getfilesystemencoding(), "surrogateescape")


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
