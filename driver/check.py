"""Stand-in for the platform's driver: runs one whole check of this machine.

The real driver belongs to the platform; this one imports the modules the
way it does and runs a check in its order: configuration, inventory and
result database; every collector, writers before readers; every comparer
with the comparer base's arguments; the report from all comparers'
findings; on request the library-folder comparison. After an upgrade,
--repair runs the repair entries on the record of the last check instead.
(driver/prereq.py is the dependency checker's command line.)

The steps are one table, STEPS: each names a collector or a comparer, what
it is built with where that is not its base's arguments, which packages it
passes over and when it runs; the driver walks it in order. The packages
are named and told apart by driver/packages.py; what the check is handed
beyond them (the symbol database and list) is read and checked by
driver/inputs.py. What a person reads while it runs is driver/console.py;
the verdict, its exit status and the summary are driver/verdict.py.

The result database is built under a temporary name beside the previous
one and renamed into place only when the check finished, so a failed check
never leaves half-filled tables that read as "no findings". One check at a
time writes in a place: a second one that would write where the first
writes waits for it (driver/home_lock.py).

Exit status: 0 nothing found, 1 incompatible packages, packages that cannot
be repaired, packages with other findings, release packages that could
not be fetched or unpacked or packages whose Python imports could not be
resolved (not judged), 2 the check itself failed (bad arguments, a target
release whose index cannot be updated, a folder it must write in that it
cannot lock, memory that ran out and a wait for another check that was
interrupted included).
"""
import argparse
import os
import re
import sys
import time
import traceback
from dataclasses import dataclass
from typing import Callable, Optional, Tuple

from console import Console, PackageProgress
from home_lock import Holds, process_alive
from inputs import SymbolInputs, UsageError, require_files
from packages import distribution_packages, dpkg_names, installed_package_names
from password import take_password
from python_release import against_target, old_python_packages, own_python_packages, removed_by_upgrade
from verdict import EXIT_CLEAN, EXIT_FAILED, Verdict, summary

COLLECT, COMPARE = "collector", "comparer"


@dataclass(frozen=True)
class Step:
    """One step of a whole check: a collector or a comparer of a module of
    the system, and what it needs beyond its base's arguments. Every
    callable takes the running check (WholeCheck) first."""

    kind: str
    module: str
    name: str
    # The arguments the class is built with, given the step; None: its
    # base's (collector_inputs, comparer_inputs).
    inputs: Optional[Callable] = None
    # The checked packages the step is not handed.
    passed_over: Callable = lambda check: ()
    entry: str = "run"
    # What the driver does with a collector after its entry.
    after: Optional[Callable] = None
    # Whether the step runs at all.
    when: Callable = lambda check: True
    # Attributes set on the class before it is built, and on the object before it runs.
    class_attrs: Callable = lambda check: {}
    attrs: Callable = lambda check: {}
    # A comparer's entry for the symbol database: compare_info does not call it.
    symbol_db_entry: Optional[str] = None
    # (module, class) of the collector that alone writes a table the comparer reads.
    needs: Optional[Tuple[str, str]] = None

    def cls(self):
        return find_class(self.module, self.name)

    def present(self, check):
        """The step runs: it is asked for and its class is there (for a
        comparer, with its entry and the collector it needs)."""
        cls = self.cls()
        if cls is None or not self.when(check):
            return False
        if self.kind == COMPARE:
            return bool(getattr(cls, "compare_info", None)) and (self.needs is None or find_class(*self.needs))
        return True


def distribution_own(check):
    """The packaged-library checks are about applications from outside the
    distribution that put libraries or linker configuration into its
    folders: the distribution's own library packages belong there."""
    return check.distribution


def upgraded_with_release(check):
    """With a target release, the steps that judge the packages against it
    take those that stay as they are: a package the release replaces leaves
    none of its files behind."""
    return check.upgraded.keys()


def staying_with_release(check):
    """The Python imports are judged for the packages that stay after the
    upgrade, neither replaced nor removed by it, and run on the release's
    Python: the default Python's own packages stay with their interpreter,
    and so do the packages that bring their own."""
    return (check.upgraded.keys() | check.removed | check.own_python
            | (old_python_packages(check) if check.args.target else set()))


