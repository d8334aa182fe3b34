"""A whole check of fixture packages installed at test time, against a
target release served from a local file: repository, and a repair after a
simulated upgrade; the report page opened in a real browser."""
import itertools
import json
import os
import sqlite3
import subprocess
from html.parser import HTMLParser
from pathlib import Path

import pytest

from helpers import (ROOT, build_deb, compile_c, hand_made_deb, local_repository, one_after_another,
                     run_in_namespace)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installing packages and the private index need root")

# Where Debian 12 packages still put their libraries, and where ldd names
# them; the release puts them under /usr.
LIBDIR = "/lib/x86_64-linux-gnu"
NEW_LIBDIR = "/usr/lib/x86_64-linux-gnu"
# Fixture packages, a package of the distribution itself and a name that no
# installed package answers; libquendfix1 is Multi-Arch: same, which dpkg
# knows as libquendfix1:amd64.
CHECKED = ["quend-viewer", "quend-broken", "libquendfix1", "libquendt1", "quend-legacy", "base-files",
           "quend-not-installed"]
INSTALLED = ["quend-viewer", "quend-broken", "libquendfix1:amd64", "libquendt1", "quend-legacy", "base-files"]


def fixture_library(folder, name, symbols, versions=None):
    """A library of functions, linked to libc like any real library so that
    ldd has something to say; `versions` maps a version node to the
    functions it holds."""
    body = "#include <string.h>\n" + "".join(f"int {s}(const char *s) {{ return strlen(s); }}\n" for s in symbols)
    script = "".join(f"{node} {{ global: {'; '.join(names)}; }};\n" for node, names in (versions or {}).items())
    return compile_c(body, folder / name, shared=True, soname=name, version_script=script or None)


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """The installed side and a target release. In the release
    libquendfix1's libraries moved from /lib to /usr/lib: libquendfix.so.1
    lost fix_lost and put a version on what it kept, libquendver.so.1 has
    ver_dropped only in another version, and libquendold.so.1 became
    libquendold.so.2; libquendt1 is libquendt1t64, which provides and
    replaces it; quend-legacy is gone."""
    base = tmp_path_factory.mktemp("release")
    build, work, target_work = base / "build", base / "debs", base / "target-debs"
    for folder in (build, work, target_work):
        folder.mkdir()
    old = {"libquendfix.so.1": fixture_library(build / "old", "libquendfix.so.1", ["fix_keep", "fix_lost"]),
           "libquendver.so.1": fixture_library(build / "old", "libquendver.so.1", ["ver_kept", "ver_dropped"],
                                               {"QV_1": ["ver_kept", "ver_dropped"]}),
           "libquendold.so.1": fixture_library(build / "old", "libquendold.so.1", ["old_call"])}
    new = {"libquendfix.so.1": fixture_library(build / "new", "libquendfix.so.1", ["fix_keep"], {"QP_2": ["fix_keep"]}),
           "libquendver.so.1": fixture_library(build / "new", "libquendver.so.1", ["ver_kept", "ver_dropped"],
                                               {"QV_1": ["ver_kept"], "QV_2": ["ver_dropped"]}),
           "libquendold.so.2": fixture_library(build / "new", "libquendold.so.2", ["old_call"])}
    t_lib = fixture_library(build / "t", "libquendt.so.1", ["t_call"])
    gone = compile_c("int gone(void) { return 0; }", build / "gone" / "libquendgone.so.1", shared=True,
                     soname="libquendgone.so.1")
    viewer = compile_c("""
        int fix_keep(const char *); int fix_lost(const char *); int ver_kept(const char *);
        int ver_dropped(const char *); int old_call(const char *); int t_call(const char *);
        int main(void) { return fix_keep("a") + fix_lost("b") + ver_kept("c") + ver_dropped("d") + old_call("e")
                         + t_call("f"); }
        """, build / "quend-viewer", libs=[str(lib) for lib in old.values()] + [str(t_lib)])
    broken = compile_c("int gone(void);\nint main(void) { return gone(); }", build / "quend-broken", libs=[str(gone)])
    debs = [
        build_deb(work, "libquendfix1", "1.0", files={f"{LIBDIR}/{name}": lib for name, lib in old.items()} | {
            # A local package that puts a library straight into the system's folder.
            f"{NEW_LIBDIR}/libquendextra.so.1": old["libquendold.so.1"]}, extra_control={"Multi-Arch": "same"}),
        build_deb(work, "libquendt1", "1.0", files={f"{LIBDIR}/libquendt.so.1": t_lib}),
        build_deb(work, "quend-legacy", "1.0", arch="all", files={"/usr/share/quend-legacy/data": "old\n"}),
        build_deb(work, "quend-viewer", "1.0",
                  depends="libquendfix1, quend-legacy, libquendt1 (>= 1.0), quend-absent | libquendfix1", files={
            "/usr/bin/quend-viewer": viewer,
            "/etc/quend-viewer/viewer.conf": "colour = blue\n",
            "/usr/share/applications/quend-viewer.desktop":
                "[Desktop Entry]\nType=Application\nName=Quend Viewer\nExec=/usr/bin/quend-viewer %f\n",
            "/lib/systemd/system/quend-viewer.service":
                "[Unit]\nRequires=dbus.service\n[Service]\nExecStart=/usr/bin/quend-viewer\n",
            "/usr/lib/python3/dist-packages/quend_viewer/__init__.py": "",
            "/usr/lib/python3/dist-packages/quend_viewer/main.py": "import yaml\nfrom quend_viewer import tools\n",
            "/usr/lib/python3/dist-packages/quend_viewer/tools.py": "def show():\n    return 1\n",
            "/usr/lib/python3/dist-packages/quend_viewer/legacy.py": 'print "written for an old interpreter"\n',
        }),
        build_deb(work, "quend-broken", "1.0", depends="quend-legacy", files={
            "/usr/bin/quend-broken": broken,
            "/etc/ld.so.conf.d/quend-broken.conf": "/opt/quend-broken/lib\n",
            "/usr/share/applications/quend-broken.desktop":
                "[Desktop Entry]\nType=Application\nName=Quend Broken\nExec=quend-not-shipped\n",
        }),
    ]
    libc = "/lib/x86_64-linux-gnu/libc.so.6"
    target = [build_deb(target_work, "libquendfix1", "2.0", files={f"{NEW_LIBDIR}/{name}": lib for name, lib in new.items()},
                        extra_control={"Multi-Arch": "same"}),
              build_deb(target_work, "libquendt1t64", "2.0", files={f"{NEW_LIBDIR}/libquendt.so.1": t_lib},
                        extra_control={"Provides": "libquendt1 (= 2.0)", "Replaces": "libquendt1 (<< 2.0)"}),
              # The C library the programs link, unchanged.
              build_deb(target_work, "libc6", "99.0", files={f"/usr{libc}": Path(os.path.realpath(libc))})]
    # As a mirror in the middle of a sync serves it: a Contents file the
    # Release file does not describe, which the machine's apt-file
    # configuration would fetch.
    source_list = local_repository(base / "repo", target, listed={"Contents-amd64": "usr/bin/x quend/x\n"})
    (base / "repo" / "Contents-amd64").write_text("usr/bin/y quend/y\n")
    (base / "broken.list").write_text(f"deb [trusted=yes] file:{base / 'no-repository'} ./\n")
    return {"base": base, "debs": [str(deb) for deb in debs], "source_list": str(source_list),
            "broken_list": str(base / "broken.list")}


