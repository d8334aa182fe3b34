"""scripts/setup.sh on a small CMake project of its own: silent when there is
nothing to build, everything shown when it builds or fails."""
import subprocess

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
