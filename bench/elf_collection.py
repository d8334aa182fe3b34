"""The ELF collection and its ldd answers, in one run over the installed
packages that ship the most ELF files:

- the ldd command once per ELF file, in sequence (what the collection used
  to start per file),
- the native answers (no shell, no script: the loader run once in trace
  mode) in sequence, and on the worker pool,
- ElfInfo over the packages,

with the ratios, and every native answer compared with ldd's output for the
same file byte for byte, load addresses masked: the answers worked out from
the files print placeholder addresses. Address-space randomisation is
switched off for the run (setarch -R) all the same. The agreement line is
printed last.

Usage: QUEND_BUILD=build /usr/bin/python3 bench/elf_collection.py [--packages N]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"))

import quend_ldd_probe  # noqa: E402
from Sulvane.harvest_payload import ElfInfo  # noqa: E402
from Sulvane.sqlstore import MorvikUpGradeDataBase  # noqa: E402

INFO = Path("/var/lib/dpkg/info")


class QuietLog:
    def info(self, text):
        pass

    error = debug = info


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def installed_files():
    """Package -> its existing regular files, as the inventory lists them."""
    names = subprocess.run(["dpkg-query", "-W", "-f", "${binary:Package}\n"], capture_output=True, text=True,
                           check=True).stdout.split()
    packages = {}
    for name in names:
        listing = INFO / f"{name}.list"
        if not listing.exists():
            listing = INFO / f"{name.split(':')[0]}.list"
        if not listing.exists():
            continue
        files = [line for line in listing.read_text(errors="surrogateescape").splitlines()
                 if os.path.isfile(line) and not os.path.islink(line)]
        packages[name.split(":")[0]] = files
    return packages


def without_randomisation():
    """Runs this script again under setarch -R unless that is done already
    (the personality is inherited by every program it starts)."""
    if os.environ.get("QUEND_BENCH_NO_ASLR") or not shutil.which("setarch"):
        return
    env = dict(os.environ, QUEND_BENCH_NO_ASLR="1")
    if subprocess.run(["setarch", "-R", "true"], capture_output=True).returncode == 0:
        os.execvpe("setarch", ["setarch", "-R", sys.executable] + sys.argv, env)


LOAD_ADDRESS = re.compile(rb"\(0x[0-9a-f]+\)")


def masked(answer):
    out, err, status = answer
    return LOAD_ADDRESS.sub(b"(ADDR)", out), err, status


def timed(work):
    start = time.perf_counter()
    result = work()
    return result, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", type=int, default=50)
    args = parser.parse_args()
    without_randomisation()

    packages = installed_files()
    elf_files = {pkg: [f for f in files if is_elf(f)] for pkg, files in packages.items()}
    chosen = sorted(elf_files, key=lambda p: len(elf_files[p]), reverse=True)[:args.packages]
    deb_dict = {pkg: packages[pkg] for pkg in chosen}
    # The files ElfInfo hands to ldd: readable ELF files outside /usr/share.
    ldd_targets = [f for pkg in chosen for f in elf_files[pkg]
                   if not f.startswith("/usr/share") and os.access(f, os.R_OK)]
    for f in ldd_targets:  # the same warm page cache for every measurement
        Path(f).read_bytes()

    def ldd_command():
        answers = []
        for f in ldd_targets:
            done = subprocess.run(["ldd", f], cwd=os.path.dirname(f), capture_output=True)
            answers.append((done.stdout, done.stderr, done.returncode))
        return answers

    expected, ldd_seconds = timed(ldd_command)
    sequential, sequential_seconds = timed(
        lambda: [quend_ldd_probe.query(f, os.path.dirname(f)) for f in ldd_targets])
    pooled, pooled_seconds = timed(lambda: quend_ldd_probe.query_all(ldd_targets))

    with tempfile.TemporaryDirectory() as tmp:
        db = MorvikUpGradeDataBase.create(os.path.join(tmp, "result.db"))
        _, elf_seconds = timed(lambda: ElfInfo(None, None, False, db, QuietLog(), deb_dict, {}).run())
        counts = {t: db.select_one(f"SELECT count(*) FROM {t}")[0]
                  for t in ("ELFINFO", "EXEINFO", "SOINFO", "SYMINFO", "DLOPENINFO")}
        db.close()

    same = [masked(a) == masked(b) == masked(c) for a, b, c in zip(expected, sequential, pooled)]
    print(f"packages: {len(chosen)}, files: {sum(len(f) for f in deb_dict.values())}, "
          f"ELF files given to ldd: {len(ldd_targets)}, cores: {os.cpu_count()}")
    print("rows: " + ", ".join(f"{t} {n}" for t, n in counts.items()))
    print(f"ldd command once per ELF file:   {ldd_seconds:7.2f} s")
    print(f"native answers in sequence:      {sequential_seconds:7.2f} s  "
          f"({sequential_seconds / ldd_seconds:.3f}x of ldd)")
    print(f"native answers on the pool:      {pooled_seconds:7.2f} s  ({pooled_seconds / ldd_seconds:.3f}x of ldd)")
    print(f"ElfInfo collection:              {elf_seconds:7.2f} s  "
          f"({elf_seconds / ldd_seconds:.3f}x of ldd; aim: at most 0.25x on 8 cores)")
    for f, agrees in zip(ldd_targets, same):
        if not agrees:
            print(f"  differs: {f}")
    print(f"agreement with ldd (stdout with load addresses masked, stderr, status): "
          f"{sum(same)}/{len(ldd_targets)} files")

if __name__ == "__main__":
    main()
