"""The stand-in driver runs a whole check: collectors, comparers, report."""
import fcntl
import hashlib
import importlib.util
import io
import json
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import tempfile
import textwrap
from pathlib import Path

import pytest

from helpers import (PYTHON, ROOT, check_runs, compile_c, holding_folder, holding_home, one_after_another,
                     python_env, run_json)

CHECK = str(ROOT / "driver" / "check.py")


def run_check(tmp_path, *args, snippet=None, env=None, address_space=None):
    """The driver run with HOME at tmp_path; with `address_space`, started
    under that limit of bytes (ulimit -v)."""
    env = python_env({"HOME": str(tmp_path), **(env or {})})
    argv = [PYTHON, CHECK, *args] if snippet is None else [PYTHON, "-c", textwrap.dedent(snippet), *args]
    if address_space is not None:
        argv = ["prlimit", f"--as={address_space}", *argv]
    return subprocess.run(argv, env=env, capture_output=True, text=True, errors="surrogateescape", timeout=900,
                          stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    return home, run_check(home, "--packages", "bash", "dpkg")


def test_programs_the_check_starts_never_see_the_password(tmp_path):
    proc = run_check(tmp_path, "--packages", "bash", env={"QUEND_SUDO_PASSWORD": "s3cret-pw"}, snippet=f"""
        import subprocess, sys
        sys.path.insert(0, {str(ROOT / 'driver')!r})
        import check
        from Sulvane import harvest_payload

        def show_environment(self):
            print("child:", subprocess.run(["env"], capture_output=True, text=True).stdout)

        harvest_payload.QtInfo.collect_info = show_environment
        sys.exit(check.main(sys.argv[1:]))
    """)
    assert proc.returncode in (0, 1), proc.stderr
    child = proc.stdout.split("child:", 1)[1]
    assert "PATH=" in child and "s3cret-pw" not in child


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
    # The exit status says whether any package was named in the verdict.
    counts = [proc.stdout.split(f"  {title}:")[1].split()[0]
              for title in ("incompatible packages", "cannot be repaired", "packages with other findings")]
    assert (counts == ["0", "0", "0"]) == (proc.returncode == 0)
    assert not list(result.glob("result.db.building-*"))


@pytest.mark.parametrize("args, message", [
    (["--no-such-option"], "unrecognized arguments"),
    (["--symbol-db", "/nonexistent/symbols.db"], "--symbol-db: no such file"),
    (["--symbol-db", "{tmp}/empty.db"], "no such table: test1"),
    (["--symbol-json", "{tmp}/lists.json"], "--symbol-json: the file must hold a JSON object of texts"),
    (["--packages", "bash", "--all"], "not allowed with argument"),
    (["--repair", "--target", "next"], "--repair runs no check"),
    (["--repair"], "--repair: no recorded check"),
    # Nothing to check is no clean verdict.
    (["--packages", "quend-not-installed", "no-such-package"],
     "no package to check: not installed: quend-not-installed no-such-package"),
])
def test_bad_arguments_exit_with_two(tmp_path, args, message):
    (tmp_path / "empty.db").write_bytes(b"")
    (tmp_path / "lists.json").write_text('{"/usr/lib/libx.so.1": ["a", "b"]}')
    proc = run_check(tmp_path, *(arg.format(tmp=tmp_path) for arg in args))
    assert proc.returncode == 2 and message in proc.stderr
    assert not (tmp_path / ".quend" / "Sulvane" / "result.db").exists()


def symbol_db(path, rows):
    """A symbol database made by hand: columns without declared types keep
    whatever kind of value they are given."""
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE test1(source, elf, version, symbol, base)")
        conn.executemany("INSERT INTO test1 VALUES (?,?,?,?,?)", rows)
    return str(path)


BASE_ROW = ("libfoo", "libfoo.so.1", "1.0", "f1\nf2", "1")


@pytest.mark.parametrize("rows, message", [
    ([BASE_ROW, ("libfoo", "libfoo.so.1", "2.0", b"-f1", None)], "column symbol holds blob, not text"),
    ([BASE_ROW, ("libfoo", "libfoo.so.1", "2.0", None, None)], "column symbol holds null, not text"),
    ([BASE_ROW, (b"libfoo", "libfoo.so.1", "2.0", "-f1", None)], "column source holds blob, not text"),
    ([BASE_ROW, ("libfoo", 7, "2.0", "-f1", None)], "column elf holds integer, not text"),
    ([("libfoo", "libfoo.so.1", 1.5, "f1", 1)], "column version holds real, not text"),
], ids=["blob-delta", "null-delta", "blob-source", "number-file", "number-version"])
def test_symbol_databases_the_checks_cannot_read_end_before_the_first_collector(tmp_path, rows, message):
    path = symbol_db(tmp_path / "symbols.db", rows)
    proc = run_check(tmp_path, "--packages", "base-files", "--symbol-db", path)
    assert (proc.returncode, proc.stderr) == (2, f"check: --symbol-db: {path}: test1: {message}\n")
    assert "[1/" not in proc.stdout and not (tmp_path / ".quend" / "Sulvane" / "result.db").exists()


def test_missing_cells_the_checks_pass_over_are_accepted(tmp_path):
    """No version, or a base row without its list: the symbol checks pass
    such rows over, so the database is no reason to refuse the check."""
    path = symbol_db(tmp_path / "symbols.db", [BASE_ROW, ("libfoo", "libfoo.so.1", None, "-f1", None),
                                               ("libbar", "libbar.so.1", "1.0", None, "1")])
    proc = run_check(tmp_path, "--packages", "base-files", "--symbol-db", path)
    assert proc.returncode in (0, 1), proc.stderr


@pytest.mark.parametrize("content, message", [
    (b"{not json", "Expecting property name enclosed in double quotes"),
    (b'{"/usr/lib/libx.so.1": "caf\xe9"}', "'utf-8' codec can't decode byte 0xe9"),
    (b"[" * 100_000 + b"]" * 100_000, "maximum recursion depth exceeded"),
], ids=["not-json", "not-utf8", "deep"])
def test_symbol_lists_that_cannot_be_read_end_before_the_first_collector(tmp_path, content, message):
    path = tmp_path / "lists.json"
    path.write_bytes(content)
    proc = run_check(tmp_path, "--packages", "base-files", "--symbol-json", str(path))
    assert proc.returncode == 2 and proc.stderr.startswith(f"check: --symbol-json: {path}: ")
    assert message in proc.stderr and len(proc.stderr.splitlines()) == 1
    assert "[1/" not in proc.stdout


@pytest.mark.parametrize("user", [None, 65534], ids=["root", "unprivileged"])
def test_a_killed_checks_temporaries_go_and_a_running_checks_stay(user):
    """Left-overs of a process that is gone are removed; those of a live
    process are kept, also one the checking user may not signal."""
    if user and os.geteuid() != 0:
        pytest.skip("running a check as another user needs root")
    home = Path(tempfile.mkdtemp(prefix="quend-check-"))
    running = subprocess.Popen(["sleep", "60"])
    try:
        home.chmod(0o755)
        result = home / ".quend" / "Sulvane"
        result.mkdir(parents=True)
        gone = subprocess.Popen(["true"])
        gone.wait()
        stale = [f"result.db.building-{gone.pid}", f"result.db.building-{gone.pid}-journal"]
        kept = [f"result.db.building-{running.pid}", f"result.db.building-{gone.pid}.bak", "other.db.building-1"]
        for name in stale + kept:
            (result / name).write_bytes(b"left over")
        if user:
            for path in [home, *home.rglob("*")]:
                os.chown(path, user, user)
        as_user = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] if user else []
        proc = subprocess.run([*as_user, PYTHON, CHECK, "--packages", "base-files"], capture_output=True, text=True,
                              env=python_env({"HOME": str(home)}), stdin=subprocess.DEVNULL, timeout=900)
        assert proc.returncode in (0, 1), proc.stderr
        assert sorted(p.name for p in result.glob("*.building-*")) == sorted(kept)
        log = (result / "check.log").read_text()
        assert all(f"removed the temporary database of a check that ended early: {result / n}" in log for n in stale)
    finally:
        running.kill()
        running.wait()
        shutil.rmtree(home)


