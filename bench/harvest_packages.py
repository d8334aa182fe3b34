"""BaseDebInfo.parse_ldd_res and DebInfo on this machine's own files and packages.

1. Reads every ELF program in /usr/bin with parse_ldd_res (ldd plus the
   native NEEDED reading), then once more (answered by the ldd cache), and
   compares with running `ldd` and `objdump -p` once per file, as the
   reading would with the external tools.
2. Records every installed package with DebInfo (two `dpkg -l` runs for all
   of them) and compares with one `dpkg-query -W` per package.

    QUEND_BUILD=build /usr/bin/python3 bench/harvest_packages.py [--limit N]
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

from Sulvane.harvest_packages import BaseDebInfo, DebInfo  # noqa: E402
from Sulvane.sqlstore import MorvikUpGradeDataBase  # noqa: E402


def programs(limit):
    found = []
    for path in sorted(Path("/usr/bin").iterdir()):
        if path.is_symlink() or not path.is_file():
            continue
        with open(path, "rb") as f:
            if f.read(4) == b"\x7fELF":
                found.append(str(path))
    return found[:limit] if limit else found


def timed(work):
    start = time.perf_counter()
    result = work()
    return time.perf_counter() - start, result


def bench_ldd(files):
    collector = BaseDebInfo(None, None)
    first, results = timed(lambda: [collector.parse_ldd_res(f, "bench") for f in files])
    again, _ = timed(lambda: [collector.parse_ldd_res(f, "bench") for f in files])
    tools, _ = timed(lambda: [(subprocess.run(["ldd", f], capture_output=True, cwd=os.path.dirname(f)),
                               subprocess.run(["objdump", "-p", f], capture_output=True)) for f in files])
    resolved = sum(1 for r in results if r)
    print(f"parse_ldd_res, {len(files)} programs ({resolved} with libraries): first {first:.2f}s, "
          f"cached {again * 1000:.1f}ms; ldd + objdump per file {tools:.2f}s; ratio {tools / first:.2f}x")


def bench_debinfo(limit):
    names = subprocess.run(["dpkg-query", "-W", "-f=${Package}\n"], capture_output=True, text=True).stdout.split()
    names = names[:limit] if limit else names
    deb_dict = {name: [] for name in names}
    with tempfile.TemporaryDirectory() as tmp:
        db = MorvikUpGradeDataBase.create(f"{tmp}/bench.db")
        ours, _ = timed(lambda: DebInfo(db, None, deb_dict, {}).run())
        rows = len(db.select_all("SELECT deb_name FROM DEBINFO"))
        db.close()
    tools, _ = timed(lambda: [subprocess.run(["dpkg-query", "-W", "-f=${Version} ${Architecture}", n],
                                             capture_output=True) for n in names])
    print(f"DebInfo, {rows} packages: {ours:.2f}s; dpkg-query per package {tools:.2f}s; "
          f"ratio {tools / ours:.1f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, default=0)
    limit = parser.parse_args().limit
    bench_ldd(programs(limit))
    bench_debinfo(limit)


if __name__ == "__main__":
    main()