SYMBOLS = [("libquendfix1", "libquendfix.so.1", "1.0", "fix_keep\nfix_lost", "1"),
           ("libquendfix1", "libquendfix.so.1", "2.0", "-fix_lost", None),
           ("libc6", "libc.so.6", "99", "shanchu", None)]

# How a snippet in the private namespace begins: the fixture packages DEBS
# installed.
INSTALL = """
    import json, os, subprocess, sys
    # A fresh machine's PATH.
    env = dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin")
    installed = subprocess.run(["dpkg", "-i", *json.loads(env["DEBS"])], env=env, capture_output=True, text=True,
                               stdin=subprocess.DEVNULL)
    if installed.returncode:
        sys.exit(f"dpkg -i failed ({installed.returncode}): {installed.stdout} {installed.stderr}")
"""

RUN = INSTALL + """
    def check(home, *args):
        proc = subprocess.run([sys.executable, env["CHECK"], *args], env=dict(env, HOME=home),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        return [proc.returncode, proc.stdout, proc.stderr]

    checked = json.loads(env["CHECKED"])
    outcome = {"target": check(env["HOME"], "--packages", *checked, "--target", env["TARGET"]),
               "symbol_db": check(env["SYMBOL_HOME"], "--packages", *checked, "--symbol-db", env["SYMBOL_DB"]),
               "viewer": check(env["VIEWER_HOME"], "--packages", "quend-viewer", "--target", env["TARGET"])}
    # A target release whose index cannot be updated ends the check at once;
    # the result of the check before it stays.
    result_db = os.path.join(env["HOME"], ".quend/Sulvane/result.db")
    before = os.stat(result_db).st_mtime_ns
    outcome["broken_target"] = check(env["HOME"], "--packages", *checked, "--target", env["BROKEN_TARGET"])
    outcome["result_kept"] = os.stat(result_db).st_mtime_ns == before
    # The upgrade rewrites a configuration file; the repair brings back what
    # the check before it recorded.
    conf = "/etc/quend-viewer/viewer.conf"
    with open(conf, "w") as f:
        f.write("colour = red\\n")
    os.chmod(conf, 0o600)
    outcome["repair"] = check(env["HOME"], "--repair")
    with open(conf) as f:
        outcome["conf_after_repair"] = [f.read(), os.stat(conf).st_mode & 0o777]
    print(json.dumps(outcome))
"""


