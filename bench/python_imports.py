"""PythonImportInfo's import scan over every Python file of this machine's
installed packages, on its worker pool, against a single-threaded run of the
same scan (the same per-file work called file after file) in the same
process. The memo of Python-file answers is emptied before each run, so both
pay for one gio per file.

Usage: QUEND_BUILD=build /usr/bin/python3 bench/python_imports.py [--limit N] [--cores N]

--limit takes the first N Python files only; --cores pins the run (and the
commands it starts) to N processors and sizes the pool for N processors.
"""
import argparse
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"))

from Sulvane import harvest_payload  # noqa: E402
from Sulvane.harvest_payload import PythonImportInfo  # noqa: E402
from elf_collection import installed_files  # noqa: E402


def looks_like_python(path):
    """A .py file, or a script whose first line names a Python interpreter."""
    if path.endswith(".py"):
        return True
    try:
        with open(path, "rb") as f:
            first = f.readline(200)
    except OSError:
        return False
    return first.startswith(b"#!") and b"python" in first


def python_files():
    """Package -> its regular files that are Python sources."""
    packages = {package: [f for f in files if looks_like_python(f)] for package, files in installed_files().items()}
    return {package: files for package, files in packages.items() if files}


def limited(packages, limit):
    chosen, left = {}, limit
    for package, files in packages.items():
        if left <= 0:
            break
        chosen[package] = files[:left]
        left -= len(chosen[package])
    return chosen


def single_threaded(collector):
    """The scan's merge, with every file handled on this thread in turn."""
    results, syntax_errors = {}, 0
    for deb, files in collector.deb_dict.items():
        for file in files:
            answer = collector.process_py_file_import(deb, file)
            if answer is None:
                continue
            if isinstance(answer, tuple) and answer[0] == "SYNTAX_ERROR":
                syntax_errors += 1
                continue
            results.setdefault(deb, {})[file] = answer
    return results, syntax_errors


class CountingDatabase:
    """Stands in for the result database: the scan only batches its
    syntax-error rows there."""

    def __init__(self):
        self.syntax_errors = 0

    def insert_batch(self, sql, rows):
        self.syntax_errors += len(rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, default=0, help="scan only the first N Python files")
    parser.add_argument("--cores", type=int, default=0, help="run on N processors")
    args = parser.parse_args()

    if args.cores:
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:args.cores]))
        os.cpu_count = lambda: args.cores
    packages = python_files()
    if args.limit:
        packages = limited(packages, args.limit)
    count = sum(len(files) for files in packages.values())
    for files in packages.values():  # the same warm page cache for both runs
        for f in files:
            Path(f).read_bytes()

    database = CountingDatabase()
    collector = PythonImportInfo(database, None, packages, {})
    memo = harvest_payload._find_python_file_cached

    memo.cache_clear()
    start = time.perf_counter()
    pooled = collector.process_deb_import()
    pool_seconds = time.perf_counter() - start

    memo.cache_clear()
    start = time.perf_counter()
    single, syntax_errors = single_threaded(collector)
    single_seconds = time.perf_counter() - start

    same = pooled == single and syntax_errors == database.syntax_errors
    workers = min((os.cpu_count() or 1) * 4, 32)
    print(f"Python files scanned:            {count} in {len(packages)} packages "
          f"({sum(len(f) for f in single.values())} parsed, {syntax_errors} with syntax errors)")
    print(f"processors: {os.cpu_count()} (pinned to {len(os.sched_getaffinity(0))}), pool workers: {workers}")
    print(f"import scan on the pool:         {pool_seconds:8.2f} s")
    print(f"import scan single-threaded:     {single_seconds:8.2f} s")
    print(f"ratio (single-threaded / pool):  {single_seconds / pool_seconds:8.2f}x")
    print(f"same answers in both runs:       {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
