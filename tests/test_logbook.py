"""Sulvane.logbook: the stand-in log class."""
import re

import pytest

from Sulvane import logbook

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|ERROR|DEBUG) (.*)$")


def logged(path):
    return [LINE.match(line).groups() for line in path.read_text(encoding="utf-8").splitlines()]


def test_lines_go_to_the_file_and_errors_also_to_stderr(tmp_path, capsys):
    path = tmp_path / "run.log"
    log = logbook.Log(str(path))
    assert path.exists() and path.read_text() == ""
    log.info("ldd_losts uncompat package add:foo")
    log.debug("中文 调试")
    log.error("parse_qt_conf 读取失败 /opt/x/qt.conf: boom")
    assert logged(path) == [("INFO", "ldd_losts uncompat package add:foo"), ("DEBUG", "中文 调试"),
                            ("ERROR", "parse_qt_conf 读取失败 /opt/x/qt.conf: boom")]
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.rstrip().endswith("ERROR parse_qt_conf 读取失败 /opt/x/qt.conf: boom")


def test_two_logs_share_a_file_and_odd_texts_are_kept(tmp_path):
    path = tmp_path / "shared.log"
    first, second = logbook.Log(path), logbook.Log(str(path))
    first.info("a")
    second.info("bad name /opt/\udcff")
    first.info(42)
    assert logged(path) == [("INFO", "a"), ("INFO", "bad name /opt/\\udcff"), ("INFO", "42")]


def test_unwritable_log_file_fails_at_construction(tmp_path):
    with pytest.raises(FileNotFoundError):
        logbook.Log(str(tmp_path / "no-such-folder" / "run.log"))


@pytest.mark.parametrize("planted", ["link", "fifo"])
def test_the_log_is_a_regular_file_of_its_own(tmp_path, planted):
    """A link put where the log is, also after it was opened, is never
    written through; a FIFO there does not hold the run up."""
    import os

    path, target = tmp_path / "run.log", tmp_path / "target"
    target.write_text("untouched")
    log = logbook.Log(str(path))
    log.info("first")
    path.unlink()
    path.symlink_to(target) if planted == "link" else os.mkfifo(path)
    with pytest.raises(OSError):
        log.info("second")
    assert target.read_text() == "untouched"
