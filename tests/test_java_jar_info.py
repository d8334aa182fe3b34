"""JavaJarInfo: each package's Java archives with the Java runtime's version
text, with a stub launcher on PATH, without any launcher, and with the real
one where it is installed."""
import shutil
import subprocess
import time
import zipfile

import pytest

from helpers import RecordingLog

from Sulvane import harvest_payload as hp
from Sulvane.sqlstore import MorvikUpGradeDataBase

STUB_VERSION = 'openjdk version "11.0.99" 2099-01-01\nRuntime Environment (build 11.0.99+1-Stub)\n'


@pytest.fixture
def database(tmp_path):
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    yield db
    db.close()


@pytest.fixture
def stub_java(path_stubs, tmp_path):
    """A java that counts its runs and writes a fixed -version text; with
    -jar it exits with the status named in the archive's name."""
    calls = tmp_path / "java_calls"
    path_stubs.add("java", f"""\
        echo "$@" >> {calls}
        if [ "$1" = "-version" ]; then printf '%s' '{STUB_VERSION}' >&2; echo on-stdout; exit 0; fi
        case "$2" in
          *hang*) exec sleep 60 ;;
          *fail*) exit 3 ;;
        esac
        exit 0
    """)
    return calls


def rows(db):
    return db.select_all("SELECT debname, jarfile, version FROM JARINFO")


def test_class_frame_and_namespace_place():
    names = [n for n in vars(hp) if not n.startswith("__")]
    assert names[-3:] == ["PythonImportInfo", "_find_python_file_cached", "JavaJarInfo"]
    assert hp.JavaJarInfo.__bases__ == (hp.BaseDebInfo,)
    assert [n for n in vars(hp.JavaJarInfo) if not n.startswith("__") or n == "__init__"] == [
        "name", "description", "table", "__init__", "check_basic_compatibility", "get_java_version",
        "collect_jar_info", "collect_info"]
    assert (hp.JavaJarInfo.name, hp.JavaJarInfo.description) == ("jarinfo", "收集Jar包兼容性")
    assert hp.JavaJarInfo.table == ("\n        CREATE TABLE JARINFO(\n        debname TEXT  NOT NULL,"
                                    "\n        jarfile   TEXT    NOT NULL,\n        version     TEXT    NOT NULL)")


def test_archives_per_package_with_one_version_text(database, stub_java):
    deb_dict = {
        "app": ["/usr/share/app/lib/a.jar", "/usr/share/app/README", "/usr/share/app/lib/b.jar"],
        "odd": ["/usr/bin/ajar", "/usr/share/odd/X.JAR", "/usr/share/odd/y.jar.gz"],
        "none": ["/usr/bin/none"],
        "empty": [],
    }
    hp.JavaJarInfo(database, RecordingLog(), deb_dict, {}).run()
    assert rows(database) == [
        ("app", "/usr/share/app/lib/a.jar\n/usr/share/app/lib/b.jar\n", STUB_VERSION),
        ("odd", "/usr/bin/ajar\n", STUB_VERSION),
    ]
    assert stub_java.read_text() == "-version\n"


def test_no_packages_still_asks_java_once(database, stub_java):
    hp.JavaJarInfo(database, RecordingLog(), {}, {}).run()
    assert rows(database) == [] and stub_java.read_text() == "-version\n"


def test_missing_java_stores_the_shell_message(database, tmp_path, monkeypatch):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    collector = hp.JavaJarInfo(database, RecordingLog(), {"app": ["/opt/app/app.jar"]}, {})
    collector.run()
    ((_, _, version),) = rows(database)
    assert "java" in version and "not found" in version and version.endswith("\n")
    assert collector.check_basic_compatibility("/opt/app/app.jar") is False


def test_rows_wait_for_a_commit(tmp_path, stub_java):
    path = str(tmp_path / "result.db")
    db = MorvikUpGradeDataBase.create(path)
    collector = hp.JavaJarInfo(db, RecordingLog(), {"app": ["/opt/app/app.jar"]}, {})
    collector.create_table()
    collector.collect_info()
    other = MorvikUpGradeDataBase(path)
    assert rows(other) == []
    db.commit()
    assert len(rows(other)) == 1


def test_basic_compatibility_by_exit_status_and_time_limit(stub_java):
    collector = hp.JavaJarInfo(None, RecordingLog(), {}, {})
    assert collector.check_basic_compatibility("/opt/app/good.jar") is True
    assert collector.check_basic_compatibility("/opt/app/fail.jar") is False
    assert collector.check_basic_compatibility("/opt/app/nul\0.jar") is False
    assert collector.check_basic_compatibility(None) is False
    started = time.monotonic()
    assert collector.check_basic_compatibility("/opt/app/hang.jar") is False
    assert 9 < time.monotonic() - started < 30
    assert stub_java.read_text().splitlines()[:2] == ["-jar /opt/app/good.jar --version",
                                                       "-jar /opt/app/fail.jar --version"]


@pytest.mark.skipif(not shutil.which("java", path="/usr/bin:/bin"), reason="no Java runtime installed")
def test_real_java(database, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    expected = subprocess.run(["java", "-version"], capture_output=True, text=True).stderr
    no_main = tmp_path / "nomain.jar"
    with zipfile.ZipFile(no_main, "w") as jar:
        jar.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n\n")
    not_a_jar = tmp_path / "text.jar"
    not_a_jar.write_text("plain text\n")
    collector = hp.JavaJarInfo(database, RecordingLog(), {"app": [str(no_main), str(not_a_jar)]}, {})
    collector.run()
    assert rows(database) == [("app", f"{no_main}\n{not_a_jar}\n", expected)]
    assert expected.startswith(("openjdk version", 'java version'))
    assert collector.check_basic_compatibility(str(no_main)) is False
    assert collector.check_basic_compatibility(str(not_a_jar)) is False
