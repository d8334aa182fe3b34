"""The whole check of every installed package (driver/check.py --all) against
Debian's `adequate --all`, which checks the installed packages for broken
library links and symbols, missing Python modules and the like, in one run.

The whole check does far more (configuration files, services, desktop
entries, permissions, D-Bus names, Qt, Java, the report), so the aim is to
take less time than the peer all the same. `adequate` is installed with
apt-get when it is missing (as root).

Usage: QUEND_BUILD=build /usr/bin/python3 bench/whole_check.py
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_PYTHON = Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"
ADEQUATE = "/usr/bin/adequate"


def ensure_adequate():
    if os.access(ADEQUATE, os.X_OK):
        return
    if os.geteuid() != 0:
        sys.exit("adequate is not installed: run as root, or apt-get install adequate")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get", "-o", "DPkg::Lock::Timeout=900", "update", "-qq"],
                    ["apt-get", "-o", "DPkg::Lock::Timeout=900", "install", "-y", "-qq", "adequate"]):
        subprocess.run(command, check=True, env=env, stdin=subprocess.DEVNULL)


def timed(command, **kwargs):
    start = time.perf_counter()
    proc = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start, proc


def incompatible_count(out):
    """The number the whole check's summary gives for the incompatible packages."""
    for line in out.splitlines():
        if line.strip().startswith("incompatible packages:"):
            return line.split(":", 1)[1].split()[0]
    return "?"


def main():
    ensure_adequate()
    packages = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}\n"], capture_output=True,
                              text=True, check=True).stdout.split().count("ii")
    print(f"installed packages: {packages}")

    peer_seconds, peer = timed([ADEQUATE, "--all"])
    print(f"adequate --all:        {peer_seconds:8.1f} s  (exit {peer.returncode}, "
          f"{len(peer.stdout.splitlines())} findings)")

    home = tempfile.mkdtemp(prefix="quend-bench-home-")
    try:
        env = dict(os.environ, HOME=home, PYTHONPATH=str(BUILD_PYTHON))
        check_seconds, check = timed(["/usr/bin/python3", str(ROOT / "driver" / "check.py"), "--all"], env=env)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if check.returncode not in (0, 1):
        print(check.stdout[-3000:], check.stderr[-3000:], sep="\n")
        sys.exit(f"the whole check failed (exit {check.returncode})")
    print(f"whole check --all:     {check_seconds:8.1f} s  (exit {check.returncode}, "
          f"{incompatible_count(check.stdout)} incompatible packages)")
    print(f"ratio {check_seconds / peer_seconds:.2f} (whole check / adequate; below 1 is faster)")


if __name__ == "__main__":
    main()
