"""The whole check of every installed package (driver/check.py --all) against
Debian's `adequate --all`, which checks the installed packages for broken
library links and symbols, missing Python modules and the like, in one run.

The whole check does far more (configuration files, services, desktop
entries, permissions, D-Bus names, Qt, Java, the report), so the aim is to
take less time than the peer all the same. `adequate` is installed with
apt-get when it is missing (as root).

Beside the times it prints the load average before and after each side,
the number of programs each side started (from the kernel's process
accounting, which needs root; without it the count is left out), the
loader runs of the check against the ELF files it recorded, and the time
of each step of the check, so that the next slow step shows itself.

Usage: QUEND_BUILD=build /usr/bin/python3 bench/whole_check.py
"""
import collections
import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_PYTHON = Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"
ADEQUATE = "/usr/bin/adequate"


def ensure_adequate():
    if os.access(ADEQUATE, os.X_OK):
        return
    if os.geteuid() != 0:
        sys.exit("adequate is not installed: run as root, or apt-get install adequate")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get", "-o", "DPkg::Lock::Timeout=900", "update", "-qq"],
                    ["apt-get", "-o", "DPkg::Lock::Timeout=900", "install", "-y", "-qq", "adequate"]):
        subprocess.run(command, check=True, env=env, stdin=subprocess.DEVNULL)


# The kernel's accounting record (version 3): flags, version, tty, exit
# code, uid, gid, pid, parent pid, start time, elapsed time, eight packed
# counters, command name.
ACCT_RECORD = struct.Struct("<BBHIIIIIIf8H16s")
FORKED_ONLY = 0x01  # a process that never ran a program of its own


class ProgramCount:
    """The programs a command started, from the kernel's process accounting
    while it runs: every process below it that ran a program, by name.
    Records of other processes on the machine are told apart by parentage;
    process numbers may be reused during a run, so a record's parent is the
    next record, in the order of exit, of the process number it names."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.path = None

    def start(self):
        if os.geteuid() != 0:
            return
        handle, self.path = tempfile.mkstemp(prefix="quend-bench-acct-")
        os.close(handle)
        if self.libc.acct(self.path.encode()) != 0:
            os.unlink(self.path)
            self.path = None

    def stop(self, root_pid):
        if self.path is None:
            return None
        self.libc.acct(None)
        with open(self.path, "rb") as stream:
            data = stream.read()
        os.unlink(self.path)
        records = [ACCT_RECORD.unpack_from(data, offset)
                   for offset in range(0, len(data) - ACCT_RECORD.size + 1, ACCT_RECORD.size)]
        below, latest, names, root = [False] * len(records), {}, collections.Counter(), None
        for index in range(len(records) - 1, -1, -1):
            flag, pid, ppid, comm = records[index][0], records[index][6], records[index][7], records[index][-1]
            if pid == root_pid and root is None:
                root = latest[pid] = index
                continue
            parent = latest.get(ppid)
            below[index] = parent is not None and (parent == root or below[parent])
            latest[pid] = index
            if below[index] and not flag & FORKED_ONLY:
                names[comm.split(b"\0", 1)[0].decode(errors="replace")] += 1
        return names


def load():
    return "/".join(f"{value:.1f}" for value in os.getloadavg())


def timed(command, **kwargs):
    """Seconds, the finished process, the programs it started (None when
    they cannot be counted) and the load average before and after."""
    counter, before = ProgramCount(), load()
    counter.start()
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            text=True, **kwargs)
    out, err = proc.communicate()
    seconds = time.perf_counter() - start
    programs = counter.stop(proc.pid)
    return seconds, subprocess.CompletedProcess(command, proc.returncode, out, err), programs, (before, load())


def described(programs, loads):
    counted = "programs not counted" if programs is None else (
        f"{sum(programs.values())} programs started: "
        + ", ".join(f"{name} {count}" for name, count in programs.most_common(5)))
    return f"load {loads[0]} -> {loads[1]}; {counted}"


def step_times(out):
    """The driver's "NAME took N s" lines, in the order the steps ran."""
    return [line.strip().rsplit(" ", 1)[0].split(" took ") for line in out.splitlines()
            if line.startswith("  ") and " took " in line and line.endswith(" s")]


def loader_runs(programs):
    """How many times the dynamic loaders ran (a trace, or a verification
    where a file's headers leave it in doubt)."""
    return sum(count for name, count in programs.items() if name.startswith("ld-linux"))


def elf_files_asked(result_db):
    """The distinct files the check's ELF collection asked the loader about:
    the programs and libraries it recorded and the libraries they link."""
    import sqlite3

    with sqlite3.connect(result_db) as conn:
        return conn.execute("SELECT COUNT(*) FROM (SELECT file FROM ELFINFO UNION SELECT path FROM SYMINFO)").fetchone()[0]


def incompatible_count(out):
    """The number the whole check's summary gives for the incompatible packages."""
    for line in out.splitlines():
        if line.strip().startswith("incompatible packages:"):
            return line.split(":", 1)[1].split()[0]
    return "?"


def main():
    ensure_adequate()
    packages = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}\n"], capture_output=True,
                              text=True, check=True).stdout.split().count("ii")
    print(f"installed packages: {packages}")

    peer_seconds, peer, peer_programs, peer_load = timed([ADEQUATE, "--all"])
    print(f"adequate --all:        {peer_seconds:8.1f} s  (exit {peer.returncode}, "
          f"{len(peer.stdout.splitlines())} findings)")
    print(f"  {described(peer_programs, peer_load)}")

    home = tempfile.mkdtemp(prefix="quend-bench-home-")
    try:
        env = dict(os.environ, HOME=home, PYTHONPATH=str(BUILD_PYTHON))
        check_seconds, check, check_programs, check_load = timed(
            ["/usr/bin/python3", str(ROOT / "driver" / "check.py"), "--all"], env=env)
        asked = elf_files_asked(os.path.join(home, ".quend", "Sulvane", "result.db")) if check.returncode in (0, 1) else 0
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if check.returncode not in (0, 1):
        print(check.stdout[-3000:], check.stderr[-3000:], sep="\n")
        sys.exit(f"the whole check failed (exit {check.returncode})")
    print(f"whole check --all:     {check_seconds:8.1f} s  (exit {check.returncode}, "
          f"{incompatible_count(check.stdout)} incompatible packages)")
    print(f"  {described(check_programs, check_load)}")
    if check_programs is not None:
        print(f"  loader runs: {loader_runs(check_programs)} for {asked} ELF files recorded (aim: one per file at most)")
    for name, seconds in step_times(check.stdout):
        print(f"    {name:26} {float(seconds):6.1f} s")
    print(f"ratio {check_seconds / peer_seconds:.2f} (whole check / adequate; below 1 is faster)")


if __name__ == "__main__":
    main()
