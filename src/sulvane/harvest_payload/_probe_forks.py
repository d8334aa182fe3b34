"""Runs many one-line probe programs of Sulvane.harvest_payload's attribute
scan, each as "python3 -c PROGRAM" would, without starting an interpreter
for each.

The collector starts this source as "python3 -c SOURCE" through
_probe_sandbox.py (so the module search path is a probe's own, its empty
private folder first), hands it the programs on standard input, each
followed by a NUL, and reads one JSON line per program, in input order:
what the program printed, or null when it did not end within the time
limit. Each program runs in a fork of this still untouched interpreter, so
whatever one program imports or changes is gone for the next; standard
input is empty and standard error discarded, as the probes have them.

A program's answer is what its own print() calls write, in its own
process: the modules it imports run code of their packages, and what that
code writes to standard output (or a copy of the process it forks) is
dropped. Once a program ends, every process it started is killed: all
other processes of the namespace when this runner is its first process,
else the program's process group. Signals from the programs cannot end or
stop this runner as the first process of a namespace, nor can the programs
reach its output: it makes itself undumpable.
"""
import ctypes
import inspect  # every probe program imports it
import json
import os
import select
import signal
import sys
import time

SECONDS = 30
PR_SET_DUMPABLE = 4


def answer_printer(stream, program_pid):
    """print() for a program: into its answer, from its own process only."""
    def answer(*values, **options):
        if os.getpid() == program_pid:
            options.setdefault("file", stream)
            print(*values, **options)
    return answer


def run_in_child(program, answer_fd):
    """The forked child: runs the program and ends with its status."""
    status = 1
    try:
        os.setpgid(0, 0)
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.alarm(SECONDS)
        stream = open(answer_fd, "w", encoding=sys.stdout.encoding, errors=sys.stdout.errors)
        sys.argv = ["-c"]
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


def end_program(pid):
    """Kills whatever the program left running and reaps the program; its
    wait status. The program is not reaped before, so its id still names
    its process group."""
    if os.getpid() != 1:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
        return os.waitpid(pid, 0)[1]
    try:
        os.kill(-1, signal.SIGKILL)
    except ProcessLookupError:
        pass
    status = None
    while True:
        try:
            done, ended = os.waitpid(-1, 0)
        except ChildProcessError:
            return status
        if done == pid:
            status = ended


def read_until_end(read_end, pid, deadline):
    """What the program wrote into its answer, read until it ends (a
    process it left behind may hold the pipe open) or the deadline passes;
    its wait status, None when it ran out of time."""
    chunks, watch = [], os.pidfd_open(pid)
    watched = [read_end, watch]
    try:
        while True:
            left = deadline - time.monotonic()
            ready = select.select(watched, [], [], left)[0] if left > 0 else []
            if not ready:
                os.kill(pid, signal.SIGKILL)
                end_program(pid)
                return chunks, None
            if watch in ready:
                break
            chunk = os.read(read_end, 1 << 16)
            if chunk:
                chunks.append(chunk)
            else:
                watched.remove(read_end)
    finally:
        os.close(watch)
    status = end_program(pid)
    os.set_blocking(read_end, False)
    try:
        while chunk := os.read(read_end, 1 << 16):
            chunks.append(chunk)
    except BlockingIOError:
        pass
    return chunks, status


def run(program):
    """The answer of `program` run in a fork, or None when it ran out of
    time."""
    sys.stdout.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        run_in_child(program, write_end)
    os.close(write_end)
    try:
        chunks, status = read_until_end(read_end, pid, time.monotonic() + SECONDS + 1)
    finally:
        os.close(read_end)
    if status is None or (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM):
        return None
    return b"".join(chunks).decode(sys.getfilesystemencoding(), "surrogateescape")


def main():
    # Nothing the programs run may write into this runner's answers or
    # interrupt it.
    ctypes.CDLL(None).prctl(PR_SET_DUMPABLE, 0, 0, 0, 0)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for program in sys.stdin.buffer.read().split(b"\0")[:-1]:
        print(json.dumps(run(program.decode("utf-8", "surrogateescape"))))


main()
