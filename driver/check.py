"""Stand-in for the platform's driver: runs one whole check of this machine.

The real driver belongs to the platform; this one imports the modules the
way it does and runs a check in its order: configuration, inventory and
result database; every collector, writers before readers; every comparer
with the comparer base's arguments; the report from all comparers'
findings; on request the library-folder comparison. After an upgrade,
--repair runs the repair entries on the record of the last check instead.
(driver/prereq.py is the dependency checker's command line.)

The result database is built under a temporary name beside the previous
one and renamed into place only when the check finished, so a failed check
never leaves half-filled tables that read as "no findings".

Exit status: 0 no incompatible package, 1 incompatible packages found,
2 the check itself failed (bad arguments included).
"""
import argparse
import json
import os
import re
import sqlite3
import subprocess
import sys
import traceback

EXIT_CLEAN, EXIT_INCOMPATIBLE, EXIT_FAILED = 0, 1, 2

# Collectors in the order that keeps writers before readers: the desktop
# entries before ElfInfo (it reads the programs they start), every
# collector of package files before the table of unreadable files and the
# permission bits.
COLLECTORS = [
    ("harvest_packages", "DebInfo"),
    ("harvest_payload", "DesktopInfo"),
    ("harvest_payload", "ServiceInfo"),
    ("harvest_payload", "ShellInfo"),
    ("harvest_payload", "ConfInfo"),
    ("harvest_payload", "ElfInfo"),
    ("harvest_payload", "QtInfo"),
    ("harvest_payload", "DbusListInfo"),
    ("harvest_payload", "SystemdStrongDependInfo"),
    ("harvest_payload", "PythonImportInfo"),
    ("harvest_payload", "JavaJarInfo"),
    ("harvest_payload", "HighPermissionInfo"),
    ("harvest_payload", "PermissionInfo"),
    ("harvest_host", "SysInfo"),
    ("harvest_host", "DbusInfo"),
]

COMPARERS = [
    ("linkage_audit", "DiffLddCompare"),
    ("linkage_audit", "DiffPreupgradeCompare"),
    ("linkage_audit", "DlopenCompare"),
    ("linkage_audit", "SelfIncludeCompare"),
    ("linkage_audit", "SysLibInDeb"),
    ("linkage_audit", "DtSysLibInDeb"),
    ("linkage_audit", "DiffSymCompare"),
    ("linkage_audit", "QtInDebCompare"),
    ("payload_audit", "ConfFileCompare"),
    ("payload_audit", "ServiceFileCompare"),
    ("payload_audit", "PermissionCompare"),
    ("payload_audit", "DesktopCompare"),
    ("payload_audit", "MissingElfTarCompare"),
    ("payload_audit", "DbusUnderControl"),
    ("payload_audit", "PythonImportCompare"),
]

# Comparers that read a table only one collector writes run only where that
# collector is there.
NEEDS = {"PythonImportCompare": "PythonImportInfo"}

REPAIRS = [("settings_repair", "ThirdConf"), ("settings_repair", "FixJar")]


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parse_args(argv):
    parser = Parser(description="One pre-upgrade check of this machine.")
    chosen = parser.add_mutually_exclusive_group()
    chosen.add_argument("--packages", nargs="+", metavar="PACKAGE",
                        help="packages to check (default: deb_list of config.yaml)")
    chosen.add_argument("--all", action="store_true", help="check every installed package")
    parser.add_argument("--third-app", action="store_true",
                        help="also check other vendors' applications found through desktop entries")
    parser.add_argument("--full-scan", action="store_true",
                        help="record the full dependency symbol closure of every library")
    parser.add_argument("--target", metavar="SOURCE",
                        help="target release: a source name or a .list path; builds its private index "
                             "(password for sudo from QUEND_SUDO_PASSWORD when not root)")
    parser.add_argument("--symbol-db", metavar="FILE", help="SQLite symbol database with the table test1")
    parser.add_argument("--symbol-json", metavar="FILE",
                        help="JSON object: library path -> its provided symbols, one per line")
    chosen.add_argument("--repair", action="store_true",
                        help="after an upgrade: restore the configuration files and Java runtime that the last "
                             "check recorded (runs no check)")
    parser.add_argument("--lib-dirs", nargs=2, metavar=("OLD", "NEW"),
                        help="also compare the libraries of an old and a new library folder")
    parser.add_argument("--log-file", help="log file (default: check.log in the result folder)")
    args = parser.parse_args(argv)
    if args.repair and (args.third_app or args.full_scan or args.target or args.symbol_db or args.symbol_json
                        or args.lib_dirs):
        raise UsageError("--repair runs no check: it takes no check options")
    for option in ("symbol_db", "symbol_json"):
        path = getattr(args, option)
        if path and not os.path.isfile(path):
            raise UsageError(f"--{option.replace('_', '-')}: no such file: {path}")
    return args


