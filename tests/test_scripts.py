"""scripts/setup.sh on a small CMake project of its own: silent when there is
nothing to build, everything shown when it builds or fails; scripts/check.sh
with stand-ins for the set-up and the driver: the sudo password reaches the
driver alone."""
import json
import subprocess

import pytest

from helpers import ROOT, write_file

PROJECT = """cmake_minimum_required(VERSION 3.13)
project(tiny C)
add_library(one SHARED one.c)
add_executable(two two.c)
target_link_libraries(two one)
"""


def run_setup(project):
    return subprocess.run(["bash", str(project / "scripts" / "setup.sh")], capture_output=True, text=True,
                          timeout=600)


def test_setup_speaks_only_when_it_builds_or_fails(tmp_path):
    write_file(tmp_path / "scripts" / "setup.sh", ROOT / "scripts" / "setup.sh")
    write_file(tmp_path / "CMakeLists.txt", PROJECT)
    write_file(tmp_path / "one.c", "int one(void) { return 1; }\n")
    write_file(tmp_path / "two.c", "int one(void);\nint main(void) { return one() - 1; }\n")

    first = run_setup(tmp_path)
    assert first.returncode == 0 and first.stderr == ""
    assert "-- Configuring done" in first.stdout and "Linking C executable two" in first.stdout

    again = run_setup(tmp_path)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")

    # One source changed: the whole output, the up-to-date target's line and
    # the configuration's output included.
    write_file(tmp_path / "two.c", "int one(void);\nint main(void) { return one() * 0; }\n")
    rebuilt = run_setup(tmp_path)
    assert rebuilt.returncode == 0
    lines = rebuilt.stdout.splitlines()
    assert lines[0].startswith("-- ") and "Build files have been written to" in rebuilt.stdout
    assert any(line.endswith("] Built target one") for line in lines)
    assert any("Building C object CMakeFiles/two.dir/two.c.o" in line for line in lines)
    assert lines[-1].endswith("] Built target two")

    write_file(tmp_path / "two.c", "int main(void) { return undeclared_xyz; }\n")
    broken = run_setup(tmp_path)
    assert broken.returncode != 0
    assert "undeclared_xyz" in broken.stdout and "] Built target one" in broken.stdout

    write_file(tmp_path / "CMakeLists.txt", PROJECT + 'message(FATAL_ERROR "stopped_xyz")\n')
    unconfigured = run_setup(tmp_path)
    assert unconfigured.returncode != 0
    assert "stopped_xyz" in unconfigured.stderr and "Configuring incomplete" in unconfigured.stderr


# scripts/check.sh's set-up stand-in: notes every process whose first
# environment (readable by every process of the user) holds the password,
# and the descriptors it was handed.
SETUP_SPY = """\
/usr/bin/python3 - "$0" <<'SPY'
import glob, json, os, sys
password = {password!r}.encode()
holders = []
for path in glob.glob("/proc/[0-9]*/environ"):
    try:
        with open(path, "rb") as environ:
            if password in environ.read():
                holders.append(path)
    except OSError:
        pass
fds = sorted(int(fd) for fd in os.listdir(f"/proc/{{os.getppid()}}/fd"))
with open(os.path.join(os.path.dirname(sys.argv[1]), "setup-saw"), "w") as notes:
    json.dump({{"holders": holders, "fds": fds}}, notes)
SPY
"""

# Its driver stand-in: what it was handed.
DRIVER_SPY = """\
import json, os, sys
print(json.dumps({"password": os.environ.get("QUEND_SUDO_PASSWORD"), "arguments": sys.argv[1:],
                  "marker": "QUEND_SUDO_PASSWORD_FD" in os.environ,
                  "fds": sorted(int(fd) for fd in os.listdir("/proc/self/fd"))}))
"""


@pytest.mark.parametrize("password", [None, "pass word 'x' \"y\" $HOME \\\\ ; end"])
def test_only_the_driver_sees_the_sudo_password(tmp_path, password):
    """The set-up and the build run without the password in any process's
    environment, the check.sh shell's own included; the driver gets it, and
    the arguments, as they were given."""
    spied = password or "no-password-given"
    write_file(tmp_path / "scripts" / "check.sh", ROOT / "scripts" / "check.sh")
    write_file(tmp_path / "scripts" / "setup.sh", SETUP_SPY.format(password=spied))
    write_file(tmp_path / "driver" / "check.py", DRIVER_SPY)
    env = {"PATH": "/usr/bin:/bin", **({"QUEND_SUDO_PASSWORD": password} if password else {})}
    proc = subprocess.run(["bash", str(tmp_path / "scripts" / "check.sh"), "--packages", "a b"], env=env,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"password": password, "arguments": ["--packages", "a b"], "marker": False,
                                       "fds": [0, 1, 2, 3]}
    saw = json.loads((tmp_path / "scripts" / "setup-saw").read_text())
    assert saw == {"holders": [], "fds": [0, 1, 2, 255]}
