"""Stand-in for the platform's driver: runs one check of this machine.

The real driver belongs to the platform; this one imports the modules the
way it does and calls what exists so far, in the order of a full check.
"""
import sys


def main():
    from Orlitz import prereq_tables

    print(f"controlled D-Bus names: {len(prereq_tables.dbus_list_set)}")
    print(f"path standard: {len(prereq_tables.path_mapping)} relocations, "
          f"{len(prereq_tables.path_categories)} categories")
    return 0


if __name__ == "__main__":
    sys.exit(main())
