"""The stand-in driver runs a whole check: collectors, comparers, report."""
import hashlib
import importlib.util
import io
import sqlite3
import subprocess
import textwrap

import pytest

from helpers import PYTHON, ROOT, python_env

CHECK = str(ROOT / "driver" / "check.py")


def run_check(tmp_path, *args, snippet=None):
    env = python_env({"HOME": str(tmp_path)})
    argv = [PYTHON, CHECK, *args] if snippet is None else [PYTHON, "-c", textwrap.dedent(snippet), *args]
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=900, stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    return home, run_check(home, "--packages", "bash", "dpkg")


def test_check_of_real_packages_fills_the_database_and_writes_the_report(checked):
    home, proc = checked
    assert proc.returncode in (0, 1), proc.stderr
    result = home / ".quend" / "Sulvane"
    assert (result / "config.yaml").is_file() and (result / "check.log").is_file()
    with sqlite3.connect(result / "result.db") as conn:
        debs = {row[0] for row in conn.execute("SELECT deb_name FROM DEBINFO")}
        elf_files = {row[0] for row in conn.execute("SELECT file FROM ELFINFO WHERE debname='bash'")}
        assert conn.execute("SELECT COUNT(*) FROM CONFIGINFO").fetchone()[0] == 1
        bits = {row[0] for row in conn.execute("SELECT file FROM XRW_B WHERE debname='bash'")}
        conf = {row[0] for row in conn.execute("SELECT file FROM CONFINFO WHERE debname='dpkg'")}
    assert debs == {"bash", "dpkg"}
    assert any(path.endswith("/bin/bash") for path in elf_files)
    assert elf_files & bits and "/etc/dpkg/dpkg.cfg" in conf
    page = (result / "report" / "report.html").read_text(encoding="utf-8")
    assert "<title>应用兼容性风险报告</title>" in page
    assert "Summary" in proc.stdout and f"report:          {result}/report/report.html" in proc.stdout
    assert "incompatible packages:" in proc.stdout
    # The exit status says whether any package was found incompatible.
    incompatible = proc.stdout.split("incompatible packages:")[1].split()[0]
    assert (incompatible == "0") == (proc.returncode == 0)
    assert not list(result.glob("result.db.building-*"))


@pytest.mark.parametrize("args, message", [
    (["--no-such-option"], "unrecognized arguments"),
    (["--symbol-db", "/nonexistent/symbols.db"], "--symbol-db: no such file"),
    (["--symbol-db", "{tmp}/empty.db"], "no such table: test1"),
    (["--symbol-json", "{tmp}/lists.json"], "--symbol-json: the file must hold a JSON object of texts"),
    (["--packages", "bash", "--all"], "not allowed with argument"),
    (["--repair", "--target", "next"], "--repair runs no check"),
    (["--repair"], "--repair: no recorded check"),
])
def test_bad_arguments_exit_with_two(tmp_path, args, message):
    (tmp_path / "empty.db").write_bytes(b"")
    (tmp_path / "lists.json").write_text('{"/usr/lib/libx.so.1": ["a", "b"]}')
    proc = run_check(tmp_path, *(arg.format(tmp=tmp_path) for arg in args))
    assert proc.returncode == 2 and message in proc.stderr
    assert not (tmp_path / ".quend" / "Sulvane" / "result.db").exists()


def test_a_failed_check_keeps_the_previous_result(checked, tmp_path):
    home, _ = checked
    result = home / ".quend" / "Sulvane" / "result.db"
    before = hashlib.md5(result.read_bytes()).hexdigest()
    proc = run_check(home, "--packages", "bash", snippet=f"""
        import sys
        sys.path.insert(0, {str(ROOT / 'driver')!r})
        import check
        from Sulvane import harvest_payload

        def broken(self):
            raise RuntimeError("collector broke")

        harvest_payload.QtInfo.collect_info = broken
        sys.exit(check.main(sys.argv[1:]))
    """)
    assert proc.returncode == 2
    assert "collector broke" in proc.stderr and "the previous result, if any, is kept" in proc.stderr
    assert hashlib.md5(result.read_bytes()).hexdigest() == before
    assert not list(result.parent.glob("result.db.building-*"))


def load_driver():
    spec = importlib.util.spec_from_file_location("check_driver", CHECK)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Stream(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


@pytest.mark.parametrize("tty", [True, False])
def test_progress_over_the_packages(tty):
    driver = load_driver()
    console = driver.Console(Stream(tty))
    packages = driver.PackageProgress({f"p{i}": [i] for i in range(20)}, console)
    console.step(1, 2, "ElfInfo")
    for _ in range(2):  # a collector's second pass does not move the bar back
        assert list(packages.items()) == [(f"p{i}", [i]) for i in range(20)]
    console.step(2, 2, "QtInfo")
    out = console.stream.getvalue()
    if tty:
        assert out.startswith("\033[1m[1/2] ElfInfo\033[0m\n\r\033[K  [")
        assert out.count("\r") == 20 and "] 20/20 p19\n\033[1m[2/2] QtInfo" in out
        assert "\033[32m" + "#" * 30 + "\033[0m" in out
    else:
        # A plain line at every tenth of the packages.
        assert out == "[1/2] ElfInfo\n" + "".join(f"  {n}/20 p{n - 1}\n" for n in range(2, 21, 2)) + "[2/2] QtInfo\n"
