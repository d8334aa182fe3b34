"""Sulvane.prefs_kit: config.yaml lookup, the default file, the settings and
the two database stores."""
import json
import os
import sqlite3

import pytest
import yaml

from helpers import RecordingLog, run_fresh, run_in_namespace

from Sulvane import prefs_kit, sqlstore
QuendConf = prefs_kit.QuendConf

DEFAULT_TEXT = (
    "# quend配置文件\n"
    "# 软件包依赖检查\n"
    "deb_list:\n"
    "  - partner-browser-stable\n"
    "\n"
    "# 是否输出软件包依赖检查结果\n"
    "output_result: no\n"
    "\n"
    "# 系统内第三方软件包信息收集\uff08在/usr/share/applications内存放desktop文件的软件包\uff09\n"
    "third_app: no\n"
    "\n"
    "# 输出文件存放路径 默认放在/home/user/.quend下\n"
    "save_path: null\n"
    "\n"
    "# 是否使用在线源进行升级检测\n"
    "# no('使用本地源')|morvik-v4|morvik-v10|morvik-v10-sp1|custom|自行指定.list\n"
    "source: no\n")
# The per-user result folder of this process: .quend/Sulvane in its home.
RESULT_PATH = os.path.join(os.path.expanduser("~"), ".quend", "Sulvane")
REGENERATING = "配置文件不存在\uff0c正在重新生成\u00b7\u00b7\u00b7"
SETTINGS = ["deb_list", "collect_list", "compare_list", "output_result", "third_app", "save_path",
            "deb_file_path", "report_format", "source"]

# Constructs a QuendConf in a fresh interpreter (result_path is fixed at
# import) and prints its settings, conf_path and log lines as JSON.
CONSTRUCT = """
import json, sys
import Sulvane.prefs_kit as p
from helpers import RecordingLog
log = RecordingLog()
try:
    conf = p.QuendConf(log)
    state = {k: getattr(conf, k) for k in %r + ["conf_path"]}
except Exception as e:
    state = {"error": type(e).__name__}
print(json.dumps([state, log.texts(), p.result_path]))
""" % SETTINGS


def construct(home, opt=None):
    """QuendConf(log) with HOME at `home`; `opt` is the text of the
    installation file (faked in a private /opt), or None for none."""
    if opt is None:
        proc = run_fresh(CONSTRUCT, env={"HOME": str(home)})
    else:
        setup = ("import os\nos.makedirs('/opt/quend/Sulvane')\n"
                 f"open('/opt/quend/Sulvane/config.yaml', 'w').write({opt!r})\n")
        proc = run_in_namespace(setup + CONSTRUCT, tmpfs=["/opt"], env={"HOME": str(home)})
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_class_shape():
    assert [n for n in vars(prefs_kit) if not n.startswith("__")] == ["os", "yaml", "result_path", "opt_path",
                                                                      "MorvikUpGradeDataBase", "QuendConf"]
    assert [n for n in vars(QuendConf) if not n.startswith("__") or n == "__init__"] == [
        "conf_file", "source_list", "default_conf_content", "__init__", "conf_init", "get_conf",
        "save_conf_2_db", "save_conf_2_db_direct", "_insert_conf_to_db"]
    assert QuendConf.conf_file == "{}/config.yaml"
    assert QuendConf.source_list == ["morvik-v4", "morvik-v10", "morvik-v10-sp1", "custom"]
    assert QuendConf.default_conf_content == DEFAULT_TEXT and len(DEFAULT_TEXT.splitlines()) == 17


@pytest.mark.parametrize("folder_exists", [False, True])
def test_default_file_written_when_none_exists(tmp_path, folder_exists):
    home = tmp_path / "home"
    result = home / ".quend" / "Sulvane"
    if folder_exists:
        result.mkdir(parents=True)
    state, lines, result_path = construct(home)
    assert result_path == str(result)
    conf = result / "config.yaml"
    assert conf.read_text() == QuendConf.default_conf_content
    assert lines == [REGENERATING, f"config.yaml 文件位置{conf}"]
    # The written default lacks four keys: they keep their initial values.
    assert state == {"deb_list": ["partner-browser-stable"], "collect_list": [], "compare_list": [],
                     "output_result": False, "third_app": False, "save_path": str(result),
                     "deb_file_path": None, "report_format": None, "source": False, "conf_path": str(conf)}