class Console:
    """What a person reads: the steps, a progress bar on the steps that go
    over the packages, and the summary. On a terminal the bar is redrawn in
    place and coloured; in a pipe it is a plain line at every tenth of the
    packages, so a log of the run stays short."""

    WIDTH = 30

    def __init__(self, stream=sys.stdout):
        self.stream = stream
        self.tty = stream.isatty()
        self.shown = self.decile = 0
        self.bar_open = False

    def colour(self, text, code):
        return f"\033[{code}m{text}\033[0m" if self.tty else text

    def line(self, text=""):
        self.end_bar()
        print(text, file=self.stream, flush=True)

    def step(self, number, total, name):
        self.line(self.colour(f"[{number}/{total}] {name}", "1"))
        self.shown = self.decile = 0

    def progress(self, done, total, current):
        # A step may go over the packages more than once; the bar only
        # moves forward.
        if done <= self.shown or total <= 0:
            return
        self.shown = done
        if self.tty:
            filled = self.WIDTH * done // total
            bar = self.colour("#" * filled, "32") + "-" * (self.WIDTH - filled)
            print(f"\r\033[K  [{bar}] {done}/{total} {current[:50]}", end="", file=self.stream, flush=True)
            self.bar_open = True
        elif done * 10 // total > self.decile:
            self.decile = done * 10 // total
            self.line(f"  {done}/{total} {current}".rstrip())

    def end_bar(self):
        if self.bar_open:
            self.bar_open = False
            print(file=self.stream, flush=True)


class PackageProgress(dict):
    """The package data handed to the collectors. Every collector goes over
    the packages through items(), so each package it reaches moves the
    console's bar: packages done of all, and the current one."""

    def __init__(self, packages, console):
        super().__init__(packages)
        self.console = console

    def items(self):
        total = len(self)
        for done, item in enumerate(super().items()):
            self.console.progress(done + 1, total, item[0])
            yield item


