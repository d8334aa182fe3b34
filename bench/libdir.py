"""LibInDirInfo on a real library folder against nm.

Compares /usr/lib/x86_64-linux-gnu with itself (every library judged, every
symbol analysed, both reports written) and runs `nm -D --defined-only` once
per library of the same listing; prints both times and their ratio. Then
repeats the comparison on the first quarter and half of the folder's files
(hard links in a scratch folder) to show how the time grows. Each
comparison runs in a fresh interpreter, so no answer is cached from an
earlier one.

    QUEND_BUILD=build /usr/bin/python3 bench/libdir.py
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_PYTHON = Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"
LIB_DIR = "/usr/lib/x86_64-linux-gnu"

COMPARE = textwrap.dedent("""
    import json, os, sys, time
    from Sulvane.sqlstore import MorvikUpGradeDataBase
    from Sulvane.harvest_packages import LibInDirInfo
    from Sulvane.toolbelt import result_path

    class Log:
        def info(self, text): pass
        def error(self, text): print(text, file=sys.stderr)
        def debug(self, text): pass

    os.makedirs(result_path, exist_ok=True)
    LibInDirInfo.old_path = LibInDirInfo.new_path = sys.argv[1]
    collector = LibInDirInfo(MorvikUpGradeDataBase.create(os.path.join(result_path, "r.db")), Log())
    start = time.perf_counter()
    collector.run()
    elapsed = time.perf_counter() - start
    print(json.dumps({"seconds": elapsed, "libraries": collector.get_dir_so_list(sys.argv[1])}))
""")


def compare(folder, home):
    env = dict(os.environ, HOME=home, PYTHONPATH=str(BUILD_PYTHON))
    proc = subprocess.run(["/usr/bin/python3", "-c", COMPARE, folder], env=env, capture_output=True, text=True,
                          check=True)
    return json.loads(proc.stdout.splitlines()[-1])


def nm_once_per_library(libraries):
    start = time.perf_counter()
    for library in libraries:
        subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True)
    return time.perf_counter() - start


def linked_subset(files, count, target):
    """The first `count` files of the folder, hard-linked under `target` with
    their relative paths, so the comparison reads the same bytes."""
    for path in files[:count]:
        dest = Path(target) / os.path.relpath(path, LIB_DIR)
        dest.parent.mkdir(parents=True, exist_ok=True)
        os.link(path, dest)


def main():
    files = subprocess.run(["find", LIB_DIR, "-type", "f"], capture_output=True, text=True).stdout.splitlines()
    with tempfile.TemporaryDirectory() as scratch:
        whole = compare(LIB_DIR, scratch)
        nm_time = nm_once_per_library(whole["libraries"])
        print(f"folder:                  {LIB_DIR} ({len(files)} files, {len(whole['libraries'])} libraries)")
        print(f"LibInDirInfo (old = new): {whole['seconds']:8.2f} s")
        print(f"nm -D once per library:   {nm_time:8.2f} s")
        print(f"ratio:                    {nm_time / whole['seconds']:8.1f}x faster, while reading both sides")
        print("growth:")
        for share in (4, 2):
            part = Path(scratch) / f"part{share}"
            try:
                linked_subset(files, len(files) // share, part)
            except OSError as error:
                print(f"  1/{share} of the folder: cannot hard-link here ({error})")
                continue
            result = compare(str(part), scratch)
            print(f"  1/{share} of the files: {len(result['libraries']):5d} libraries {result['seconds']:8.2f} s")
        print(f"  all files:     {len(whole['libraries']):5d} libraries {whole['seconds']:8.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