@pytest.fixture(scope="module")
def checked(packages):
    base = packages["base"]
    homes = {"target": base / "home", "symbol_db": base / "symbol-home", "viewer": base / "viewer-home"}
    for home in homes.values():
        home.mkdir()
    symbol_db = base / "symbols.db"
    with sqlite3.connect(symbol_db) as conn:
        conn.execute("CREATE TABLE test1 (source TEXT, elf TEXT, version TEXT, symbol TEXT, base TEXT)")
        conn.executemany("INSERT INTO test1 VALUES (?,?,?,?,?)", SYMBOLS)
    upper = base / "upper"
    proc = run_in_namespace(RUN, overlays={"/usr": upper / "usr", "/etc": upper / "etc", "/var": upper / "var"},
                            env={"HOME": str(homes["target"]), "SYMBOL_HOME": str(homes["symbol_db"]),
                                 "VIEWER_HOME": str(homes["viewer"]), "BROKEN_TARGET": packages["broken_list"],
                                 "DEBS": json.dumps(packages["debs"]), "CHECKED": json.dumps(CHECKED),
                                 "TARGET": packages["source_list"], "SYMBOL_DB": str(symbol_db),
                                 "CHECK": str(ROOT / "driver" / "check.py")}, timeout=900)
    outcome = json.loads(proc.stdout)
    outcome["result"] = {name: home / ".quend" / "Sulvane" for name, home in homes.items()}
    return outcome


class ReportRows(HTMLParser):
    """label -> {risk: details}, as the report page's table holds them."""

    def __init__(self, page):
        super().__init__()
        self.rows, self.cells = {}, None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.cells = []
        elif tag == "td" and self.cells is not None:
            self.cells.append("")
            details = dict(attrs).get("data-details")
            if details is not None:
                self.rows[self.cells[0].strip()] = json.loads(details)

    def handle_data(self, data):
        if self.cells:
            self.cells[-1] += data


