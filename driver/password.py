"""The sudo password of a check that does not run as root: read once at the
start and kept off the process's environment.

Taking it out of os.environ keeps it from the programs the check starts, but
not from /proc/PID/environ, which shows the environment the process started
with to every process of the same user: there its value is overwritten.
"""
import ctypes
import os

NAME = "QUEND_SUDO_PASSWORD"


def environment_block():
    """The addresses where the environment the process started with begins
    and ends (fields 50 and 51 of /proc/self/stat)."""
    with open("/proc/self/stat", "rb") as stat:
        # The command name, in parentheses, may hold blanks.
        fields = stat.read().rsplit(b")", 1)[1].split()
    return int(fields[47]), int(fields[48])


def overwrite_first_value(name):
    """Zeroes the value of every `name=` entry of the process's first
    environment."""
    start, end = environment_block()
    prefix, offset = name.encode() + b"=", start
    for entry in ctypes.string_at(start, end - start).split(b"\0"):
        if entry.startswith(prefix):
            ctypes.memset(offset + len(prefix), 0, len(entry) - len(prefix))
        offset += len(entry) + 1


def take_password():
    """The password from the environment, gone from it afterwards; empty
    when none was given."""
    password = os.environ.pop(NAME, "")
    if password:
        overwrite_first_value(NAME)
    return password