def update_target_index(check, collector):
    """The private index of the target release, before anything is
    collected: without it no target-release step can run, so a failed
    update ends the check. Then the packages the release replaces are known
    (name -> the release's package that takes its place), those it
    removes, and those of the others that bring their own Python."""
    check.console.line(f"target release: {check.args.target}")
    collector.create_table()
    check.release = collector
    if not collector.apt_init():
        raise UsageError(f"--target {check.args.target}: the package index of the target release could not be "
                         "updated (the reason above)")
    check.upgraded = {name: successor
                      for name, successor in collector.new_os_deb_successors(list(check.deb.deb_dict)).items()
                      if successor}
    check.removed = removed_by_upgrade(check, collector)
    check.own_python = own_python_packages(check) - check.upgraded.keys() - check.removed


# A whole check, in its order: every collector, writers before readers (the
# desktop entries before ElfInfo, which reads the programs they start; every
# collector of package files before the table of unreadable files and the
# permission bits), then every comparer.
STEPS = [
    Step(COLLECT, "harvest_packages", "DebInfo"),
    Step(COLLECT, "harvest_payload", "DesktopInfo"),
    Step(COLLECT, "harvest_payload", "ServiceInfo"),
    Step(COLLECT, "harvest_payload", "ShellInfo"),
    Step(COLLECT, "harvest_payload", "ConfInfo"),
    # ElfInfo's own progress signal counts only the packages it analyses;
    # the package data moves the bar for every collector alike.
    Step(COLLECT, "harvest_payload", "ElfInfo",
         inputs=lambda check, step: (None, None, check.args.full_scan, *check.collector_inputs(step))),
    Step(COLLECT, "harvest_payload", "QtInfo"),
    Step(COLLECT, "harvest_payload", "DbusListInfo"),
    Step(COLLECT, "harvest_payload", "SystemdStrongDependInfo"),
    Step(COLLECT, "harvest_payload", "PythonImportInfo", passed_over=staying_with_release, after=against_target),
    Step(COLLECT, "harvest_payload", "JavaJarInfo"),
    Step(COLLECT, "harvest_payload", "HighPermissionInfo"),
    Step(COLLECT, "harvest_payload", "PermissionInfo"),
    Step(COLLECT, "harvest_host", "SysInfo"),
    Step(COLLECT, "harvest_host", "DbusInfo"),
    Step(COLLECT, "harvest_packages", "NewOsDebDepend", when=lambda check: bool(check.args.target),
         class_attrs=lambda check: {"target_source": check.args.target},
         attrs=lambda check: {"password": check.args.password},
         passed_over=upgraded_with_release, entry="get_deb_elf_depend"),

    Step(COMPARE, "linkage_audit", "DiffLddCompare", symbol_db_entry="compare_elf_ldd_with_sym_db"),
    Step(COMPARE, "linkage_audit", "DiffPreupgradeCompare"),
    Step(COMPARE, "linkage_audit", "DlopenCompare"),
    Step(COMPARE, "linkage_audit", "SelfIncludeCompare"),
    Step(COMPARE, "linkage_audit", "SysLibInDeb", passed_over=distribution_own),
    Step(COMPARE, "linkage_audit", "DtSysLibInDeb", passed_over=distribution_own),
    Step(COMPARE, "linkage_audit", "DiffSymCompare", symbol_db_entry="compare_sys_sym_with_sym_db",
         class_attrs=lambda check: {"target_source": check.args.target} if check.args.target else {},
         passed_over=upgraded_with_release),
    Step(COMPARE, "linkage_audit", "QtInDebCompare"),
    Step(COMPARE, "payload_audit", "ConfFileCompare"),
    Step(COMPARE, "payload_audit", "ServiceFileCompare"),
    Step(COMPARE, "payload_audit", "PermissionCompare"),
    Step(COMPARE, "payload_audit", "DesktopCompare"),
    Step(COMPARE, "payload_audit", "MissingElfTarCompare"),
    Step(COMPARE, "payload_audit", "DbusUnderControl"),
    Step(COMPARE, "payload_audit", "PythonImportCompare", needs=("harvest_payload", "PythonImportInfo"),
         inputs=lambda check, step: (*check.comparer_inputs(step)[:-2], *check.python_tables),
         passed_over=staying_with_release),
]