def expected_target_findings(result):
    tree = result / "cache" / "deb-cache" / "deb"
    return {
        "Quend Broken ( quend-broken )": {
            "链接库文件缺失": "/usr/bin/quend-broken",
            "应用文件需求符号缺失，存在潜在运行风险：{'gone'}": "/usr/bin/quend-broken",
            "应用包内含有关于链接器的高危操作": "/etc/ld.so.conf.d/quend-broken.conf\n",
            "程序快捷方式丢失": "",
            # Each package that needs what the release lacks is told so.
            "依赖库缺失": "在目标源中未找到包：quend-broken 的 quend-legacy 依赖",
        },
        "Quend Viewer ( quend-viewer )": {
            # libquendt1 is provided, quend-absent has an alternative.
            "依赖库缺失": "在目标源中未找到包：quend-viewer 的 quend-legacy 依赖",
            # Recorded under /lib, found under /usr/lib: fix_lost is gone,
            # and ver_dropped is left in another version only; fix_keep,
            # referenced without a version, is met by its new version.
            "符号缺失，存在兼容风险": f"{tree}/{LIBDIR}/libquendfix.so.1\n{tree}/{LIBDIR}/libquendver.so.1",
            # The package name stayed, the soname changed.
            "链接库缺失": f"{LIBDIR}/libquendold.so.1",
            "python语法兼容风险": "/usr/lib/python3/dist-packages/quend_viewer/legacy.py",
        },
        "libquendfix1:amd64 ( libquendfix1:amd64 )": {
            "软件内包含基础系统库，可能会改变运行环境": f"{NEW_LIBDIR}/libquendextra.so.1",
        },
    }


def summary_counts(out):
    """Findings per check from the summary."""
    lines = out.split("findings per check:\n")[1].split("  result database:")[0].splitlines()
    return {name: int(count) for name, count in (line.split() for line in lines)}


def summary_line(out, title):
    """What the summary says under a title: the count on its line, and the
    names on the lines indented below it."""
    lines = out.splitlines()
    at = next(index for index, line in enumerate(lines) if line.startswith(f"  {title}:"))
    names = itertools.takewhile(lambda line: line.startswith("    "), lines[at + 1:])
    return " ".join([lines[at].split(":", 1)[1].strip(), *(line.strip() for line in names)])


def test_check_against_the_target_release_reports_what_would_break(checked):
    status, out, err = checked["target"]
    assert status == 1, out + err
    assert "Traceback" not in err
    result = checked["result"]["target"]
    rows = ReportRows((result / "report" / "report.html").read_text(encoding="utf-8")).rows
    assert rows == expected_target_findings(result)
    assert summary_line(out, "packages checked") == "6"
    assert summary_line(out, "not installed") == "1 quend-not-installed"
    assert summary_line(out, "incompatible packages") == "2 libquendfix1:amd64 quend-broken"
    assert summary_line(out, "cannot be repaired") == "1 Quend Broken"
    assert summary_line(out, "packages with other findings") == "1 quend-viewer"
    # base-files' postinst names a bashrc: the distribution's own packages
    # are no matter of the packaged-library checks.
    assert "passed over by the packaged-library checks: 1 (the distribution's own packages)\n" in out
    assert ("passed over by the target-release checks: 2 (upgraded with the release)\n"
            "    libquendfix1:amd64 libquendt1\n") in out
    counts = summary_counts(out)
    assert {name: n for name, n in counts.items() if n} == {
        "DiffPreupgradeCompare": 2, "SysLibInDeb": 1, "DtSysLibInDeb": 1, "DiffSymCompare": 5, "DesktopCompare": 1,
        "PythonImportCompare": 1}
    # What was collected for the checks that found nothing: an unchanged
    # configuration file, service and desktop entry are no finding.
    with sqlite3.connect(result / "result.db") as conn:
        def rows_of(sql):
            return conn.execute(sql).fetchall()
        assert rows_of("SELECT debname, file, info FROM CONFINFO WHERE debname='quend-viewer'") == [
            ("quend-viewer", "/etc/quend-viewer/viewer.conf", "colour = blue\n")]
        assert rows_of("SELECT debname, file FROM SERVICEINFO") == [
            ("quend-viewer", "/lib/systemd/system/quend-viewer.service")]
        assert rows_of("SELECT debname, systemd FROM SYSTEMDSTRONGDEPENDINFO") == [("quend-viewer", "dbus.service")]
        assert rows_of("SELECT debname, exec FROM DESKTOPINFO WHERE debname='quend-viewer'") == [
            ("quend-viewer", "/usr/bin/quend-viewer")]
        # Only what another package supplies is an import to check; the
        # attribute scan resolves it on this system.
        imports = rows_of("SELECT pyimport, ast FROM PYTHONIMPORTINFO "
                          "WHERE file = '/usr/lib/python3/dist-packages/quend_viewer/main.py'")
        assert sorted(imports) == [("/usr/lib/python3/dist-packages/yaml/__init__.py|python3-yaml\n", ""),
                                   ("yaml", "")]
        # The target-release steps judge the packages that stay.
        assert {row[0] for row in rows_of("SELECT deb_name FROM NEWOSDEPENDINFO")} == {
            "quend-viewer", "quend-broken"}
        assert {row[0] for row in rows_of("SELECT debname FROM NEWOSREQUIREINFO")} == {"quend-viewer", "quend-broken"}
    # Read through a pipe: the bar is plain lines, no terminal codes.
    assert "\033" not in out
    progress = "".join(f"  {n}/{len(INSTALLED)} {name}\n" for n, name in enumerate(INSTALLED, 1))
    assert f"[6/16] ElfInfo\n{progress}" in out


