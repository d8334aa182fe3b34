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
peak resident memory of each side's process tree, the loader runs of the
check against the ELF files it recorded, and the time and the peak resident
memory of each step of the check, so that the next slow or large step shows
itself. With --target the check also judges the packages against that
release (a source name or a .list path); its packages are fetched anew.

Usage: QUEND_BUILD=build /usr/bin/python3 bench/whole_check.py [--target SOURCE]
"""
import argparse
import collections
import ctypes
import os
import re
import selectors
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


SAMPLE_SECONDS = 0.5


def proportional_resident(pid):
    """A process's share of resident memory in bytes: its own pages whole,
    those it shares with others (a forked child, a library) in part, so that
    the shares of a process tree add up to what the tree holds."""
    with open(f"/proc/{pid}/smaps_rollup", "rb") as rollup:
        for line in rollup:
            if line.startswith(b"Pss:"):
                return int(line.split()[1]) * 1024
    return 0


def tree_resident(root):
    """The resident memory of a process and all its descendants now, in
    bytes."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                parent = int(stat.read().rpartition(b")")[2].split()[1])
        except (OSError, IndexError, ValueError):  # ended meanwhile
            continue
        children[parent].append(int(entry))
    total, pending = 0, [root]
    while pending:
        pid = pending.pop()
        pending.extend(children[pid])
        try:
            total += proportional_resident(pid)
        except (OSError, IndexError, ValueError):
            pass
    return total


# The driver's lines that tell where the check is: a step begins, a step
# took so long, the target release's index is built.
STEP_BEGINS = re.compile(r"\[\d+/\d+\] (\S+)$")
STEP_TOOK = re.compile(r"  (\S+) took ([0-9.]+) s$")
TARGET_INDEX = "target release: "


class Steps:
    """The check's steps as its output names them, with the time of each and
    the peak of the samples taken while it ran, in the order they ran. What
    runs after a step's time line (freeing, a commit) counts as that step's,
    and so does what runs before the time line of a step that has no line of
    its own before it (the inventory, the report)."""

    def __init__(self):
        self.peaks, self.seconds = {}, {}
        # The step whose line began it; the one whose time line came last,
        # with the highest sample since.
        self.current, self.finished, self.tail = None, None, 0

    def line(self, text):
        """Takes one line of the check's output; true when a step began."""
        begun, took = STEP_BEGINS.match(text), STEP_TOOK.match(text)
        if begun or text.startswith(TARGET_INDEX):
            self.close()
            self.current = begun.group(1) if begun else "target index"
            self.peaks[self.current] = 0
            return True
        if took:
            name = took.group(1)
            self.seconds[name] = float(took.group(2))
            if name != self.current:
                self.peaks[name] = self.tail
            self.current, self.finished, self.tail = None, name, 0
        return False

    def sample(self, resident):
        if self.current is None:
            self.tail = max(self.tail, resident)
        else:
            self.peaks[self.current] = max(self.peaks[self.current], resident)

    def close(self):
        if self.finished is not None:
            self.peaks[self.finished] = max(self.peaks[self.finished], self.tail)
        self.finished, self.tail = None, 0


def watched(proc, steps):
    """Reads the process's output to its end while its process tree's
    resident memory is sampled every half second and as each step begins
    (a step shorter than that gets its sample too); returns standard
    output, standard error and the highest sample."""
    selector, streams = selectors.DefaultSelector(), {}
    for stream in (proc.stdout, proc.stderr):
        selector.register(stream, selectors.EVENT_READ)
        streams[stream] = bytearray()
    peak, next_sample, partial = 0, time.monotonic(), b""

    def sample():
        nonlocal peak, next_sample
        resident = tree_resident(proc.pid)
        peak = max(peak, resident)
        steps.sample(resident)
        next_sample = time.monotonic() + SAMPLE_SECONDS

    while selector.get_map():
        for key, _ in selector.select(max(0.0, next_sample - time.monotonic())):
            data = os.read(key.fd, 1 << 16)
            if not data:
                selector.unregister(key.fileobj)
            streams[key.fileobj] += data
            if key.fileobj is proc.stdout:
                *lines, partial = (partial + data).split(b"\n")
                for line in lines:
                    if steps.line(line.decode(errors="replace")):
                        sample()
        if time.monotonic() >= next_sample:
            sample()
    steps.close()
    for stream in streams:
        stream.close()
    return (*(streams[stream].decode(errors="replace") for stream in (proc.stdout, proc.stderr)), peak)


