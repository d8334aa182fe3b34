"""DiffSymCompare's installed-library check over the result database of the
installed packages that ship the most ELF files, against `nm -D` run once
per (executable, library) pair, as reading each executable's system
libraries anew would, in the same run.

Usage: QUEND_BUILD=build /usr/bin/python3 bench/symbol_compare.py [--packages N]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from elf_collection import QuietLog, installed_files, is_elf  # noqa: E402
from Sulvane.harvest_payload import ElfInfo  # noqa: E402
from Sulvane.linkage_audit import DiffSymCompare  # noqa: E402
from Sulvane.sqlstore import MorvikUpGradeDataBase  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", type=int, default=50)
    args = parser.parse_args()

    packages = installed_files()
    elf_files = {pkg: [f for f in files if is_elf(f)] for pkg, files in packages.items()}
    chosen = sorted(elf_files, key=lambda p: len(elf_files[p]), reverse=True)[:args.packages]
    deb_dict = {pkg: packages[pkg] for pkg in chosen}

    with tempfile.TemporaryDirectory() as tmp:
        db = MorvikUpGradeDataBase.create(os.path.join(tmp, "result.db"))
        ElfInfo(None, None, False, db, QuietLog(), deb_dict, {}).run()
        pairs = [(file, lib) for file, ldd_sys in db.select_all("SELECT file,ldd_sys FROM ELFINFO WHERE type='exe'")
                 for lib in ldd_sys.splitlines()]

        start = time.perf_counter()
        for _, lib in pairs:
            subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True)
        nm_seconds = time.perf_counter() - start

        comparer = DiffSymCompare(db, QuietLog(), deb_dict, {})
        DiffSymCompare.status.clear()
        start = time.perf_counter()
        comparer.compare_info()
        ours_seconds = time.perf_counter() - start
        findings = len(DiffSymCompare.status)
        db.close()

    print(f"packages: {len(chosen)}, (executable, library) pairs: {len(pairs)}, "
          f"distinct libraries: {len({lib for _, lib in pairs})}, findings: {findings}")
    print(f"nm -D once per pair:          {nm_seconds:.2f} s")
    print(f"DiffSymCompare installed mode: {ours_seconds:.2f} s")
    print(f"ratio DiffSymCompare / nm:     {ours_seconds / nm_seconds:.3f}x")


if __name__ == "__main__":
    main()