def test_two_checks_at_once_both_finish(tmp_path):
    env = python_env({"HOME": str(tmp_path)})
    checks = [subprocess.Popen([PYTHON, CHECK, "--packages", "base-files", "dpkg"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL) for _ in range(2)]
    outcomes = [(c.wait(timeout=900), c.stderr.read()) for c in checks]
    assert all(status in (0, 1) for status, _ in outcomes), outcomes
    result = tmp_path / ".quend" / "Sulvane"
    assert (result / "result.db").is_file() and not list(result.glob("*.building-*"))


def start_check(home, *args, snippet=None):
    """The driver started with HOME at `home`, its output read through
    pipes."""
    argv = [PYTHON, CHECK, *args] if snippet is None else [PYTHON, "-c", textwrap.dedent(snippet), *args]
    return subprocess.Popen(argv, env=python_env({"HOME": str(home)}), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)


@pytest.mark.parametrize("args, then", [
    (["--packages", "base-files"], "release"),
    (["--packages", "base-files"], "interrupt"),
    # A repair reads the result database a check renames into place.
    (["--repair"], "interrupt"),
])
def test_a_check_waits_while_another_holds_its_home(tmp_path, args, then):
    """It says once which check it waits for, and reads nothing of the
    home before that check has ended; an interrupt while it waits ends it
    with status 2, naming that check."""
    with holding_home(tmp_path) as result:
        waiting = start_check(tmp_path, *args)
        try:
            said = waiting.stderr.readline()
            while_held = sorted(path.name for path in result.iterdir())
            if then == "interrupt":
                waiting.send_signal(signal.SIGINT)
                out, err = waiting.communicate(timeout=60)
        except BaseException:
            waiting.kill()
            raise
    holder = f"the check (PID {os.getpid()}) that holds {result}"
    assert said == f"check: waiting for {holder}\n"
    assert while_held == ["check.lock"]
    if then == "interrupt":
        assert (waiting.returncode, out, err) == (2, "", f"check: stopped while waiting for {holder}\n")
        assert sorted(path.name for path in result.iterdir()) == ["check.lock"]
    else:
        out, err = waiting.communicate(timeout=900)
        assert waiting.returncode in (0, 1) and "check: " not in err, err
        assert "Summary" in out and (result / "result.db").is_file()
        assert (result / "check.lock").read_text() == f"{waiting.pid}\n"


def test_a_killed_check_leaves_no_hold_behind(tmp_path):
    """Killed midway, while a program it started lives on, the check holds
    its home no longer: the next one runs at once."""
    killed = start_check(tmp_path, "--packages", "base-files", snippet=f"""
        import subprocess, sys, time
        sys.path.insert(0, {str(ROOT / 'driver')!r})
        import check
        from Sulvane import harvest_payload

        def stop_here(self):
            child = subprocess.Popen(["sleep", "600"], close_fds=False, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            print("reached", child.pid, flush=True)
            time.sleep(600)

        harvest_payload.QtInfo.collect_info = stop_here
        sys.exit(check.main(sys.argv[1:]))
    """)
    child = None
    try:
        reached = next((line for line in killed.stdout if line.startswith("reached ")), None)
        assert reached, killed.stderr.read()
        child = int(reached.split()[1])
        killed.kill()
        killed.communicate(timeout=60)
        lock = tmp_path / ".quend" / "Sulvane" / "check.lock"
        assert stat.S_IMODE(lock.stat().st_mode) == 0o600
        fd = os.open(lock, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)
        proc = run_check(tmp_path, "--packages", "base-files")
        assert proc.returncode in (0, 1) and "check: waiting" not in proc.stderr, proc.stderr
    finally:
        killed.kill()
        if child:
            os.kill(child, signal.SIGKILL)


def test_the_lock_file_is_never_opened_through_a_link(tmp_path):
    result = tmp_path / ".quend" / "Sulvane"
    result.mkdir(parents=True)
    target = tmp_path / "someone-elses-file"
    target.write_text("untouched")
    (result / "check.lock").symlink_to(target)
    proc = run_check(tmp_path, "--packages", "base-files")
    assert (proc.returncode, proc.stderr) == (
        2, f"check: cannot lock {result}/check.lock: a symbolic link stands there\n")
    assert target.read_text() == "untouched" and not (result / "check.log").exists()


# Checks as the user nobody with the installation's configuration, which
# saves the result in OUT, and the log in OUT: in a home nobody cannot
# write (a service account's), one missing in a folder nobody cannot write,
# and a writable one; with the default log in the home, where it cannot be
# written, the check cannot lock the folder it must write in.
HOMES = """
    import json, os, shutil, subprocess, sys

    base, out = sys.argv[1], sys.argv[2]
    os.makedirs("/opt/quend/Sulvane")
    with open("/opt/quend/Sulvane/config.yaml", "w") as f:
        f.write(f"save_path: {out}/result\\n")

    def folder(path, owner):
        os.makedirs(path)
        os.chown(path, owner, owner)
        return path

    homes = {"writable": folder(f"{base}/writable", 65534), "read-only": folder(f"{base}/read-only", 0),
             "read-only, its result folder made": folder(f"{base}/provisioned", 0),
             "missing in a folder it cannot write": f"{folder(f'{base}/closed', 0)}/missing"}
    folder(f"{base}/provisioned/.quend/Sulvane", 0)
    runs = [(name, home, ["--log-file", f"{out}/check.log"]) for name, home in homes.items()]
    runs += [(f"{name}, the log there", homes[name], []) for name in ("read-only", "missing in a folder it cannot write")]
    outcome = {}
    for name, home, log in runs:
        before = sorted(os.walk(home)) if os.path.exists(home) else None
        proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                               sys.argv[3], "--packages", "base-files", *log], env=dict(os.environ, HOME=home),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        after = sorted(os.walk(home)) if os.path.exists(home) else None
        outcome[name] = [home, proc.returncode, proc.stdout, proc.stderr, before == after]
    print(json.dumps(outcome))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="running a check as another user needs root")
def test_a_check_that_writes_nothing_in_its_home_runs_whatever_the_home():
    """The same check in each home ends as it does in a writable one, and
    leaves the home as it was; where it must write in a home it cannot
    write, it cannot lock it and ends with status 2 naming the folder."""
    from helpers import nobody_folder, run_in_namespace

    with nobody_folder() as base, nobody_folder() as out:
        proc = run_in_namespace(HOMES.replace("sys.argv[1], sys.argv[2]", f"{str(base)!r}, {str(out)!r}")
                                .replace("sys.argv[3]", repr(CHECK)), tmpfs=["/opt"], timeout=900)
        outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    _, status, out_writable, err, untouched = outcome.pop("writable")
    assert status in (0, 1) and "check: " not in err and untouched, err
    summary = out_writable.partition("\nSummary\n")[2]
    assert f"result database: {out}/result/result.db" in summary
    for name in ("read-only", "read-only, its result folder made", "missing in a folder it cannot write"):
        home, status_there, out_there, err_there, untouched = outcome.pop(name)
        assert (status_there, out_there.partition("\nSummary\n")[2]) == (status, summary), name + err_there
        assert "check: " not in err_there and untouched, name
    for name, (home, status_there, out_there, err_there, untouched) in outcome.items():
        assert (status_there, out_there, err_there) == (
            2, "", f"check: cannot lock {home}/.quend/Sulvane/check.lock: Permission denied\n"), name
        assert untouched, name


@pytest.mark.parametrize("held, args, waits", [
    # The home's folder, where a check that saves elsewhere writes nothing.
    ("home", ["--packages", "base-files", "--log-file", "{out}/check.log"], False),
    ("home", ["--repair", "--log-file", "{out}/check.log"], False),
    ("home", ["--packages", "base-files", "--log-file", "{out}/check.log", "--lib-dirs", "{out}", "{out}"], True),
    ("home", ["--packages", "base-files"], True),
    # The result folder its configuration names.
    ("out", ["--packages", "base-files", "--log-file", "{out}/check.log"], True),
    ("out", ["--repair", "--log-file", "{out}/check.log"], False),
])
def test_a_check_waits_where_it_writes_and_nowhere_else(tmp_path, held, args, waits):
    """A check whose configuration saves its result elsewhere waits for a
    check that holds its home only where it writes there (its log, the
    library-folder reports); one that holds its result folder stops every
    check that saves there. A repair writes no result."""
    out = tmp_path / "out"
    out.mkdir()
    result = tmp_path / ".quend" / "Sulvane"
    result.mkdir(parents=True)
    (result / "config.yaml").write_text(f"save_path: {out}\n")
    args = [arg.format(out=out) for arg in args]
    with holding_folder(result if held == "home" else out) as folder:
        check = start_check(tmp_path, *args)
        try:
            if waits:
                said = check.stderr.readline()
        except BaseException:
            check.kill()
            raise
        if not waits:
            out_text, err = check.communicate(timeout=900)
    if waits:
        assert said == f"check: waiting for the check (PID {os.getpid()}) that holds {folder}\n"
        out_text, err = check.communicate(timeout=900)
        assert check.returncode in (0, 1) and "check: " not in err and "Summary" in out_text, err
    elif args[0] == "--repair":
        assert (check.returncode, err) == (2, f"check: --repair: no recorded check at {out}/result.db; "
                                              "run a check before the upgrade\n")
    else:
        assert check.returncode in (0, 1) and "check: " not in err and "Summary" in out_text, err
        assert (out / "result.db").is_file()


def test_a_check_records_the_configuration_it_checked_when_the_file_changes_while_it_waits(tmp_path):
    """config.yaml is read before the check waits for its home: deb_list
    edited while it waits changes neither what it checks nor what it
    records of the configuration."""
    result = tmp_path / ".quend" / "Sulvane"
    result.mkdir(parents=True)
    read = "# read before waiting\ndeb_list: [base-files]\n"
    (result / "config.yaml").write_text(read)
    with holding_home(tmp_path):
        check = start_check(tmp_path)
        try:
            said = check.stderr.readline()
            (result / "config.yaml").write_text("# edited while it waits\ndeb_list: [dpkg]\n")
        except BaseException:
            check.kill()
            raise
    out, err = check.communicate(timeout=900)
    assert said.startswith("check: waiting for ") and check.returncode in (0, 1) and "check: " not in err, err
    with sqlite3.connect(result / "result.db") as conn:
        checked = [row[0] for row in conn.execute("SELECT deb_name FROM DEBINFO")]
        recorded = [row[0] for row in conn.execute("SELECT config FROM CONFIGINFO")]
    assert (checked, recorded) == (["base-files"], [read])


def test_checks_that_write_in_each_others_folders_wait_in_one_order(tmp_path):
    """Two homes, each saving its result in the other's folder: each check
    writes in both. Started while both folders are held, each waits for the
    same one first; neither holds one and waits for the other."""
    homes = [tmp_path / "a", tmp_path / "b"]
    results = [home / ".quend" / "Sulvane" for home in homes]
    for result, other in zip(results, reversed(results)):
        result.mkdir(parents=True)
        (result / "config.yaml").write_text(f"save_path: {other}\n")
    with holding_folder(results[0]), holding_folder(results[1]):
        checks = [start_check(home, "--packages", "base-files") for home in homes]
        try:
            said = [check.stderr.readline() for check in checks]
        except BaseException:
            for check in checks:
                check.kill()
            raise
    try:
        outcomes = [check.communicate(timeout=600) for check in checks]
    finally:
        for check in checks:
            check.kill()
    first = min(results, key=lambda folder: ((folder / "check.lock").stat().st_dev,
                                              (folder / "check.lock").stat().st_ino))
    assert said == [f"check: waiting for the check (PID {os.getpid()}) that holds {first}\n"] * 2
    for check, (out, err) in zip(checks, outcomes):
        assert check.returncode in (0, 1) and "check: " not in err and "Summary" in out, err
    assert one_after_another([run for result in results for run in check_runs(result / "check.log")])
    for result in results:
        assert (result / "result.db").is_file()


def test_the_result_database_and_report_are_the_checking_users_alone(tmp_path):
    proc = subprocess.run([PYTHON, CHECK, "--packages", "dpkg"], env=python_env({"HOME": str(tmp_path)}),
                          capture_output=True, text=True, preexec_fn=lambda: os.umask(0o022), timeout=900)
    assert proc.returncode in (0, 1), proc.stderr
    result = tmp_path / ".quend" / "Sulvane"
    with sqlite3.connect(result / "result.db") as conn:
        assert conn.execute("SELECT count(*) FROM CONFINFO").fetchone()[0] > 0
    for path in (result / "result.db", result / "report" / "report.html", result / "report" / "report"):
        assert stat.S_IMODE(path.stat().st_mode) == 0o600, path


def test_library_folders_with_names_that_are_not_utf8(tmp_path):
    """Such names are stored and reported as their bytes, and printed as
    they are even where the console's encoding is strict."""
    old, new = bytes(tmp_path) + b"/old-caf\xe9", bytes(tmp_path) + b"/new"
    for folder, symbols in ((old, ["keep", "lost"]), (new, ["keep"])):
        body = "".join(f"int {s}(void) {{ return 0; }}\n" for s in symbols)
        built = compile_c(body, os.fsdecode(folder + b"/built.so"), shared=True)
        os.rename(bytes(built), folder + b"/libcaf\xe9.so.1")
    env = python_env({"HOME": str(tmp_path), "PYTHONIOENCODING": "utf-8"})
    proc = subprocess.run([PYTHON, CHECK, "--packages", "base-files", "--lib-dirs", old, new], env=env,
                          capture_output=True, timeout=900)
    assert proc.returncode in (0, 1), proc.stderr
    assert b"library folders: " + old + b" -> " + new in proc.stdout
    result = tmp_path / ".quend" / "Sulvane"
    with sqlite3.connect(result / "result.db") as conn:
        assert conn.execute("SELECT soname, file FROM OLDLIBINFO").fetchall() == [
            (b"libcaf\xe9.so.1", old + b"/libcaf\xe9.so.1")]
    report = (result / "so_in_dir_compare_res.txt").read_bytes()
    assert b"libcaf\xe9.so.1\n" + "   缺失符号：lost\n".encode() in report


@pytest.mark.parametrize("method, failure, message", [
    ("QtInfo.collect_info", 'RuntimeError("collector broke")', "collector broke"),
    # Memory that runs out is no failure of the one file at hand, which a
    # collector logs and passes over: the check would finish with what it
    # lost.
    ("PythonImportInfo.process_py_file_import", "MemoryError", "check failed: memory ran out"),
])
def test_a_failed_check_keeps_the_previous_result(checked, tmp_path, method, failure, message):
    home, _ = checked
    result = home / ".quend" / "Sulvane" / "result.db"
    before = hashlib.md5(result.read_bytes()).hexdigest()
    cls, name = method.split(".")
    proc = run_check(home, "--packages", "bash", snippet=f"""
        import sys
        sys.path.insert(0, {str(ROOT / 'driver')!r})
        import check
        from Sulvane import harvest_payload

        def broken(self, *args):
            raise {failure}

        harvest_payload.{cls}.{name} = broken
        sys.exit(check.main(sys.argv[1:]))
    """)
    assert proc.returncode == 2
    assert message in proc.stderr and "the previous result, if any, is kept" in proc.stderr
    assert hashlib.md5(result.read_bytes()).hexdigest() == before
    assert not list(result.parent.glob("result.db.building-*"))


def result_tables(path):
    """Every table of a result database, its rows in any order."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as conn:
        names = [row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        return {name: sorted(conn.execute(f'SELECT * FROM "{name}"').fetchall(), key=repr) for name in names}


@pytest.fixture(scope="module")
def checked_without_limit(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    proc = run_check(home, "--packages", "bash", "coreutils", "dpkg")
    assert proc.returncode in (0, 1), proc.stderr
    return result_tables(home / ".quend" / "Sulvane" / "result.db")


@pytest.mark.parametrize("megabytes", [256, 384, 512])
def test_a_check_under_an_address_space_limit_finishes_or_says_memory_ran_out(checked_without_limit, tmp_path,
                                                                              megabytes):
    """Started under ulimit -v, the check records what it records without
    the limit, or ends with status 2 and says that memory ran out, keeping
    the previous result; never does the C library end it (exit status 127,
    a signal) for thread data it could not allocate."""
    result = tmp_path / ".quend" / "Sulvane"
    result.mkdir(parents=True)
    with sqlite3.connect(result / "result.db") as conn:
        conn.execute("CREATE TABLE previous(check_number)")
    before = (result / "result.db").read_bytes()
    proc = run_check(tmp_path, "--packages", "bash", "coreutils", "dpkg", address_space=megabytes << 20)
    assert proc.returncode in (0, 1, 2), proc.stderr[-3000:]
    if proc.returncode == 2:
        assert "check failed: memory ran out; the previous result, if any, is kept" in proc.stderr
        assert (result / "result.db").read_bytes() == before
    else:
        assert result_tables(result / "result.db") == checked_without_limit
    assert not list(result.glob("result.db.building-*"))


def test_a_full_disk_leaves_the_previous_result_and_no_temporary_database(tmp_path):
    """A check that finds the disk full ends, keeps the result of the check
    before it and removes its temporary database with the journal of the
    write that failed."""
    home = tmp_path / "home"
    outcome = run_json(f"""
        import hashlib, json, os, subprocess, sys

        def check(*packages):
            return subprocess.run([sys.executable, {CHECK!r}, "--packages", *packages], capture_output=True,
                                  text=True, stdin=subprocess.DEVNULL).returncode

        result = os.path.join(os.environ["HOME"], ".quend", "Sulvane")
        first = check("base-files")
        before = hashlib.md5(open(os.path.join(result, "result.db"), "rb").read()).hexdigest()
        second = check("coreutils", "bash", "dpkg")
        after = hashlib.md5(open(os.path.join(result, "result.db"), "rb").read()).hexdigest()
        print(json.dumps([first, second, before == after, sorted(os.listdir(result))]))
    """, tmpfs=[str(home)], tmpfs_size="5m", env={"HOME": str(home)}, timeout=900)
    first, second, kept, left = outcome
    assert first in (0, 1) and second == 2
    assert kept and left == ["check.lock", "check.log", "config.yaml", "report", "result.db"]


def test_a_long_deb_list_is_checked(tmp_path):
    """Names that make 2.3 MB of text, more than a command line may hold, and
    a list where a name belongs: dpkg-query is handed the names in batches,
    and a log line stays short."""
    result = tmp_path / ".quend" / "Sulvane"
    result.mkdir(parents=True)
    names = [f"quend-absent-{n:05d}-{'x' * 210}" for n in range(10_000)]
    nested = [f"n{n}" for n in range(5000)]
    (result / "config.yaml").write_text(json.dumps({"deb_list": ["base-files", *names, nested]}))
    proc = run_check(tmp_path)
    assert proc.returncode in (0, 1), proc.stderr
    assert "packages checked: 1\n" in proc.stdout
    assert proc.stdout.split("  not installed:")[1].split()[0] == "10001"
    lines = (result / "check.log").read_text().splitlines()
    assert max(len(line) for line in lines) < 400
    assert any(line.endswith(f"not an installed package: {str(nested)[:200]}... ({len(str(nested))} characters)")
               for line in lines)


def test_aliases_that_expand_beyond_reason_end_the_check_at_once(tmp_path):
    """Eight levels of lists of nine: 43 million names in nine lines."""
    result = tmp_path / ".quend" / "Sulvane"
    result.mkdir(parents=True)
    lines = ["l0: &l0 [x, x, x, x, x, x, x, x, x]"]
    lines += [f"l{n}: &l{n} [{', '.join([f'*l{n - 1}'] * 9)}]" for n in range(1, 9)]
    (result / "config.yaml").write_text("\n".join(lines + ["deb_list: *l8"]) + "\n")
    proc = run_check(tmp_path)
    assert (proc.returncode, proc.stderr) == (
        2, f"check: {result}/config.yaml: its aliases expand to more than 100000 values; refused\n")
    assert (result / "check.log").stat().st_size < 1000


@pytest.mark.parametrize("log_file", [None, "my.log"])
def test_the_log_is_never_written_through_a_link(tmp_path, log_file):
    result = tmp_path / ".quend" / "Sulvane"
    result.mkdir(parents=True)
    target = tmp_path / "someone-elses-file"
    target.write_text("untouched")
    log = result / "check.log" if log_file is None else tmp_path / log_file
    log.symlink_to(target)
    proc = run_check(tmp_path, "--packages", "base-files", *(["--log-file", str(log)] if log_file else []))
    assert (proc.returncode, proc.stderr) == (2, f"check: cannot write the log {log}: a symbolic link stands there\n")
    assert target.read_text() == "untouched" and log.is_symlink()
    assert not (result / "result.db").exists()


def load_driver(monkeypatch):
    monkeypatch.syspath_prepend(str(ROOT / "driver"))  # where its own modules are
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
def test_progress_over_the_packages(tty, monkeypatch):
    driver = load_driver(monkeypatch)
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


def terminal(columns):
    """A real terminal of `columns` columns: the stream the console writes
    to, and the descriptor that reads what it shows."""
    import fcntl
    import pty
    import struct
    import termios

    shown, stream = pty.openpty()
    fcntl.ioctl(stream, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    attributes = termios.tcgetattr(stream)
    attributes[1] &= ~termios.ONLCR  # line feeds as written
    termios.tcsetattr(stream, termios.TCSANOW, attributes)
    return open(stream, "w", closefd=True), shown


def shown_text(descriptor):
    text = b""
    while not text.endswith(b"log:             /work/check.log\n"):
        text += os.read(descriptor, 1 << 16)
    os.close(descriptor)
    return text.decode()


SHORT = [f"package-{n:02}" for n in range(15)]  # ten characters each
LONG = "c-package-whose-name-is-longer-than-the-terminal"


@pytest.mark.parametrize("columns, names, lines", [
    # In a pipe: 80 columns, filled to the last one.
    (None, SHORT, [" ".join(SHORT[:7]), " ".join(SHORT[7:14]), SHORT[14]]),
    (40, SHORT, [" ".join(SHORT[at:at + 3]) for at in range(0, 15, 3)]),
    # A name wider than the terminal stands whole on a line of its own.
    (30, ["b", LONG, "d", "e"], ["b", LONG, "d e"]),
], ids=["pipe", "terminal", "name-wider-than-the-terminal"])
def test_the_summary_wraps_its_lists_of_names(monkeypatch, columns, names, lines):
    import re
    from types import SimpleNamespace

    monkeypatch.syspath_prepend(str(ROOT / "driver"))
    from console import Console
    from verdict import Verdict, summary

    stream, shown = (Stream(False), None) if columns is None else terminal(columns)
    console = Console(stream)
    verdict = Verdict({}, set(names), set(), {})
    whole = SimpleNamespace(deb=SimpleNamespace(deb_dict=dict.fromkeys(names)), distribution=set(),
                            upgraded=dict.fromkeys(names), removed=set(), own_python=set())
    summary(console, whole, [], verdict, {}, {"log": "/work/check.log"})
    text = stream.getvalue() if shown is None else shown_text(shown)
    text = re.sub("\033\\[[0-9;]*m", "", text)
    indented = [f"    {line}" for line in lines]
    # The count stays on its title's line; the names follow below it.
    assert f"  incompatible packages:         {len(names)}\n" + "".join(f"{line}\n" for line in indented) in text
    assert (f"  passed over by the target-release checks: {len(names)} (upgraded with the release)\n"
            + "".join(f"{line}\n" for line in indented)) in text


def test_every_step_of_the_table_is_in_the_build(monkeypatch):
    """The driver passes over a step whose class is not there; in a whole
    build each one is, so a renamed class cannot drop its check unseen."""
    driver = load_driver(monkeypatch)
    steps = [(step.kind, step.module, step.name) for step in driver.STEPS]
    assert len(set(steps)) == len(steps)
    assert [s for s in driver.STEPS if s.cls() is None or
            (s.kind == driver.COMPARE and not callable(getattr(s.cls(), "compare_info", None)))] == []