def test_findings_that_mark_no_package_still_fail_the_check(checked):
    status, out, err = checked["viewer"]
    assert status == 1, out + err
    assert summary_line(out, "incompatible packages") == "0" and summary_line(out, "cannot be repaired") == "0"
    assert summary_line(out, "packages with other findings") == "1 quend-viewer"


def test_a_target_release_that_cannot_be_updated_ends_the_check(checked, packages):
    status, out, err = checked["broken_target"]
    assert status == 2, out + err
    # APT's own message, then what the check makes of it.
    assert "no-repository" in err and "E:" in err
    assert f"check: --target {packages['broken_list']}: the package index of the target release could not be updated" in err
    assert "Traceback" not in err and "[1/16]" not in out
    assert checked["result_kept"]


# Checks of one home against the release, started at once: two, then three
# while this process holds the home as a running check does; then checks of
# two homes whose configurations name one result folder, alone and two at
# once while this process holds that folder.
AT_ONCE = INSTALL + """
    import sqlite3
    from helpers import check_runs, holding_folder, holding_home

    def start(home=env["HOME"]):
        return subprocess.Popen([sys.executable, env["CHECK"], "--packages", "quend-viewer", "--target", env["TARGET"]],
                                env=dict(env, HOME=home), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)

    def finish(proc):
        out, err = proc.communicate()
        return [proc.returncode, out, err]

    def recorded(folder=os.path.join(env["HOME"], ".quend/Sulvane")):
        with sqlite3.connect(os.path.join(folder, "result.db")) as conn:
            return [conn.execute("PRAGMA integrity_check").fetchone()[0], sorted(conn.iterdump())]

    outcome = {"alone": finish(start())}
    outcome["alone_recorded"] = recorded()
    outcome["two"] = [finish(proc) for proc in [start(), start()]]
    outcome["two_recorded"] = recorded()
    with holding_home(env["HOME"]):
        three = [start() for _ in range(3)]
        outcome["said"] = [proc.stderr.readline() for proc in three]
    outcome["three"] = [finish(proc) for proc in three]
    outcome["three_recorded"] = recorded()
    outcome["runs"] = check_runs(os.path.join(env["HOME"], ".quend/Sulvane/check.log"))

    shared, homes = env["SHARED"], json.loads(env["HOMES"])
    for home in homes:
        os.makedirs(os.path.join(home, ".quend/Sulvane"))
        with open(os.path.join(home, ".quend/Sulvane/config.yaml"), "w") as f:
            f.write(f"save_path: {shared}\\n")
    outcome["shared_alone"] = finish(start(homes[0]))
    with holding_folder(shared):
        pair = [start(home) for home in homes]
        outcome["shared_said"] = [proc.stderr.readline() for proc in pair]
    outcome["shared_pair"] = [finish(proc) for proc in pair]
    outcome["shared_recorded"] = recorded(shared)[0]
    outcome["shared_runs"] = [check_runs(os.path.join(home, ".quend/Sulvane/check.log"))[-1] for home in homes]
    outcome["holder"] = os.getpid()
    print(json.dumps(outcome))
"""


