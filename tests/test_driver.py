"""The stand-in driver runs a whole check with the modules that exist."""
import sqlite3
import subprocess

from helpers import PYTHON, ROOT, python_env


def test_check_of_real_packages_fills_the_result_database(tmp_path):
    env = python_env({"HOME": str(tmp_path)})
    proc = subprocess.run([PYTHON, str(ROOT / "driver" / "check.py"), "--packages", "bash", "dpkg"],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    result = tmp_path / ".quend" / "Sulvane"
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
