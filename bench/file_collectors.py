"""The eight file collectors of harvest_payload over this machine's installed
packages, against the shell pipelines their work would otherwise start per
file (md5sum for each configuration file, find | grep for each icon search,
strings | grep | sort -V | uniq for each D-Bus name search), in one run.

The collectors still run md5sum per configuration file; the icon search and
the D-Bus name search are done in-process. Both pipelines are run on exactly
the inputs the collectors met, and their answers are checked against the
collectors'.

Usage: QUEND_BUILD=build /usr/bin/python3 bench/file_collectors.py [--packages N]
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"))
sys.path.insert(0, str(ROOT / "bench"))

warnings.simplefilter("ignore", DeprecationWarning)
from Sulvane import harvest_payload as hp  # noqa: E402
from Sulvane.sqlstore import MorvikUpGradeDataBase  # noqa: E402

from elf_collection import QuietLog, installed_files, is_elf  # noqa: E402

DBUS_PIPELINE = 'strings {} | grep -E "^(org|com)\\.([a-zA-Z]+\\.)+[a-zA-Z]+$" | sort -V | uniq'
ICON_PIPELINE = "find /usr/share/icons -type f | grep {}"
INSERT_EXE = ("INSERT INTO ELFINFO (debname,file,require,provide,ldd,ldd_sys,ldd_sys_provide,ldd_sys_full_provide,"
              "self_include,type,notfound) VALUES (?,?,'','','','','','','','exe','')")


class Timed:
    """Records the arguments and the time of one native method."""

    def __init__(self):
        self.calls = []
        self.seconds = 0.0

    def wrap(self, method):
        def timed(collector, value):
            start = time.perf_counter()
            answer = method(collector, value)
            self.seconds += time.perf_counter() - start
            self.calls.append((value, answer))
            return answer
        return timed


def shell_seconds(lines):
    """Runs each shell line; returns the total time and the outputs."""
    outputs = []
    start = time.perf_counter()
    for line in lines:
        outputs.append(subprocess.run(line, shell=True, capture_output=True, text=True))
    return time.perf_counter() - start, outputs


def ratio(slow, fast):
    return f"ratio {slow / fast:.1f}x" if fast > 0 else "no ratio (nothing searched)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", type=int, default=0, help="only the first N packages (0: all)")
    args = parser.parse_args()

    packages = installed_files()
    if args.packages:
        packages = dict(list(packages.items())[:args.packages])
    icons, names = Timed(), Timed()

    class DesktopInfo(hp.DesktopInfo):
        try_find_icon = icons.wrap(hp.DesktopInfo.try_find_icon)

    class DbusListInfo(hp.DbusListInfo):
        get_file_dbus_list = names.wrap(hp.DbusListInfo.get_file_dbus_list)

    order = [hp.ServiceInfo, hp.ShellInfo, DesktopInfo, hp.ConfInfo, hp.HighPermissionInfo, hp.PermissionInfo,
             DbusListInfo, hp.SystemdStrongDependInfo]
    timings = {}
    with tempfile.TemporaryDirectory() as tmp:
        db = MorvikUpGradeDataBase.create(os.path.join(tmp, "result.db"))
        # PermissionInfo reads the programs ElfInfo would have recorded.
        db.create_table(hp.ElfInfo.table)
        for pkg, files in packages.items():
            for f in files:
                if is_elf(f) and not f.startswith("/usr/share") and ".so" not in os.path.basename(f):
                    db.insert(INSERT_EXE, (pkg, f))
        for cls in order:
            start = time.perf_counter()
            cls(db, QuietLog(), packages, {}).run()
            timings[cls.__name__] = time.perf_counter() - start
        conf_files = [f for (f,) in db.select_all("SELECT file FROM CONFINFO")]
        rows = {t: db.select_all(f"SELECT count(*) FROM {t}")[0][0] for t in (
            "CONFINFO", "SERVICEINFO", "SHELLINFO", "DESKTOPINFO", "HPERMISSIONINFO", "XRW_B", "DBUSLISTINFO",
            "SYSTEMDSTRONGDEPENDINFO")}

    md5_seconds, _ = shell_seconds(f"md5sum {shlex.quote(f)}" for f in conf_files)
    icon_seconds, icon_runs = shell_seconds(ICON_PIPELINE.format(shlex.quote(n) if n else "") for n, _ in icons.calls)
    dbus_seconds, dbus_runs = shell_seconds(DBUS_PIPELINE.format(shlex.quote(f)) for f, _ in names.calls)
    for (name, answer), run in zip(icons.calls, icon_runs):
        assert answer == (run.stdout.splitlines() if run.returncode == 0 else None), name
    for (path, answer), run in zip(names.calls, dbus_runs):
        assert answer == ([line.strip() for line in run.stdout.splitlines()] or None), path

    collectors = sum(timings.values())
    pipelines = md5_seconds + icon_seconds + dbus_seconds
    print(f"packages: {len(packages)}, files: {sum(len(f) for f in packages.values())}")
    print("rows: " + ", ".join(f"{t} {n}" for t, n in rows.items()))
    print("collectors: " + ", ".join(f"{name} {s:.2f}s" for name, s in timings.items()))
    print(f"icon search: {len(icons.calls)} names, in-process {icons.seconds:.3f}s, "
          f"find | grep {icon_seconds:.3f}s, {ratio(icon_seconds, icons.seconds)}")
    print(f"D-Bus names: {len(names.calls)} files, in-process {names.seconds:.3f}s, "
          f"strings | grep | sort -V | uniq {dbus_seconds:.3f}s, {ratio(dbus_seconds, names.seconds)}")
    print(f"md5sum per configuration file: {len(conf_files)} files, {md5_seconds:.3f}s (run by both)")
    print(f"eight collectors {collectors:.2f}s; the pipelines alone {pipelines:.2f}s; "
          f"{ratio(pipelines, collectors)}")


if __name__ == "__main__":
    main()