@pytest.fixture(scope="module")
def at_once(packages):
    base = packages["base"]
    home = base / "at-once-home"
    home.mkdir()
    homes = [str(base / "shared-home-a"), str(base / "shared-home-b")]
    upper = base / "at-once-upper"
    proc = run_in_namespace(AT_ONCE, overlays={"/usr": upper / "usr", "/etc": upper / "etc", "/var": upper / "var"},
                            env={"HOME": str(home), "DEBS": json.dumps(packages["debs"]),
                                 "TARGET": packages["source_list"], "CHECK": str(ROOT / "driver" / "check.py"),
                                 "SHARED": str(base / "shared-result"), "HOMES": json.dumps(homes)},
                            timeout=2400)
    outcome = json.loads(proc.stdout)
    outcome["shared"], outcome["homes"] = str(base / "shared-result"), homes
    return outcome, home / ".quend" / "Sulvane"


def after_summary(out):
    return out.partition("\nSummary\n")[2]


def test_checks_of_one_home_at_once_run_one_after_another(at_once):
    """Each check of the home against the release, started while another
    runs, ends as one alone does: none reads the private index another
    rebuilds. A check that finds the home held says once whom it waits
    for; the result database is whole."""
    outcome, result = at_once
    status, out, err = outcome["alone"]
    assert status == 1 and "check: " not in err, out + err
    for status_at_once, out_at_once, err_at_once in outcome["two"] + outcome["three"]:
        assert (status_at_once, after_summary(out_at_once)) == (status, after_summary(out)), out_at_once + err_at_once
        assert "Traceback" not in err_at_once
        assert err_at_once.count("check: waiting for ") <= 1, err_at_once
    assert outcome["said"] == [f"check: waiting for the check (PID {outcome['holder']}) that holds {result}\n"] * 3
    assert outcome["alone_recorded"][0] == "ok"
    assert outcome["two_recorded"] == outcome["three_recorded"] == outcome["alone_recorded"]
    assert len(outcome["runs"]) == 6 and one_after_another(outcome["runs"])


def test_checks_of_two_homes_that_save_in_one_folder_run_one_after_another(at_once):
    """Two homes whose configurations name one result folder: their checks
    against the release, started while that folder is held, each say once
    that they wait for its holder, never run at the same time, and each
    ends as one alone does."""
    outcome, _ = at_once
    shared, homes = outcome["shared"], outcome["homes"]
    status, out, err = outcome["shared_alone"]
    assert status == 1 and "check: " not in err, out + err
    alone = after_summary(out).replace(homes[0], "HOME")
    assert f"result database: {shared}/result.db" in alone
    assert outcome["shared_said"] == [f"check: waiting for the check (PID {outcome['holder']}) that holds {shared}\n"] * 2
    for home, (status_at_once, out_at_once, err_at_once) in zip(homes, outcome["shared_pair"]):
        assert (status_at_once, after_summary(out_at_once).replace(home, "HOME")) == (status, alone), err_at_once
        # Said once, before this line: read as shared_said.
        assert "Traceback" not in err_at_once and "check: waiting for " not in err_at_once, err_at_once
    assert one_after_another(outcome["shared_runs"])
    assert outcome["shared_recorded"] == "ok"


def test_symbol_database_marks_the_packages_it_breaks(checked):
    status, out, err = checked["symbol_db"]
    assert status == 1, out + err
    result = checked["result"]["symbol_db"]
    rows = ReportRows((result / "report" / "report.html").read_text(encoding="utf-8")).rows
    # Version 2.0 of libquendfix1 loses fix_lost; libc.so.6 is marked removed.
    assert rows["Quend Viewer ( quend-viewer )"]["符号数据库符号兼容检测不通过"] == "libquendfix.so.1"
    assert rows["Quend Viewer ( quend-viewer )"]["链接库缺失"] == f"{LIBDIR}/libc.so.6"
    assert rows["Quend Broken ( quend-broken )"]["链接库缺失"] == f"{LIBDIR}/libc.so.6"
    assert summary_line(out, "incompatible packages") == "3 libquendfix1:amd64 quend-broken quend-viewer"
    assert "no base symbol list in the symbol database: libc.so.6 (libc6)" in (result / "check.log").read_text()


