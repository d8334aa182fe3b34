"""PythonImportInfo's attribute scan over the import scan's record of every
Python file of this machine's installed packages, with its probes asked
ahead (forks of a few interpreters, dpkg in a few runs), against the same
scan with one process per probe, as the probes' commands read (python3 -c
and dpkg -S through the shell), on a sample of the files, scaled to all.
Both runs must give the sample the same lines.

Usage: QUEND_BUILD=build /usr/bin/python3 bench/python_attributes.py [--sample N]

Run it with the system's own python3 first on PATH: the one-process runs
start python3 by name, as the probes' commands read (the probes themselves
run the interpreter this runs on, by its path).
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"))

from Sulvane.harvest_payload import PythonImportInfo  # noqa: E402
from Sulvane.sqlstore import MorvikUpGradeDataBase  # noqa: E402
from python_imports import python_files  # noqa: E402


class OneProcessEach(PythonImportInfo):
    """The probes as their commands read, one process each."""

    def get_python_c_importfrom_get_file_res(self, module_str, attr_str):
        return self.run_command(f"python3 -c 'import inspect;from {module_str} import {attr_str};"
                                f"print(inspect.getfile({attr_str}))' 2>/dev/null")

    def get_python_c_import_get_file_res(self, module_str):
        return self.run_command(f"python3 -c 'import inspect, {module_str};print(inspect.getfile({module_str}))'"
                                " 2>/dev/null")

    def get_python_c_is_module_res(self, module_str):
        return self.run_command(f"python3 -c 'import inspect, {module_str};print(inspect.ismodule({module_str}))'"
                                " 2>/dev/null").strip() == "True"

    def dpkg_S_file(self, path):
        return self.run_command(f"dpkg -S {path.strip()} 2>/dev/null").split(":")[0]


def sample_of(all_result, names_wanted):
    """The first files of the record that hold `names_wanted` names."""
    chosen, count = {}, 0
    for deb, files in all_result.items():
        for file, names in files.items():
            if count >= names_wanted:
                return chosen, count
            chosen.setdefault(deb, {})[file] = names
            count += len(names)
    return chosen, count


def scan(cls, all_result, folder, name):
    database = MorvikUpGradeDataBase.create(os.path.join(folder, name))
    collector = cls(database, None, {}, {})
    collector.create_table()
    start = time.perf_counter()
    collector.process_deb_attr(all_result)
    seconds = time.perf_counter() - start
    lines = sorted(database.select_all("SELECT debname, file, pyimport FROM PYTHONIMPORTINFO"))
    return seconds, lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sample", type=int, default=400, help="names in the sample of the one-process run")
    args = parser.parse_args()

    packages = python_files()
    with tempfile.TemporaryDirectory() as folder:
        database = MorvikUpGradeDataBase.create(os.path.join(folder, "imports.db"))
        collector = PythonImportInfo(database, None, packages, {})
        collector.create_table()
        start = time.perf_counter()
        all_result = collector.process_deb_import()
        import_seconds = time.perf_counter() - start
        files = sum(len(f) for f in all_result.values())
        names = sum(len(n) for f in all_result.values() for n in f.values())
        distinct = len({n for f in all_result.values() for names in f.values() for n in names})

        whole_seconds, _ = scan(PythonImportInfo, all_result, folder, "whole.db")
        sample, sample_names = sample_of(all_result, args.sample)
        ahead_seconds, ahead_lines = scan(PythonImportInfo, sample, folder, "ahead.db")
        each_seconds, each_lines = scan(OneProcessEach, sample, folder, "each.db")

    scaled = each_seconds * names / max(sample_names, 1)
    print(f"Python files recorded:             {files} in {len(all_result)} packages, "
          f"{names} imported names ({distinct} distinct)")
    print(f"import scan:                       {import_seconds:8.1f} s")
    print(f"attribute scan, probes ahead:      {whole_seconds:8.1f} s")
    print(f"sample of {sample_names} names:  ahead {ahead_seconds:6.1f} s, one process each {each_seconds:6.1f} s")
    print(f"one process each, scaled to all:   {scaled:8.1f} s")
    print(f"ratio (one process each / ahead):  {scaled / whole_seconds:8.2f}x")
    same = ahead_lines == each_lines
    print(f"same lines on the sample:          {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