def installed_package_names():
    """Every installed package under the name dpkg knows it by (NAME:ARCH for
    a package of a foreign or multi-arch architecture)."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${binary:Package}\\t${db:Status-Abbrev}\\n"],
                         capture_output=True, text=True, check=True).stdout
    return [name for name, status in (line.split("\t") for line in out.splitlines() if "\t" in line)
            if status.startswith("ii")]


def open_log(path):
    from Sulvane import logbook
    from Sulvane.toolbelt import result_path

    if path is None:
        os.makedirs(result_path, exist_ok=True)
        path = os.path.join(result_path, "check.log")
    return logbook.Log(path), path


def inventory(log, conf, args):
    from Sulvane.pkg_inventory import QuendDeb

    if args.all:
        packages = installed_package_names()
    else:
        packages = args.packages or list(conf.deb_list or [])
    QuendDeb.custom_list = packages
    return QuendDeb(log, args.third_app or bool(conf.third_app))


def find_class(module, name):
    """A class of a module of the system, or None where the module or the
    class is not there."""
    import importlib

    try:
        return getattr(importlib.import_module(f"Sulvane.{module}"), name, None)
    except ImportError:
        return None


def make_collector(cls, db, log, deb, args, console):
    package_data = (PackageProgress(deb.deb_dict, console), deb.deb_name)
    if cls.__name__ == "ElfInfo":
        # ElfInfo's own progress signal counts only the packages it analyses;
        # the package data above moves the bar for every collector alike.
        return cls(None, None, args.full_scan, db, log, *package_data)
    return cls(db, log, *package_data)


def collectors(args):
    chosen = [(m, n) for m, n in COLLECTORS if find_class(m, n)]
    if args.target:
        chosen.append(("harvest_packages", "NewOsDebDepend"))
    return chosen


class ComparerInputs:
    """The comparer base's outside data: the symbol database with the
    version each source package is checked at, and the JSON symbol list."""

    def __init__(self, args):
        from Sulvane.sqlstore import MorvikUpGradeDataBase

        self.symbol_db, self.name_version, self.deb_json = None, {}, {}
        if args.symbol_db:
            self.symbol_db = MorvikUpGradeDataBase(args.symbol_db)
            self.name_version = newest_versions(self.symbol_db, args.symbol_db)
        if args.symbol_json:
            try:
                with open(args.symbol_json, encoding="utf-8") as f:
                    self.deb_json = json.load(f)
            except (OSError, ValueError, RecursionError) as error:
                # Not UTF-8, not JSON or nested deeper than the parser goes.
                raise UsageError(f"--symbol-json: {args.symbol_json}: {error}")
            if not isinstance(self.deb_json, dict) or not all(isinstance(v, str) for v in self.deb_json.values()):
                raise UsageError("--symbol-json: the file must hold a JSON object of texts")

    def arguments(self):
        return self.symbol_db, self.name_version, self.deb_json, {}, {}


# The cells of test1 the symbol checks read as text, each with the condition
# that finds one they could not read. A missing source, file or version is
# never matched, and a base row without its symbol list is logged and passed
# over; a version row's symbol list must be there.
SYMBOL_DB_TEXT = [
    ("source", "typeof(source) NOT IN ('text', 'null')"),
    ("elf", "typeof(elf) NOT IN ('text', 'null')"),
    ("version", "typeof(version) NOT IN ('text', 'null')"),
    ("symbol", "typeof(symbol) != 'text' AND NOT (typeof(symbol) = 'null' AND coalesce(base = '1', 0))"),
]


def newest_versions(symbol_db, path):
    """Source package -> the newest version the symbol database describes:
    the database is made for the release the machine moves to. A database
    the symbol checks could not read ends the check here, before any
    collector ran, rather than after all of them."""
    import apt_pkg
    from functools import cmp_to_key

    try:
        for column, unreadable in SYMBOL_DB_TEXT:
            found = symbol_db.select_one(f"SELECT typeof({column}) FROM test1 WHERE {unreadable} LIMIT 1")
            if found:
                raise UsageError(f"--symbol-db: {path}: test1: column {column} holds {found[0]}, not text")
        rows = symbol_db.select_all("SELECT DISTINCT source, version FROM test1 WHERE version IS NOT NULL")
    except sqlite3.DatabaseError as error:
        raise UsageError(f"--symbol-db: {path}: {error}")
    apt_pkg.init()
    newest = {}
    for source, version in sorted(rows, key=cmp_to_key(lambda a, b: apt_pkg.version_compare(a[1], b[1]))):
        newest[source] = version
    return newest


# The symbol-database checks are entries of their own that compare_info
# does not call.
SYMBOL_DB_ENTRIES = {"DiffLddCompare": "compare_elf_ldd_with_sym_db",
                     "DiffSymCompare": "compare_sys_sym_with_sym_db"}


def run_comparers(db, log, deb, args, console, inputs):
    from Sulvane.groundwork import BaseCompare

    results, incompatible, unfixable, counts = {}, set(), set(), {}
    present = [(m, n) for m, n in COMPARERS if getattr(find_class(m, n), "compare_info", None)
               and (n not in NEEDS or find_class("harvest_payload", NEEDS[n]))]
    # The comparers read the mode from the base class itself.
    BaseCompare.compare_flag = bool(args.target)
    for number, (module, name) in enumerate(present, 1):
        cls = find_class(module, name)
        console.step(number, len(present), name)
        if name == "DiffSymCompare" and args.target:
            cls.target_source = args.target
        comparer = cls(db, log, deb.deb_dict, deb.deb_name, *inputs.arguments())
        before = len(cls.status)
        comparer.compare_info()
        if inputs.symbol_db is not None and name in SYMBOL_DB_ENTRIES:
            getattr(comparer, SYMBOL_DB_ENTRIES[name])()
        counts[name] = len(cls.status) - before
        results.setdefault(getattr(cls, "description", name), []).extend(cls.status[before:])
        incompatible |= set(comparer.return_deb_set)
        unfixable |= set(comparer.unfix_deb_set)
    return results, incompatible, unfixable, counts


def repair(args, console):
    """After the upgrade: the repair entries restore what the last check
    before it recorded. A new check would record the upgraded files and
    restore nothing, so none runs and the record is kept for another try."""
    from Sulvane.prefs_kit import QuendConf
    from Sulvane.sqlstore import MorvikUpGradeDataBase

    log, log_path = open_log(args.log_file)
    db_path = os.path.join(QuendConf(log).save_path, "result.db")
    if not os.path.isfile(db_path):
        raise UsageError(f"--repair: no recorded check at {db_path}; run a check before the upgrade")
    db = MorvikUpGradeDataBase(db_path)
    try:
        for number, (module, name) in enumerate(REPAIRS, 1):
            console.step(number, len(REPAIRS), name)
            find_class(module, name)(db, log).run()
    finally:
        db.close()
    log.info("repair finished")
    console.line(f"repaired from {db_path}; log: {log_path}")
    return EXIT_CLEAN


def compare_library_folders(db, log, old, new, console):
    from Sulvane.harvest_packages import LibInDirInfo

    console.line(f"library folders: {old} -> {new}")
    LibInDirInfo.old_path, LibInDirInfo.new_path = old, new
    LibInDirInfo(db, log).run()


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, OverflowError):
        return False
    except PermissionError:  # another user's process
        return True
    return True


def remove_stale_builds(db_path, log):
    """A killed check leaves its temporary database (and journal) behind;
    the next check removes those whose process is gone. Those of a live
    process are never touched: two checks may run at once."""
    folder, name = os.path.split(db_path)
    temporary = re.compile(re.escape(name) + r"\.building-([0-9]+)(-journal|-wal|-shm)?")
    for entry in os.listdir(folder):
        match = temporary.fullmatch(entry)
        if not match or process_alive(int(match.group(1))):
            continue
        path = os.path.join(folder, entry)
        try:
            os.unlink(path)
            log.info(f"removed the temporary database of a check that ended early: {path}")
        except FileNotFoundError:  # another check removed it first
            pass
        except OSError as error:
            log.error(f"cannot remove the temporary database {path}: {error}")


def create_private(path):
    """The result database holds the content of configuration files that
    may be readable by their owner only: it is the checking user's alone
    from its first byte (its journal takes its mode)."""
    from Sulvane.sqlstore import MorvikUpGradeDataBase

    mask = os.umask(0o077)
    try:
        return MorvikUpGradeDataBase.create(path)
    finally:
        os.umask(mask)


def check(args, console):
    from Sulvane.prefs_kit import QuendConf
    from Sulvane.report import BaseInfo

    log, log_path = open_log(args.log_file)
    inputs = ComparerInputs(args)
    log.info("check started")
    conf = QuendConf(log)
    deb = inventory(log, conf, args)
    console.line(f"packages checked: {len(deb.deb_list)}")

    os.makedirs(conf.save_path, exist_ok=True)
    db_path = os.path.join(conf.save_path, "result.db")
    remove_stale_builds(db_path, log)
    building = f"{db_path}.building-{os.getpid()}"
    db = create_private(building)
    try:
        conf.save_conf_2_db(db)
        steps = collectors(args)
        for number, (module, name) in enumerate(steps, 1):
            console.step(number, len(steps), name)
            cls = find_class(module, name)
            if name == "NewOsDebDepend":
                cls.target_source = args.target
            collector = make_collector(cls, db, log, deb, args, console)
            if name == "NewOsDebDepend":
                collector.password = os.environ.get("QUEND_SUDO_PASSWORD", "")
            collector.run()
        db.commit()
        results, incompatible, unfixable, counts = run_comparers(db, log, deb, args, console, inputs)
        if args.lib_dirs:
            compare_library_folders(db, log, *args.lib_dirs, console)
        db.commit()
    except BaseException:
        db.close()
        os.unlink(building)
        raise
    db.close()
    os.replace(building, db_path)

    report_dir = os.path.join(conf.save_path, "report")
    BaseInfo(results, report_dir).create_report()
    log.info("check finished")
    summary(console, deb, incompatible, unfixable, counts, db_path, os.path.join(report_dir, "report.html"), log_path)
    return EXIT_INCOMPATIBLE if incompatible else EXIT_CLEAN


def summary(console, deb, incompatible, unfixable, counts, db_path, report_path, log_path):
    console.line()
    console.line(console.colour("Summary", "1"))
    console.line(f"  packages checked:          {len(deb.deb_list)}")
    bad = console.colour(str(len(incompatible)), "31" if incompatible else "32")
    console.line(f"  incompatible packages:     {bad} {' '.join(sorted(incompatible))}".rstrip())
    console.line(f"  cannot be repaired:        {len(unfixable)} {' '.join(sorted(unfixable))}".rstrip())
    console.line("  findings per check:")
    for name, count in counts.items():
        console.line(f"    {name:24} {count}")
    console.line(f"  result database: {db_path}")
    console.line(f"  report:          {report_path}")
    console.line(f"  log:             {log_path}")


def main(argv=None):
    # Paths may hold bytes that are not UTF-8 (surrogate escapes): they are
    # printed as the bytes they are, whatever the locale.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="surrogateescape")
    console = Console()
    try:
        args = parse_args(argv)
    except UsageError as error:
        print(f"check: {error}", file=sys.stderr)
        return EXIT_FAILED
    try:
        return repair(args, console) if args.repair else check(args, console)
    except UsageError as error:
        print(f"check: {error}", file=sys.stderr)
        return EXIT_FAILED
    except Exception:
        traceback.print_exc()
        print("check failed: the previous result, if any, is kept", file=sys.stderr)
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
