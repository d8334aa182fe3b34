"""ElfInfo over the installed packages that ship the most ELF files, against
running ldd once on each of their ELF files (the one external step the
collection cannot avoid), in the same run.

Usage: QUEND_BUILD=build /usr/bin/python3 bench/elf_collection.py [--packages N]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"))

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", type=int, default=50)
    args = parser.parse_args()

    packages = installed_files()
    elf_files = {pkg: [f for f in files if is_elf(f)] for pkg, files in packages.items()}
    chosen = sorted(elf_files, key=lambda p: len(elf_files[p]), reverse=True)[:args.packages]
    deb_dict = {pkg: packages[pkg] for pkg in chosen}
    # The files ElfInfo hands to ldd: readable ELF files outside /usr/share.
    ldd_targets = [f for pkg in chosen for f in elf_files[pkg]
                   if not f.startswith("/usr/share") and os.access(f, os.R_OK)]
    for f in ldd_targets:  # the same warm page cache for both measurements
        Path(f).read_bytes()

    start = time.perf_counter()
    for f in ldd_targets:
        subprocess.run(["ldd", f], cwd=os.path.dirname(f), capture_output=True)
    ldd_seconds = time.perf_counter() - start

    with tempfile.TemporaryDirectory() as tmp:
        db = MorvikUpGradeDataBase.create(os.path.join(tmp, "result.db"))
        start = time.perf_counter()
        ElfInfo(None, None, False, db, QuietLog(), deb_dict, {}).run()
        elf_seconds = time.perf_counter() - start
        counts = {t: db.select_one(f"SELECT count(*) FROM {t}")[0]
                  for t in ("ELFINFO", "EXEINFO", "SOINFO", "SYMINFO", "DLOPENINFO")}
        db.close()

    print(f"packages: {len(chosen)}, files: {sum(len(f) for f in deb_dict.values())}, "
          f"ELF files given to ldd: {len(ldd_targets)}")
    print("rows: " + ", ".join(f"{t} {n}" for t, n in counts.items()))
    print(f"ldd once per ELF file: {ldd_seconds:.2f} s")
    print(f"ElfInfo collection:    {elf_seconds:.2f} s")
    print(f"ratio ElfInfo / ldd:   {elf_seconds / ldd_seconds:.2f}x (aim: at most 1.5x)")


if __name__ == "__main__":
    main()