def test_repair_after_the_upgrade_restores_what_the_check_recorded(checked):
    status, out, err = checked["repair"]
    assert status == 0, out + err
    assert checked["conf_after_repair"] == ["colour = blue\n", 0o644]
    # The repair runs no check: the record stays for another try.
    result = checked["result"]["target"]
    with sqlite3.connect(result / "result.db") as conn:
        recorded = conn.execute("SELECT info FROM CONFINFO WHERE debname='quend-viewer'").fetchall()
    assert recorded == [("colour = blue\n",)]
    assert "[1/2] ThirdConf" in out and "packages checked" not in out


def test_report_page_shows_the_findings_in_a_browser(checked, browser):
    from selenium.webdriver.support.ui import Select

    result = checked["result"]["target"]
    expected = expected_target_findings(result)
    browser.get((result / "report" / "report.html").as_uri())
    shown = {}
    for row in browser.find_elements("css selector", "tr")[1:]:
        label = row.find_element("css selector", "td").text
        select = Select(row.find_element("css selector", "select"))
        details = row.find_element("css selector", "td.details")
        risks = [option.text for option in select.options]
        shown[label] = {}
        for risk in risks:
            select.select_by_visible_text(risk)
            shown[label][risk] = details.text
    # What the page shows: the browser trims the trailing line end.
    assert shown == {label: {risk: text.rstrip("\n") for risk, text in risks.items()}
                     for label, risks in expected.items()}


def reindex(folder, stanzas):
    """The flat repository's Packages index made anew from the archives
    apt-ftparchive can read, with `stanzas` (hand-written) added, and its
    Release file to match."""
    subprocess.run("apt-ftparchive packages . > Packages", shell=True, cwd=folder, check=True, capture_output=True)
    with open(folder / "Packages", "a") as index:
        index.write("".join(f"\n{stanza.strip()}\n" for stanza in stanzas))
    subprocess.run("apt-ftparchive release . > ../Release && mv ../Release .", shell=True, cwd=folder, check=True,
                   capture_output=True)


def unreadable_stanza(folder, name, arch, content):
    """Puts an archive of `content` (no .deb) into the repository; the
    index entry that describes it."""
    import hashlib

    archive = f"{name}_2.0_{arch}.deb"
    (folder / archive).write_bytes(content)
    return (f"Package: {name}\nVersion: 2.0\nArchitecture: {arch}\nFilename: ./{archive}\nSize: {len(content)}\n"
            f"SHA256: {hashlib.sha256(content).hexdigest()}\nDescription: test package\n")


