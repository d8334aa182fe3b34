"""What a whole check is handed from outside besides its packages: the
symbol database with the version each source package is checked at, and
the JSON symbol list. Both are read and checked before the first collector
runs: a file the symbol checks could not read ends the check at once,
rather than after all the collectors.
"""
import json
import os
import sqlite3


class UsageError(Exception):
    """What the check was handed cannot be used: the check ends with a
    one-line message and status 2."""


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


def require_files(args):
    """The symbol inputs named on the command line are files."""
    for option in ("symbol_db", "symbol_json"):
        path = getattr(args, option)
        if path and not os.path.isfile(path):
            raise UsageError(f"--{option.replace('_', '-')}: no such file: {path}")


def check_symbol_db(symbol_db, path):
    """Every cell the symbol checks read as text is text; the database and
    its table test1 can be read."""
    try:
        for column, unreadable in SYMBOL_DB_TEXT:
            found = symbol_db.select_one(f"SELECT typeof({column}) FROM test1 WHERE {unreadable} LIMIT 1")
            if found:
                raise UsageError(f"--symbol-db: {path}: test1: column {column} holds {found[0]}, not text")
    except sqlite3.DatabaseError as error:
        raise UsageError(f"--symbol-db: {path}: {error}")


def newest_versions(symbol_db, path):
    """Source package -> the newest version the symbol database describes
    (in APT's version order): the database is made for the release the
    machine moves to."""
    import apt_pkg
    from functools import cmp_to_key

    try:
        rows = symbol_db.select_all("SELECT DISTINCT source, version FROM test1 WHERE version IS NOT NULL")
    except sqlite3.DatabaseError as error:
        raise UsageError(f"--symbol-db: {path}: {error}")
    apt_pkg.init()
    newest = {}
    for source, version in sorted(rows, key=cmp_to_key(lambda a, b: apt_pkg.version_compare(a[1], b[1]))):
        newest[source] = version
    return newest


def read_symbol_json(path):
    """Library path -> its provided symbols, one per line: a JSON object of
    texts in UTF-8."""
    try:
        with open(path, encoding="utf-8") as f:
            lists = json.load(f)
    except (OSError, ValueError, RecursionError) as error:
        # Not UTF-8, not JSON or nested deeper than the parser goes.
        raise UsageError(f"--symbol-json: {path}: {error}")
    if not isinstance(lists, dict) or not all(isinstance(v, str) for v in lists.values()):
        raise UsageError("--symbol-json: the file must hold a JSON object of texts")
    return lists


class SymbolInputs:
    """The comparer base's outside data, read from the command line's
    --symbol-db and --symbol-json."""

    def __init__(self, args):
        from Sulvane.sqlstore import MorvikUpGradeDataBase

        self.symbol_db, self.name_version, self.deb_json = None, {}, {}
        if args.symbol_db:
            self.symbol_db = MorvikUpGradeDataBase(args.symbol_db)
            check_symbol_db(self.symbol_db, args.symbol_db)
            self.name_version = newest_versions(self.symbol_db, args.symbol_db)
        if args.symbol_json:
            self.deb_json = read_symbol_json(args.symbol_json)

    def arguments(self):
        """The comparer base's last five arguments."""
        return self.symbol_db, self.name_version, self.deb_json, {}, {}
