"""ELF helpers of the stand-in bases against nm and objdump.

Reads every shared library under /usr/lib/x86_64-linux-gnu with
get_nm_provide_res, get_nm_require_res and get_objdump_res, then runs
`nm -D --defined-only`, `nm -D --undefined-only` and `objdump -p` once per
file, and prints both times, their ratio and how many libraries agree
(symbol names and versions, `@@` read as `@`; NEEDED names in order).

    QUEND_BUILD=build /usr/bin/python3 bench/elf_helpers.py [--limit N]
"""
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"))

from Sulvane.groundwork import BaseCollect  # noqa: E402

LIB_DIR = Path("/usr/lib/x86_64-linux-gnu")


def shared_libraries(limit):
    libs = []
    for path in sorted(LIB_DIR.rglob("*.so*")):
        if path.is_symlink() or not path.is_file():
            continue
        with open(path, "rb") as f:
            # Some .so files are linker scripts; warming the page cache here
            # gives both sides the same start.
            if f.read(4) != b"\x7fELF":
                continue
            while f.read(1 << 20):
                pass
        libs.append(str(path))
    return libs[:limit] if limit else libs


def ours(libs):
    base = BaseCollect(None, None)
    return {lib: (base.get_nm_provide_res(lib), base.get_nm_require_res(lib), base.get_objdump_res(lib))
            for lib in libs}


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, errors="backslashreplace").stdout


def tools(libs):
    return {lib: (run(["nm", "-D", "--defined-only", lib]), run(["nm", "-D", "--undefined-only", lib]),
                  run(["objdump", "-p", lib])) for lib in libs}


def lines(text):
    return set(text.split("\n")) - {""}


def nm_set(text):
    return {line.split()[-1].replace("@@", "@") for line in text.splitlines() if line.strip()}


def needed(objdump_text):
    return [line.split()[1] for line in objdump_text.splitlines() if line.split()[:1] == ["NEEDED"]]


def timed(work, libs):
    start = time.perf_counter()
    result = work(libs)
    return result, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--limit", type=int, default=0, help="only the first N libraries")
    args = parser.parse_args()

    libs = shared_libraries(args.limit)
    mine, mine_time = timed(ours, libs)
    # The answers stay cached for the process: a second pass reads no file.
    _, cached_time = timed(ours, libs)
    theirs, tool_time = timed(tools, libs)

    disagree = []
    for lib in libs:
        provide, require, need = mine[lib]
        defined, undefined, objdump = theirs[lib]
        checks = {
            "defined": (lines(provide), nm_set(defined)),
            "undefined": (lines(require), nm_set(undefined)),
            "needed": (need, needed(objdump)),
        }
        for what, (got, expected) in checks.items():
            if got != expected:
                disagree.append((lib, what))

    symbols = sum(len(text.splitlines()) for provide, require, _ in mine.values() for text in (provide, require))
    print(f"libraries:            {len(libs)} ({symbols} symbol lines)")
    print(f"native helpers:       {mine_time:8.2f} s")
    print(f"  asked again:        {cached_time:8.2f} s (unchanged files are not read again)")
    print(f"nm -D x2 + objdump -p:{tool_time:8.2f} s")
    print(f"ratio:                {tool_time / mine_time:8.1f}x faster")
    print(f"agreement:            {len(libs) - len({lib for lib, _ in disagree})}/{len(libs)} libraries "
          f"(defined, undefined symbols and NEEDED all equal)")
    for lib, what in disagree[:20]:
        print(f"  differs: {lib} ({what})")
    return 1 if disagree else 0


if __name__ == "__main__":
    sys.exit(main())