@pytest.fixture(scope="module")
def unreadable(tmp_path_factory):
    """Installed: quend-pyreader, whose program imports a module of each of
    three Python packages, and quend-symuser, which links libqzsym.so.1 of
    libqzsym1. None of their newer versions in the release can be read:
    python3-qzzero is an empty file (which APT will not fetch), libqzsym1 no
    archive at all, python3-qzdots holds a member that climbs out of its
    tree, and the index places python3-qzout's archive outside the
    repository."""
    base = tmp_path_factory.mktemp("unreadable")
    build, work, target_work = base / "build", base / "debs", base / "target-debs"
    for folder in (build, work, target_work, base / "outside"):
        folder.mkdir()
    lib = compile_c("int qz_call(void) { return 1; }", build / "libqzsym.so.1", shared=True, soname="libqzsym.so.1")
    user = compile_c("int qz_call(void);\nint main(void) { return qz_call(); }", build / "quend-symuser",
                     libs=[str(lib)])
    modules = ["qzzero", "qzdots", "qzout"]
    debs = [build_deb(work, f"python3-{name}", "1.0", arch="all",
                      files={f"/usr/lib/python3/dist-packages/{name}.py": "def call():\n    pass\n"})
            for name in modules]
    debs += [build_deb(work, "quend-pyreader", "1.0", arch="all", files={
                 "/usr/share/quend-pyreader/reader.py": "".join(f"import {name}\n" for name in modules)}),
             build_deb(work, "libqzsym1", "1.0", files={f"{LIBDIR}/libqzsym.so.1": lib}),
             build_deb(work, "quend-symuser", "1.0", depends="libqzsym1", files={"/usr/bin/quend-symuser": user})]
    repo = base / "repo"
    local_repository(repo, [hand_made_deb(target_work / "python3-qzdots_2.0_all.deb", "python3-qzdots", "2.0",
                                          members={"./usr/lib/python3/dist-packages/qzdots.py": b"x = 1\n",
                                                   "./../qzdots-escape.py": b"y = 1\n"})])
    outside = build_deb(base / "outside", "python3-qzout", "2.0", arch="all",
                        files={"/usr/lib/python3/dist-packages/qzout.py": "def call():\n    pass\n"})
    out_stanza = subprocess.run(["apt-ftparchive", "packages", "."], cwd=base / "outside", check=True,
                                capture_output=True, text=True).stdout.strip()
    reindex(repo, [out_stanza.replace("Filename: ./", "Filename: ../outside/"),
                   unreadable_stanza(repo, "python3-qzzero", "all", b""),
                   unreadable_stanza(repo, "libqzsym1", "amd64", b"not an archive\n")])
    assert "Filename: ../outside/python3-qzout_2.0_all.deb" in (repo / "Packages").read_text()
    run = INSTALL + """
    outcome = {}
    for package in ("quend-pyreader", "quend-symuser"):
        home = os.path.join(env["BASE"], package)
        proc = subprocess.run([sys.executable, env["CHECK"], "--packages", package, "--target", env["TARGET"]],
                              env=dict(env, HOME=home), capture_output=True, text=True, stdin=subprocess.DEVNULL)
        outcome[package] = [proc.returncode, proc.stdout, proc.stderr]
    print(json.dumps(outcome))
    """
    upper = base / "upper"
    proc = run_in_namespace(run, overlays={"/usr": upper / "usr", "/etc": upper / "etc", "/var": upper / "var"},
                            env={"BASE": str(base), "DEBS": json.dumps([str(deb) for deb in debs]),
                                 "TARGET": str(repo.with_name("repo.list")), "CHECK": str(ROOT / "driver" / "check.py")},
                            timeout=900)
    outcome = json.loads(proc.stdout)
    return {package: (*outcome[package], base / package / ".quend" / "Sulvane") for package in outcome}


@pytest.mark.parametrize("package, not_judged, why", [
    ("quend-pyreader", "3 python3-qzdots python3-qzout python3-qzzero", {
        "python3-qzzero": "it could not be downloaded",
        "python3-qzdots": "its archive could not be unpacked",
        "python3-qzout": "its archive lies outside the repository"}),
    ("quend-symuser", "1 libqzsym1", {"libqzsym1": "its archive could not be unpacked"}),
])
def test_release_packages_that_cannot_be_read_are_not_judged(unreadable, package, not_judged, why):
    """Neither judged as gone nor as absent from the release, but named, and
    the check gives no clean verdict; the log says why."""
    status, out, err, result = unreadable[package]
    assert status == 1, out + err
    assert "Traceback" not in err
    assert summary_line(out, "release packages not judged") == not_judged
    rows = ReportRows((result / "report" / "report.html").read_text(encoding="utf-8")).rows
    findings = json.dumps(rows, ensure_ascii=False)
    assert not any(module in findings for module in ("qzzero", "qzdots", "qzout", "libqzsym"))
    log = (result / "check.log").read_text()
    for name, reason in why.items():
        assert f"release package {name} not judged: {reason}" in log
    # The file the index points at outside the repository is never fetched.
    assert not [path for path in (result / "cache").rglob("*qzout*")]
