"""Stand-in for the platform's driver: runs one check of this machine.

The real driver belongs to the platform; this one imports the modules the
way it does and calls what exists so far, in the order of a full check.
"""
import argparse
import os
import sys


def parse_args(argv):
    parser = argparse.ArgumentParser(description="One pre-upgrade check of this machine.")
    parser.add_argument("--log-file", help="log file (default: check.log in the result folder)")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    from Orlitz import prereq_tables
    from Sulvane import logbook
    from Sulvane.toolbelt import result_path

    # The driver owns the log and hands it to every object it builds.
    if args.log_file is None:
        os.makedirs(result_path, exist_ok=True)
        args.log_file = os.path.join(result_path, "check.log")
    log = logbook.Log(args.log_file)
    log.info("check started")

    print(f"controlled D-Bus names: {len(prereq_tables.dbus_list_set)}")
    print(f"path standard: {len(prereq_tables.path_mapping)} relocations, "
          f"{len(prereq_tables.path_categories)} categories")

    log.info("check finished")
    print(f"log: {args.log_file}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