def timed(command, **kwargs):
    """Seconds, the finished process, the programs it started (None when
    they cannot be counted), the load average before and after, the peak
    resident memory of its process tree and its steps (Steps)."""
    counter, before, steps = ProgramCount(), load(), Steps()
    counter.start()
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            **kwargs)
    out, err, sampled = watched(proc, steps)
    # The largest single process's own peak, as the kernel counted it: a
    # rise shorter than the sampling interval shows there.
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode, largest = os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024
    seconds = time.perf_counter() - start
    programs = counter.stop(proc.pid)
    return (seconds, subprocess.CompletedProcess(command, proc.returncode, out, err), programs, (before, load()),
            max(sampled, largest), steps)


def megabytes(size):
    return f"{size / 1e6:,.0f} MB"


def described(programs, loads, peak):
    counted = "programs not counted" if programs is None else (
        f"{sum(programs.values())} programs started: "
        + ", ".join(f"{name} {count}" for name, count in programs.most_common(5)))
    return f"peak resident {megabytes(peak)}; load {loads[0]} -> {loads[1]}; {counted}"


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


def check_command(target):
    return ["/usr/bin/python3", str(ROOT / "driver" / "check.py"), "--all", *(["--target", target] if target else [])]


def main():
    parser = argparse.ArgumentParser(description="The whole check --all against adequate --all.")
    parser.add_argument("--target", metavar="SOURCE", help="also judge the packages against this release")
    args = parser.parse_args()
    ensure_adequate()
    packages = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}\n"], capture_output=True,
                              text=True, check=True).stdout.split().count("ii")
    print(f"installed packages: {packages}")

    peer_seconds, peer, peer_programs, peer_load, peer_peak, _ = timed([ADEQUATE, "--all"])
    print(f"adequate --all:        {peer_seconds:8.1f} s  (exit {peer.returncode}, "
          f"{len(peer.stdout.splitlines())} findings)")
    print(f"  {described(peer_programs, peer_load, peer_peak)}")

    home = tempfile.mkdtemp(prefix="quend-bench-home-")
    try:
        env = dict(os.environ, HOME=home, PYTHONPATH=str(BUILD_PYTHON))
        check_seconds, check, check_programs, check_load, check_peak, steps = timed(check_command(args.target),
                                                                                     env=env)
        asked = elf_files_asked(os.path.join(home, ".quend", "Sulvane", "result.db")) if check.returncode in (0, 1) else 0
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if check.returncode not in (0, 1):
        print(check.stdout[-3000:], check.stderr[-3000:], sep="\n")
        sys.exit(f"the whole check failed (exit {check.returncode})")
    print(f"whole check --all{' --target' if args.target else ''}: {check_seconds:8.1f} s  (exit {check.returncode}, "
          f"{incompatible_count(check.stdout)} incompatible packages)")
    print(f"  {described(check_programs, check_load, check_peak)}")
    if check_programs is not None:
        print(f"  loader runs: {loader_runs(check_programs)} for {asked} ELF files recorded (aim: one per file at most)")
    print(f"    {'step':26} {'time':>8} {'peak resident':>14}")
    for name, peak in steps.peaks.items():
        seconds = f"{steps.seconds[name]:6.1f} s" if name in steps.seconds else ""
        # A step that began and ended between two samples has none.
        print(f"    {name:26} {seconds:>8} {megabytes(peak) if peak else '-':>14}")
    print(f"peak resident {megabytes(check_peak)} against {megabytes(peer_peak)} "
          f"(process trees, sampled every {SAMPLE_SECONDS} s, and their largest process; aim: 700 MB or less)")
    print(f"ratio {check_seconds / peer_seconds:.2f} (whole check / adequate; below 1 is faster)")


if __name__ == "__main__":
    main()