def test_default_file_is_written_whole_in_place_of_a_dangling_link(tmp_path):
    """Written through a new file and a rename: a check that reads it
    while it is written reads all of it, and a link standing at its path
    (naming nothing, so no file is there) is replaced, never written
    through."""
    home = tmp_path / "home"
    result = home / ".quend" / "Sulvane"
    result.mkdir(parents=True)
    target = tmp_path / "elsewhere.yaml"
    (result / "config.yaml").symlink_to(target)
    state, lines, _ = construct(home)
    conf = result / "config.yaml"
    assert not conf.is_symlink() and conf.read_text() == QuendConf.default_conf_content
    assert not target.exists() and sorted(p.name for p in result.iterdir()) == ["config.yaml"]
    assert lines == [REGENERATING, f"config.yaml 文件位置{conf}"] and state["conf_path"] == str(conf)


def test_per_user_file_wins_over_installation_file(tmp_path):
    home = tmp_path / "home"
    result = home / ".quend" / "Sulvane"
    result.mkdir(parents=True)
    (result / "config.yaml").write_text("deb_list: [mine]\nsource: morvik-v10\n")
    state, lines, _ = construct(home, opt="deb_list: [installed]\n")
    assert state["deb_list"] == ["mine"] and state["source"] == "morvik-v10"
    assert lines == [f"config.yaml 文件位置{result}/config.yaml"]


def test_installation_file_used_when_no_per_user_file(tmp_path):
    home = tmp_path / "home"
    state, lines, _ = construct(home, opt="deb_list: [installed]\nsave_path: /srv/out\n")
    assert state["deb_list"] == ["installed"] and state["save_path"] == "/srv/out"
    assert state["conf_path"] == "/opt/quend/Sulvane/config.yaml"
    assert lines == ["config.yaml 文件位置/opt/quend/Sulvane/config.yaml"]
    assert not (home / ".quend").exists()


def test_unwritable_result_folder_fails_after_the_first_message(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".quend").write_text("a file where a folder belongs")
    state, lines, _ = construct(home)
    assert state == {"error": "NotADirectoryError"}
    assert lines == [REGENERATING]


def loaded(tmp_path, text, log=None):
    """get_conf() on a file, without construction (which would look at this
    process's own home folder)."""
    conf = object.__new__(QuendConf)
    conf.log = log
    for key in SETTINGS:
        setattr(conf, key, "unset")
    path = tmp_path / "config.yaml"
    path.write_text(text)
    conf.conf_path = str(path)
    conf.get_conf()
    return conf


@pytest.mark.parametrize("text, key, expected", [
    ("save_path: null", "save_path", RESULT_PATH),
    ("save_path:", "save_path", RESULT_PATH),
    ("save_path: no", "save_path", RESULT_PATH),
    ("save_path: ''", "save_path", RESULT_PATH),
    ("save_path: /srv/out", "save_path", "/srv/out"),
    ("output_result: yes", "output_result", True),
    ("third_app: off", "third_app", False),
    ("third_app: On", "third_app", True),
    ("source: no", "source", False),
    ("source: morvik-v10", "source", "morvik-v10"),
    ("source: /home/u/my.list", "source", "/home/u/my.list"),
    ("deb_list: [a, b]", "deb_list", ["a", "b"]),
    ("deb_list:\n  - a\n  - b", "deb_list", ["a", "b"]),
    ("collect_list: [x]", "collect_list", ["x"]),
    ("compare_list: [y]", "compare_list", ["y"]),
    ("deb_file_path: /tmp/debs", "deb_file_path", "/tmp/debs"),
    ("report_format: 3", "report_format", 3),
])
def test_each_setting_loads(tmp_path, text, key, expected):
    assert getattr(loaded(tmp_path, text), key) == expected


