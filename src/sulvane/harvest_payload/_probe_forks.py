"""Runs many one-line probe programs of Sulvane.harvest_payload's attribute
scan, each as "python3 -c PROGRAM" would, without starting an interpreter
for each.

The collector starts this source as "python3 -c SOURCE" (so the module
search path is a probe's own, the working folder first), hands it the
programs on standard input, each followed by a NUL, and reads one JSON
line per program, in input order: what the program wrote to standard
output, or null when it did not end within the time limit. Each program
runs in a fork of this still untouched interpreter, so whatever one program
imports or changes is gone for the next; standard input is empty and
standard error discarded, as the probes have them.
"""
import inspect  # every probe program imports it
import json
import os
import select
import signal
import sys
import time

SECONDS = 30


def run(program):
    """The standard output of `program` run in a fork, or None when it ran
    out of time."""
    sys.stdout.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(null, 2)
        os.dup2(write_end, 1)
        signal.alarm(SECONDS)
        status = 0
        try:
            sys.argv = ["-c"]
            exec(compile(program, "<string>", "exec"), {"__name__": "__main__", "__builtins__": __builtins__})
        except SystemExit as leaving:
            status = leaving.code if isinstance(leaving.code, int) else 1
        except BaseException:
            status = 1
        try:
            sys.stdout.flush()
        finally:
            os._exit(status)
    os.close(write_end)
    # A process the program left behind may hold the pipe open: reading
    # ends with the time limit all the same.
    chunks, deadline = [], time.monotonic() + SECONDS + 1
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([read_end], [], [], left)[0]:
            os.close(read_end)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(pid, 0)
            return None
        chunk = os.read(read_end, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM:
        return None
    return b"".join(chunks).decode(sys.getfilesystemencoding(), "surrogateescape")


def main():
    for program in sys.stdin.buffer.read().split(b"\0")[:-1]:
        print(json.dumps(run(program.decode("utf-8", "surrogateescape"))))


main()
