"""Stand-in for the platform's dependency-checker command line.

The real command line belongs to the platform; this one registers the
module's option callback the way it does, hands the result to the
collection with a save path and a console log, and prints what the
collection logs. It also runs the path-standard check of the package and
the run-time trace of a running program.
"""
import os
import subprocess
import sys

import click

from home_lock import Holds
from inputs import UsageError
from Orlitz import prereq_inspect, prereq_trace


class ConsoleLog:
    """The log object of one run: findings on standard output, notes and
    errors on standard error. A run that logged an error (an answer left
    incomplete) ends with a status other than 0."""

    def __init__(self):
        self.failed = False

    def info(self, text):
        click.echo(text)

    def error(self, text):
        self.failed = True
        click.echo(text, err=True)

    def debug(self, text):
        click.echo(text, err=True)


def hold_save_path(save_path):
    """Holds the save path until the process ends, from before anything is
    unpacked there: a second run with the same save path waits. A save path
    that cannot be made or written is not held: the run ends there, before
    it unpacks anything, with the collection's own message."""
    try:
        # Made first as the collection makes it, by the spelling given: one
        # through a folder not made yet ("new/../save") makes that folder
        # too, and an empty one names no folder at all.
        os.makedirs(save_path, exist_ok=True)
    except OSError:
        return
    # The folder whose tmp/ the collection empties and fills.
    folder = os.path.abspath(save_path)
    if os.path.realpath(folder) == "/":
        # Its tmp/ is /tmp, which the collection refuses to empty before it
        # writes anything: no lock file is left in the root.
        return
    holds = Holds("prereq")
    try:
        holds.take([folder])
    except UsageError:
        if os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK):
            raise


def install_paths(package, save_path):
    """The paths the package installs: the unpacked tree of a .deb file
    (folders with a trailing "/"), else what the package database lists."""
    code, name = package
    if code != 1:
        listing = subprocess.run(["dpkg", "-L", "--", name], capture_output=True)
        return [os.fsdecode(line) for line in listing.stdout.splitlines()]
    root = os.path.join(os.path.abspath(save_path), "tmp")
    paths = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if folder != root or d != "DEBIAN")
        inside = "/" if folder == root else "/" + os.path.relpath(folder, root)
        paths += [os.path.join(inside, d) + "/" for d in subfolders]
        paths += [os.path.join(inside, f) for f in sorted(files)]
    return paths


def check_path_standard(package, save_path):
    checker = prereq_inspect.PathStandardChecker()
    result = checker.check_package_files(os.path.basename(package[1]), install_paths(package, save_path))
    click.echo(checker.generate_report(result))
    commands = checker.get_suggested_fix_commands(result)
    if commands:
        click.echo("\n" + "\n".join(commands))


@click.command(context_settings={"help_option_names": ["-h", "--help"]})
@click.option("-d", "--deb", "package", callback=prereq_inspect.install_or_deb_func,
              help="a .deb file or the name of an installed package")
@click.option("-s", "--save-path", default=os.path.join(os.path.expanduser("~"), ".quend", "Orlitz"),
              show_default=True, help="folder whose tmp/ folder holds the unpacked package")
@click.option("-p", "--path-standard", is_flag=True,
              help="also check the package's install paths against the path standard")
@click.option("-t", "--trace", is_flag=True,
              help="list the files a running program opens (asks for its start command)")
def main(package, save_path, path_standard, trace):
    """Lists a package's declared dependencies, the undeclared packages that
    own the libraries its ELF files need, and the packages that would provide
    the libraries this system lacks."""
    if trace:
        prereq_trace.find_exe_open_file()
        return
    if package is None:
        raise click.UsageError("name a package with --deb, or trace a program with --trace")
    if package == -1:
        sys.exit(1)
    log = ConsoleLog()
    try:
        hold_save_path(save_path)
        prereq_inspect.main_for_collect(package, save_path, log)
    except (OSError, ValueError, UsageError) as error:
        # An archive dpkg-deb refuses, a malformed field, a work folder
        # that may not be removed, a save path that cannot be held: a
        # message, not a traceback.
        click.echo(click.style(f"prereq: {error}", fg="red", bold=True), err=True)
        sys.exit(1)
    if path_standard:
        check_path_standard(package, save_path)
    if log.failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