REPAIRS = [("settings_repair", "ThirdConf"), ("settings_repair", "FixJar")]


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
    require_files(args)
    return args


def open_log(path):
    from Sulvane import logbook
    from Sulvane.toolbelt import result_path

    if path is None:
        os.makedirs(result_path, exist_ok=True)
        path = os.path.join(result_path, "check.log")
    try:
        return logbook.Log(path), path
    except OSError as error:
        # The log is never written through a link: it would grow whatever
        # file the link names.
        reason = "a symbolic link stands there" if os.path.islink(path) else error.strerror
        raise UsageError(f"cannot write the log {path}: {reason}")


def read_configuration(log):
    """config.yaml's settings; a file refused as a whole (its aliases expand
    beyond reason) ends the check with the reason."""
    from Sulvane.prefs_kit import QuendConf

    try:
        return QuendConf(log)
    except ValueError as error:
        raise UsageError(str(error))


def configuration_file():
    """The config.yaml a check reads (the home's, else the installation's),
    or None where neither is there: reading the settings then writes the
    default one into the home."""
    from Sulvane.prefs_kit import QuendConf
    from Sulvane.toolbelt import opt_path, result_path

    for folder in (result_path, opt_path):
        path = QuendConf.conf_file.format(folder)
        if os.path.exists(path):
            return path
    return None


class Configuration:
    """config.yaml's settings, read before the check holds what it writes
    (they say where its result goes) and so before its log is open: the
    lines the reading logs are kept for the log, and so is what ended the
    reading."""

    def __init__(self):
        self.lines, self.settings, self.failure = [], None, None
        try:
            self.settings = read_configuration(self)
        except Exception as error:
            self.failure = error

    def info(self, text):
        self.lines.append(("info", text))

    def debug(self, text):
        self.lines.append(("debug", text))

    def error(self, text):
        self.lines.append(("error", text))

    def logged(self, log):
        """The settings, once the lines of their reading are in `log`; what
        ended the reading ends the check there."""
        for level, text in self.lines:
            getattr(log, level)(text)
        if self.failure is not None:
            raise self.failure
        self.settings.log = log
        return self.settings


def places_written(args, configuration):
    """The folders the check writes in: the result folder of its settings
    (a repair writes none: it reads the result database a check renamed
    into place whole), and the home's result folder where it writes there:
    its default log, the target release's index and packages, the
    library-folder reports, or (no `configuration` yet) the default
    config.yaml."""
    from Sulvane.toolbelt import result_path

    places = set()
    if configuration is None or args.log_file is None or args.target or args.lib_dirs:
        places.add(result_path)
    if configuration is not None and configuration.settings is not None and not args.repair:
        places.add(configuration.settings.save_path)
    return places


def hold_what_it_writes(args, holds):
    """Holds every folder the check will write in before it writes there,
    and returns its settings. They are read first where a config.yaml is
    there (reading writes nothing); where none is, the home is held first,
    as the reading writes the default into it, and the result folder it
    names is then held beside it where no other check holds it, else
    everything is let go and taken again in order."""
    while True:
        if configuration_file() is not None:
            configuration = Configuration()
            holds.take(places_written(args, configuration))
            return configuration
        holds.take(places_written(args, None))
        configuration = Configuration()
        if configuration.failure is not None or holds.take_more(places_written(args, configuration)):
            return configuration
        holds.release()


def shortened(name, length=200):
    """A configured name as the log and the summary show it: a list in
    deb_list is no package name, and may be long."""
    return name if len(name) <= length else f"{name[:length]}... ({len(name)} characters)"


def inventory(log, conf, args):
    """The inventory of the packages to check, and the names given that are
    not installed packages (they are not checked)."""
    from Sulvane.pkg_inventory import QuendDeb

    missing = []
    if args.all:
        packages = installed_package_names()
    else:
        packages, missing = dpkg_names(args.packages or [str(name) for name in conf.deb_list or []])
        missing = [shortened(name) for name in missing]
    for name in missing:
        log.info(f"not an installed package: {name}")
    QuendDeb.custom_list = packages
    return QuendDeb(log, args.third_app or bool(conf.third_app)), missing


