"""Stand-in for the platform's dependency-checker command line.

The real command line belongs to the platform; this one registers the
module's option callback the way it does, hands the result to the
collection with a save path and a console log, and prints what the
collection logs.
"""
import os
import sys

import click

from Orlitz import prereq_inspect


class ConsoleLog:
    """The log object of one run: findings on standard output, notes and
    errors on standard error."""

    def info(self, text):
        click.echo(text)

    def error(self, text):
        click.echo(text, err=True)

    def debug(self, text):
        click.echo(text, err=True)


@click.command(context_settings={"help_option_names": ["-h", "--help"]})
@click.option("-d", "--deb", "package", callback=prereq_inspect.install_or_deb_func,
              help="a .deb file or the name of an installed package")
@click.option("-s", "--save-path", default=os.path.join(os.path.expanduser("~"), ".quend", "Orlitz"),
              show_default=True, help="folder whose tmp/ folder holds the unpacked package")
def main(package, save_path):
    """Lists a package's declared dependencies, the undeclared packages that
    own the libraries its ELF files need, and the packages that would provide
    the libraries this system lacks."""
    if package is None:
        raise click.UsageError("name a package with --deb")
    if package == -1:
        sys.exit(1)
    prereq_inspect.main_for_collect(package, save_path, ConsoleLog())


if __name__ == "__main__":
    main()