@pytest.mark.parametrize("text, key, value, expected", [
    ("deb_list: bash", "deb_list", "bash", []),           # not the packages b, a, s, h
    ("deb_list:", "deb_list", None, []),
    ("collect_list: {a: 1}", "collect_list", {"a": 1}, []),
    ("third_app: 'no'", "third_app", "no", False),         # a quoted text is no switch
    ("output_result: 1", "output_result", 1, False),
    ("save_path: 5", "save_path", 5, RESULT_PATH),
    ("save_path: [a]", "save_path", ["a"], RESULT_PATH),
    ("source: yes", "source", True, None),
    ("source: 10", "source", 10, None),
])
def test_settings_of_the_wrong_kind_take_their_defaults(tmp_path, text, key, value, expected):
    log = RecordingLog()
    conf = loaded(tmp_path, text, log)
    assert getattr(conf, key) == expected
    assert log.lines == [("error", f"config.yaml: {key} 的值 {value!r} 类型错误，使用默认值 ({tmp_path}/config.yaml)")]


@pytest.mark.parametrize("text, key, expected", [
    ("save_path: ~/results", "save_path", "/home/someone/results"),
    ("source: ~/lists/next.list", "source", "/home/someone/lists/next.list"),
    ("deb_file_path: ~/debs", "deb_file_path", "/home/someone/debs"),
    ("save_path: /srv/~x", "save_path", "/srv/~x"),
    ("report_format: ~/x", "report_format", "~/x"),
])
def test_a_leading_tilde_in_a_path_setting_is_the_home_folder(tmp_path, monkeypatch, text, key, expected):
    monkeypatch.setenv("HOME", "/home/someone")
    log = RecordingLog()
    assert getattr(loaded(tmp_path, text, log), key) == expected
    assert log.lines == []


def test_missing_keys_take_initial_values(tmp_path):
    conf = loaded(tmp_path, "source: custom\n")
    assert [getattr(conf, k) for k in SETTINGS] == [[], [], [], False, False, RESULT_PATH,
                                                    None, None, "custom"]


@pytest.mark.parametrize("text, error", [
    ("", TypeError),                       # empty document: None
    ("- a\n- b\n", TypeError),             # a list
    ("just text\n", TypeError),
    ("5\n", TypeError),
    ("a: [1,\n", yaml.YAMLError),
    ("a: 1\n---\nb: 2\n", yaml.YAMLError),  # two documents
])
def test_bad_documents_fail_and_change_nothing(tmp_path, text, error):
    with pytest.raises(error) as failure:
        loaded(tmp_path, text)
    if error is TypeError:
        # the interpreter's own complaint about subscripting the document
        with pytest.raises(TypeError) as own:
            yaml.safe_load(text)["deb_list"]
        assert str(failure.value) == str(own.value)
    else:
        assert str(tmp_path / "config.yaml") in str(failure.value)   # the parser names the file
    conf = object.__new__(QuendConf)
    conf.deb_list = ["kept"]
    (tmp_path / "c.yaml").write_text(text)
    conf.conf_path = str(tmp_path / "c.yaml")
    with pytest.raises(error):
        conf.get_conf()
    assert conf.deb_list == ["kept"]


def alias_bomb(levels, key="deb_list"):
    """A document whose aliases double as lists of nine, `levels` deep:
    9 ** (levels + 1) names in a few lines."""
    lines = ['l0: &l0 [x, x, x, x, x, x, x, x, x]']
    lines += [f"l{n}: &l{n} [{', '.join([f'*l{n - 1}'] * 9)}]" for n in range(1, levels + 1)]
    return "\n".join(lines + [f"{key}: *l{levels}"]) + "\n"


@pytest.mark.parametrize("text, refused", [
    (alias_bomb(8), "more than 100000"),
    (alias_bomb(5, key="collect_list"), "more than 100000"),
    ("deb_list: &a [bash, *a]\n", "endless"),
], ids=["8-levels", "5-levels", "holds-itself"])
def test_aliases_that_expand_beyond_reason_are_refused(tmp_path, text, refused):
    with pytest.raises(ValueError) as failure:
        loaded(tmp_path, text)
    assert str(failure.value) == f"{tmp_path}/config.yaml: its aliases expand to {refused} values; refused"


