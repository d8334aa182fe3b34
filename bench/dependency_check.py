"""The dependency checker (driver/prereq.py --deb FILE) on real packages of
this release and the next, against the least work it must do per package:

- unpack the package (dpkg-deb -x),
- one `ldd` per ELF file of it,
- one `apt-file search` (each search reads the whole Contents data).

The packages are downloaded at bench time with a private APT state in the
work folder (a source list naming this machine's mirror, as
/etc/apt/sources.list.d/ gives it, for the two releases; its own lists,
cache and empty source parts; no update hooks), so the machine's own package
lists are never touched. apt-file gets private Contents data of this
machine's sources the same way, through APT_CONFIG, for both sides.

Prints the time of each side per package, both sums and `ratio X` (the
checker's time over that least work, summed). Pass --work DIR to keep the
downloads and the Contents data for the next run.

Usage: QUEND_BUILD=build /usr/bin/python3 bench/dependency_check.py [--work DIR] [--rounds N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_PYTHON = Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"
PYTHON = "/usr/bin/python3"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

# Programs and libraries of both releases: many libraries or few, private
# libraries, Pre-Depends, renamed libraries, Architecture: all.
PACKAGES = {
    "trixie": ["audacity", "mpv", "htop", "coreutils", "bash", "dpkg", "libicu76", "swi-prolog-core",
               "redis-tools", "tmux", "libglib2.0-0t64", "python3.13-minimal", "openjdk-21-jre-headless",
               "ffmpeg", "vlc-bin", "git", "fonts-dejavu-core"],
    "bookworm": ["mpv", "htop", "redis-tools", "audacity", "swi-prolog-core", "emacs-nox", "ruby3.1", "sox"],
}


def machine_sources():
    """The machine's Debian sources as (types, URI, suites, components,
    keyring) from /etc/apt/sources.list.d/*.sources."""
    found = []
    for path in sorted(Path("/etc/apt/sources.list.d").glob("*.sources")):
        for stanza in path.read_text().split("\n\n"):
            fields = {}
            for line in stanza.splitlines():
                if ":" in line and not line.startswith(("#", " ")):
                    key, value = line.split(":", 1)
                    fields[key.strip().lower()] = value.strip()
            if "deb" in fields.get("types", "").split() and fields.get("uris"):
                found.append((fields["uris"].split()[0], fields.get("suites", "").split(),
                              fields.get("components", "main").split(), fields.get("signed-by", KEYRING)))
    if not found:
        sys.exit("no deb822 source in /etc/apt/sources.list.d/ names this machine's mirror")
    return found


class PrivateApt:
    """An APT state of its own in `folder`: lists, cache, an empty
    source-parts folder and a source list; no update hooks."""

    def __init__(self, folder, lines, contents):
        self.folder = Path(folder)
        for sub in ("lists/partial", "cache/archives/partial", "parts"):
            (self.folder / sub).mkdir(parents=True, exist_ok=True)
        (self.folder / "sources.list").write_text("".join(line + "\n" for line in lines))
        targets = "" if contents else 'Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled "false";\n'
        self.config = self.folder / "apt.conf"
        self.config.write_text(
            f'Dir::State::Lists "{self.folder}/lists";\nDir::Cache "{self.folder}/cache";\n'
            f'Dir::Etc::SourceList "{self.folder}/sources.list";\nDir::Etc::SourceParts "{self.folder}/parts";\n'
            "#clear APT::Update::Pre-Invoke;\n#clear APT::Update::Post-Invoke;\n"
            "#clear APT::Update::Post-Invoke-Success;\n" + targets)
        self.env = dict(os.environ, APT_CONFIG=str(self.config))

    def update(self):
        if not any((self.folder / "lists").glob("*_InRelease")):
            subprocess.run(["apt-get", "update", "-qq"], env=self.env, check=True, stdin=subprocess.DEVNULL)

    def download(self, package, suite, into):
        subprocess.run(["apt-get", "download", "-qq", f"{package}/{suite}"], env=self.env, cwd=into, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def archives(work):
    """The .deb files of PACKAGES, downloaded once into the work folder."""
    sources = machine_sources()
    uri, _, _, keyring = next(s for s in sources if any(suite.startswith("bookworm") for suite in s[1]))
    apt = PrivateApt(work / "apt-archive", [f"deb [signed-by={keyring}] {uri} {suite} main" for suite in PACKAGES],
                     contents=False)
    apt.update()
    debs = []
    for suite, names in PACKAGES.items():
        folder = work / "debs" / suite
        folder.mkdir(parents=True, exist_ok=True)
        for name in names:
            if not list(folder.glob(f"{name}_*.deb")):
                apt.download(name, suite, folder)
            debs.append((suite, next(folder.glob(f"{name}_*.deb"))))
    return debs


def apt_file_data(work):
    """An APT configuration whose lists hold the Contents data of this
    machine's own sources."""
    lines = [f"deb [signed-by={keyring}] {uri} {suite} {' '.join(components)}"
             for uri, suites, components, keyring in machine_sources() for suite in suites]
    apt = PrivateApt(work / "apt-file", lines, contents=True)
    apt.update()
    return apt.env


def elf_files(folder):
    """The regular files below `folder` that begin with the ELF magic."""
    for top, _, names in os.walk(folder):
        for path in (os.path.join(top, name) for name in names):
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as file:
                    if file.read(4) == b"\x7fELF":
                        yield path


def least_work(deb, folder, env):
    """Unpack, one ldd per ELF file, one apt-file search."""
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", str(deb), str(folder)], check=True)
    for path in elf_files(folder):
        subprocess.run(["ldd", path], cwd=os.path.dirname(path), capture_output=True)
    subprocess.run(["apt-file", "search", "--", deb.name.split("_")[0]], env=env, capture_output=True)


def checker(deb, save, env):
    env = dict(env, PYTHONPATH=str(BUILD_PYTHON))
    return subprocess.run([PYTHON, str(ROOT / "driver" / "prereq.py"), "--deb", str(deb), "--save-path", str(save)],
                          env=env, capture_output=True, text=True)


def timed(work):
    start = time.perf_counter()
    result = work()
    return result, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", help="folder that keeps the downloads and the Contents data between runs")
    parser.add_argument("--rounds", type=int, default=1, help="runs of each side per package (the best counts)")
    args = parser.parse_args()
    work = Path(args.work or tempfile.mkdtemp(prefix="dependency-check-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        debs = archives(work)
        env = apt_file_data(work)
        total_checker = total_least = 0.0
        print(f"{'package':45} {'checker':>8} {'least':>8}  load {os.getloadavg()[0]:.1f}")
        for suite, deb in debs:
            best_checker = best_least = float("inf")
            for _ in range(args.rounds):
                done, seconds = timed(lambda: checker(deb, work / "save", env))
                if done.returncode not in (0, 1) or "Traceback" in done.stderr:
                    sys.exit(f"the checker failed on {deb.name}:\n{done.stderr}")
                best_checker = min(best_checker, seconds)
                best_least = min(best_least, timed(lambda: least_work(deb, work / "unpacked", env))[1])
            total_checker += best_checker
            total_least += best_least
            print(f"{suite + '/' + deb.name.split('_')[0]:45} {best_checker:8.2f} {best_least:8.2f}")
        print(f"{'sum':45} {total_checker:8.2f} {total_least:8.2f}  load {os.getloadavg()[0]:.1f}")
        print(f"ratio {total_checker / total_least:.2f}")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