def find_class(module, name):
    """A class of a module of the system, or None where the module or the
    class is not there."""
    import importlib

    try:
        return getattr(importlib.import_module(f"Sulvane.{module}"), name, None)
    except ImportError:
        return None


class WholeCheck:
    """What the steps of one check are built from, and which packages they
    pass over: the distribution's own (`distribution`) and, once the target
    release's index is there, those it replaces (`upgraded`), those it
    removes (`removed`) and those of the others that bring their own Python
    (`own_python`)."""

    def __init__(self, args, log, db, deb, console, symbols):
        self.args, self.log, self.db, self.deb, self.console, self.symbols = args, log, db, deb, console, symbols
        self.distribution = distribution_packages(deb.deb_dict)
        self.upgraded, self.removed, self.own_python = {}, set(), set()
        # The target release's collector, and the tables of its Python.
        self.release, self.python_tables = None, ({}, {})
        # What the comparers could not judge: release package -> why.
        self.comparers_not_judged = {}
        # The checked packages whose Python imports could not be resolved
        # (the attribute scan did not run): package -> why.
        self.imports_not_judged = {}

    def not_judged(self):
        """The release's packages that could not be fetched or unpacked, for
        the Python checks (recorded on the release's collector) or the
        comparers."""
        return {**(getattr(self.release, "not_judged", None) or {}), **self.comparers_not_judged}

    def package_data(self, step):
        """(package -> files, package -> display name) for the step."""
        skip = step.passed_over(self)
        return ({name: files for name, files in self.deb.deb_dict.items() if name not in skip},
                {name: shown for name, shown in self.deb.deb_name.items() if name not in skip})

    def collector_inputs(self, step):
        files, names = self.package_data(step)
        return self.db, self.log, PackageProgress(files, self.console), names

    def comparer_inputs(self, step):
        return (self.db, self.log, *self.package_data(step), *self.symbols.arguments())

    def steps(self, kind):
        return [step for step in STEPS if step.kind == kind and step.present(self)]

    def build(self, step):
        cls = step.cls()
        for name, value in step.class_attrs(self).items():
            setattr(cls, name, value)
        inputs = step.inputs(self, step) if step.inputs else (
            self.collector_inputs(step) if step.kind == COLLECT else self.comparer_inputs(step))
        made = cls(*inputs)
        for name, value in step.attrs(self).items():
            setattr(made, name, value)
        return made


def step_named(name):
    return next(step for step in STEPS if step.name == name)


def open_check_context(check):
    """Once the packages are known and, with a target release, its index is
    built (the packages it replaces and removes are then known too): the
    check context of the process's native state opens, and the import
    scan's work (asking gio, parsing) starts for the files the scan will be
    handed, beside the collectors before it."""
    from Sulvane import groundwork

    release = step_named("NewOsDebDepend")
    if release.present(check):
        update_target_index(check, check.build(release))
    python = step_named("PythonImportInfo")
    groundwork.open_check_context(check.package_data(python)[0] if python.present(check) else None)


def run_collectors(check):
    steps = check.steps(COLLECT)
    for number, step in enumerate(steps, 1):
        check.console.step(number, len(steps), step.name)
        start = time.monotonic()
        made = check.build(step)
        getattr(made, step.entry)()
        if step.after:
            step.after(check, made)
        check.console.step_time(step.name, time.monotonic() - start)


def run_comparers(check):
    from Sulvane.groundwork import BaseCompare

    results, incompatible, unfixable, counts = {}, set(), set(), {}
    steps = check.steps(COMPARE)
    # The comparers read the mode from the base class itself.
    BaseCompare.compare_flag = bool(check.args.target)
    for number, step in enumerate(steps, 1):
        check.console.step(number, len(steps), step.name)
        start = time.monotonic()
        cls, comparer = step.cls(), check.build(step)
        before = len(cls.status)
        comparer.compare_info()
        if step.symbol_db_entry and check.symbols.symbol_db is not None:
            getattr(comparer, step.symbol_db_entry)()
        check.console.step_time(step.name, time.monotonic() - start)
        counts[step.name] = len(cls.status) - before
        results.setdefault(getattr(cls, "description", step.name), []).extend(cls.status[before:])
        incompatible |= set(comparer.return_deb_set)
        unfixable |= set(comparer.unfix_deb_set)
        check.comparers_not_judged.update(getattr(comparer, "not_judged", None) or {})
    return results, incompatible, unfixable, counts