def test_aliases_of_a_sane_size_are_read():
    """A shared list, and 9 ** 4 names spelt with aliases."""
    def read(text):
        import tempfile
        from pathlib import Path
        with tempfile.TemporaryDirectory() as folder:
            return loaded(Path(folder), text)
    conf = read("base: &b [bash, dpkg]\ndeb_list: *b\ncollect_list: [*b, *b]\n")
    assert (conf.deb_list, conf.collect_list) == (["bash", "dpkg"], [["bash", "dpkg"]] * 2)
    assert len(read(alias_bomb(3)).deb_list) == 9


def test_a_long_value_of_the_wrong_kind_is_logged_shortened(tmp_path):
    log = RecordingLog()
    conf = loaded(tmp_path, f"deb_list: {'x' * 100_000}\nsource: [{', '.join(['a'] * 1000)}]\n", log)
    assert (conf.deb_list, conf.source) == ([], None)
    (_, deb_list), (_, source) = log.lines
    room = 300 + len(str(tmp_path))
    assert deb_list.startswith("config.yaml: deb_list 的值 'xxxx") and "..." in deb_list and len(deb_list) < room
    assert source.startswith("config.yaml: source 的值 ['a', 'a',") and "..." in source and len(source) < room


class TestStores:
    @pytest.fixture
    def db(self, tmp_path):
        db = sqlstore.MorvikUpGradeDataBase.create(str(tmp_path / "r.db"))
        yield db
        db.close()

    def rows(self, tmp_path):
        con = sqlite3.connect(tmp_path / "r.db")
        try:
            return [r[0] for r in con.execute("select config from CONFIGINFO")]
        finally:
            con.close()

    def test_file_store_takes_the_text_the_settings_were_read_from(self, tmp_path, db):
        """The file edited after loading: what is recorded is what was read."""
        read = "# as read\ndeb_list: [a]\n"
        conf = loaded(tmp_path, read)
        (tmp_path / "config.yaml").write_text("# edited after loading\ndeb_list: [a, b]\n")
        conf.save_conf_2_db(db)
        assert self.rows(tmp_path) == [read] and conf.deb_list == ["a"]
        con = sqlite3.connect(tmp_path / "r.db")
        sql = con.execute("select sql from sqlite_master where name = 'CONFIGINFO'").fetchone()[0]
        con.close()
        assert sql == "CREATE TABLE CONFIGINFO(\n        config   TEXT    NOT NULL)"

    def test_direct_store_is_a_yaml_dump_of_the_settings(self, tmp_path, db):
        conf = loaded(tmp_path, QuendConf.default_conf_content)
        conf.save_path = "/srv/out"
        conf.save_conf_2_db_direct(db)
        assert self.rows(tmp_path) == [
            "collect_list: []\ncompare_list: []\ndeb_file_path: null\ndeb_list:\n"
            "- partner-browser-stable\noutput_result: false\nreport_format: null\nsave_path: /srv/out\n"
            "source: false\nthird_app: false\n"]

    def test_direct_store_keeps_non_ascii_and_quotes_ambiguous_text(self, tmp_path, db):
        conf = loaded(tmp_path, "deb_list: ['中文包', 'yes']\n")
        conf.save_conf_2_db_direct(db)
        text = self.rows(tmp_path)[0]
        assert "- 中文包\n" in text and "- 'yes'\n" in text

    def test_second_store_fails_at_table_creation(self, tmp_path, db):
        conf = loaded(tmp_path, "deb_list: [a]\n")
        conf.save_conf_2_db(db)
        for store in (conf.save_conf_2_db, conf.save_conf_2_db_direct):
            with pytest.raises(sqlite3.OperationalError, match="already exists"):
                store(db)
        assert self.rows(tmp_path) == ["deb_list: [a]\n"]
