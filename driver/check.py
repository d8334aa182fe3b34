"""Stand-in for the platform's driver: runs one check of this machine.

The real driver belongs to the platform; this one imports the modules the
way it does, builds the configuration, the package inventory and the result
database, and runs the collectors that exist, writers before readers.
"""
import argparse
import os
import sqlite3
import sys

def parse_args(argv):
    parser = argparse.ArgumentParser(description="One pre-upgrade check of this machine.")
    parser.add_argument("--log-file", help="log file (default: check.log in the result folder)")
    parser.add_argument("--packages", nargs="+", metavar="PACKAGE",
                        help="packages to check (default: deb_list of config.yaml)")
    parser.add_argument("--third-app", action="store_true",
                        help="also check other vendors' applications found through desktop entries")
    parser.add_argument("--full-scan", action="store_true",
                        help="record the full dependency symbol closure of every library")
    parser.add_argument("--target", metavar="SOURCE",
                        help="target release: a source name or a .list path; builds its private index "
                             "(password for sudo from QUEND_SUDO_PASSWORD when not root)")
    return parser.parse_args(argv)


class ConsoleProgress:
    """The progress object ElfInfo reports to."""

    def send_progress_signal(self, count):
        print(f"\r  ELF files of {count} packages read", end="", flush=True)


def open_log(path):
    from Sulvane import logbook
    from Sulvane.toolbelt import result_path

    if path is None:
        os.makedirs(result_path, exist_ok=True)
        path = os.path.join(result_path, "check.log")
    return logbook.Log(path), path


def inventory(log, conf, args):
    from Sulvane.pkg_inventory import QuendDeb

    packages = args.packages or list(conf.deb_list or [])
    QuendDeb.custom_list = packages
    return QuendDeb(log, args.third_app or bool(conf.third_app))


def collectors(db, log, deb, args):
    """The collectors in the order a check runs them."""
    from Sulvane import harvest_packages, harvest_payload

    package_data = (deb.deb_dict, deb.deb_name)
    yield harvest_packages.DebInfo(db, log, *package_data)
    # DesktopInfo tells ElfInfo which program each desktop entry starts.
    for cls in (harvest_payload.ServiceInfo, harvest_payload.ShellInfo, harvest_payload.DesktopInfo,
                harvest_payload.ConfInfo):
        yield cls(db, log, *package_data)
    yield harvest_payload.ElfInfo(ConsoleProgress(), 0, args.full_scan, db, log, *package_data)
    yield harvest_payload.QtInfo(db, log, *package_data)
    # These read what the collectors above recorded in this process and database.
    for cls in (harvest_payload.HighPermissionInfo, harvest_payload.PermissionInfo, harvest_payload.DbusListInfo,
                harvest_payload.SystemdStrongDependInfo):
        yield cls(db, log, *package_data)
    if args.target:
        harvest_packages.NewOsDebDepend.target_source = args.target
        target = harvest_packages.NewOsDebDepend(db, log, *package_data)
        target.password = os.environ.get("QUEND_SUDO_PASSWORD", "")
        yield target


def table_counts(db_path):
    with sqlite3.connect(db_path) as conn:
        names = [row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        return [(name, conn.execute(f'SELECT COUNT(*) FROM "{name}"').fetchone()[0]) for name in names]


def main(argv=None):
    args = parse_args(argv)
    from Orlitz import prereq_tables
    from Sulvane.prefs_kit import QuendConf
    from Sulvane.sqlstore import MorvikUpGradeDataBase

    # The driver owns the log and the database and hands them to every object.
    log, log_path = open_log(args.log_file)
    log.info("check started")
    conf = QuendConf(log)
    deb = inventory(log, conf, args)
    print(f"packages checked: {', '.join(deb.deb_list)}")

    os.makedirs(conf.save_path, exist_ok=True)
    db_path = os.path.join(conf.save_path, "result.db")
    db = MorvikUpGradeDataBase.create(db_path)
    conf.save_conf_2_db(db)
    for collector in collectors(db, log, deb, args):
        print(f"{type(collector).__name__}:")
        collector.run()
        print()
    db.commit()
    db.close()

    for name, count in table_counts(db_path):
        print(f"  {name:24} {count} rows")
    print(f"controlled D-Bus names: {len(prereq_tables.dbus_list_set)}; path standard: "
          f"{len(prereq_tables.path_mapping)} relocations")
    log.info("check finished")
    print(f"result database: {db_path}\nlog: {log_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
