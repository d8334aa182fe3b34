"""The console of a whole check, and the package data that moves its
progress bar."""
import os
import sys


class Console:
    """What a person reads: the steps, a progress bar on the steps that go
    over the packages, and the summary. On a terminal the bar is redrawn in
    place and coloured; in a pipe it is a plain line at every tenth of the
    packages, so a log of the run stays short."""

    WIDTH = 30
    # The width lists of names are wrapped at where no terminal tells one.
    PIPE_COLUMNS = 80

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

    def columns(self):
        """The terminal's width, or PIPE_COLUMNS in a pipe (or where the
        terminal tells none)."""
        if self.tty:
            try:
                return os.get_terminal_size(self.stream.fileno()).columns or self.PIPE_COLUMNS
            except (AttributeError, ValueError, OSError):
                pass
        return self.PIPE_COLUMNS

    def names(self, names, indent="    "):
        """A list of names on as many lines as it takes, each line indented
        and no wider than the terminal, as apt lists packages; a name wider
        than that stands alone on its line, whole."""
        width, line = self.columns(), ""
        for name in names:
            if line and len(line) + 1 + len(name) > width:
                self.line(line)
                line = ""
            line = f"{line} {name}" if line else indent + name
        if line:
            self.line(line)

    def step(self, number, total, name):
        self.line(self.colour(f"[{number}/{total}] {name}", "1"))
        self.shown = self.decile = 0

    def step_time(self, name, seconds):
        # One line per step, so that the slow step of a check shows itself.
        self.line(f"  {name} took {seconds:.1f} s")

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