def repair(args, console, configuration):
    """After the upgrade: the repair entries restore what the last check
    before it recorded. A new check would record the upgraded files and
    restore nothing, so none runs and the record is kept for another try."""
    from Sulvane.sqlstore import MorvikUpGradeDataBase

    log, log_path = open_log(args.log_file)
    db_path = os.path.join(configuration.logged(log).save_path, "result.db")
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


# The files SQLite keeps beside a database while it writes it.
SIDE_FILES = ("-journal", "-wal", "-shm")


def remove_build(building):
    """The temporary database of a check that failed, with the files beside
    it: a write that found the disk full leaves its journal."""
    for path in (building, *(building + side for side in SIDE_FILES)):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def remove_stale_builds(db_path, log):
    """A killed check leaves its temporary database (and journal) behind;
    the next check that holds the folder removes those whose process is
    gone. Those of a live process are never touched."""
    folder, name = os.path.split(db_path)
    temporary = re.compile(re.escape(name) + r"\.building-([0-9]+)(" + "|".join(SIDE_FILES) + ")?")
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


def check(args, console, configuration):
    from Sulvane.report import BaseInfo

    log, log_path = open_log(args.log_file)
    symbols = SymbolInputs(args)
    log.info("check started")
    conf = configuration.logged(log)
    start = time.monotonic()
    deb, missing = inventory(log, conf, args)
    if not deb.deb_dict:
        raise UsageError("no package to check: " + (f"not installed: {' '.join(missing)}" if missing
                                                    else "none named (--packages, --all or deb_list of config.yaml)"))
    console.line(f"packages checked: {len(deb.deb_dict)}")
    console.step_time("inventory", time.monotonic() - start)

    os.makedirs(conf.save_path, exist_ok=True)
    db_path = os.path.join(conf.save_path, "result.db")
    remove_stale_builds(db_path, log)
    building = f"{db_path}.building-{os.getpid()}"
    db = create_private(building)
    try:
        conf.save_conf_2_db(db)
        whole = WholeCheck(args, log, db, deb, console, symbols)
        open_check_context(whole)
        run_collectors(whole)
        db.commit()
        results, incompatible, unfixable, counts = run_comparers(whole)
        if args.lib_dirs:
            compare_library_folders(db, log, *args.lib_dirs, console)
        db.commit()
    except BaseException:
        try:
            db.close()
        finally:
            remove_build(building)
        raise
    finally:
        from Sulvane import groundwork

        groundwork.close_check_context()
    db.close()
    os.replace(building, db_path)

    report_dir = os.path.join(conf.save_path, "report")
    start = time.monotonic()
    BaseInfo(results, report_dir).create_report()
    console.step_time("report", time.monotonic() - start)
    log.info("check finished")
    verdict = Verdict(results, incompatible, unfixable, deb.deb_name, whole.not_judged(), whole.imports_not_judged)
    summary(console, whole, missing, verdict, counts,
            {"result database": db_path, "report": os.path.join(report_dir, "report.html"), "log": log_path})
    return verdict.status()


def main(argv=None):
    # Paths may hold bytes that are not UTF-8 (surrogate escapes): they are
    # printed as the bytes they are, whatever the locale.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="surrogateescape")
    console = Console()
    # Read once and taken out of the environment: no program the check
    # starts (the loader, dpkg, gio, the Python probes) inherits it, and no
    # process of the same user reads it from the check's.
    password = take_password()
    try:
        args = parse_args(argv)
    except UsageError as error:
        print(f"check: {error}", file=sys.stderr)
        return EXIT_FAILED
    args.password = password
    try:
        configuration = hold_what_it_writes(args, Holds())
        return repair(args, console, configuration) if args.repair else check(args, console, configuration)
    except UsageError as error:
        print(f"check: {error}", file=sys.stderr)
        return EXIT_FAILED
    except MemoryError:
        # Said without a traceback: printing one takes memory there may
        # not be.
        print("check failed: memory ran out; the previous result, if any, is kept", file=sys.stderr)
        return EXIT_FAILED
    except Exception:
        traceback.print_exc()
        print("check failed: the previous result, if any, is kept", file=sys.stderr)
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
