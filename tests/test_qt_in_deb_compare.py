"""QtInDebCompare: the system Qt it compares against, and its checks from the
result database and from the package file lists, on the gcc-built fake Qt
libraries and plugins of the Qt collection's tests."""
import os
from pathlib import Path

import pytest

from helpers import RecordingLog, lay_out
from test_qt_info import SYS_PLUGINS, plugin_packages, qt  # noqa: F401  (the shared fake Qt libraries)

from Sulvane import linkage_audit as la
from Sulvane.sqlstore import MorvikUpGradeDataBase

Compare = la.QtInDebCompare
Status = la.QtStatusEnum
RISK = "qt自包含不规范"
NO_CONF = "存在QT插件文件，未发现对应配置文件，可能会存在使用系统不同版本QT插件影响运行"
NO_PLACE = "存在QT插件文件，未发现对应位置文件，可能会存在使用系统不同版本QT插件影响运行"


@pytest.fixture(autouse=True)
def own_status_list(monkeypatch):
    """Every test starts with an empty class-level list of findings."""
    monkeypatch.setattr(Compare, "status", [])


@pytest.fixture
def system(qt, monkeypatch):
    """The system's Qt core libraries and installed Qt package version, both
    looked up through the comparer's module at call time."""
    asked = []

    def install(cores=None, version="5.15.8+dfsg-11"):
        cores = {"qt5": str(qt.core515)} if cores is None else cores
        monkeypatch.setattr(la, "get_system_qt_core_path", lambda major: cores.get(major))

        def version_of(name):
            asked.append(name)
            return version
        monkeypatch.setattr(la, "get_package_version", version_of)
        return asked
    install()
    return install


@pytest.fixture
def packages(qt, tmp_path):
    deb = plugin_packages(qt, tmp_path / "pkgs")
    # A qt.conf naming a plugin folder that is not there.
    deb["missing"] = lay_out(tmp_path / "pkgs" / "missing", {"qt.conf": "Plugins=nowhere\n", "libQt6Core.so.6": "core"})
    return deb


def folder_findings(packages):
    plugins = Path(packages["conf2"][0]).parent / "plugins"
    return {f"{plugins / rel} 缺失 libQt5Gui.so.5" for rel in ("platforms/libqgui.so", "a/b/libdeep.so")}


def with_database(tmp_path, packages, qtinfo=(), extra_rows=()):
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    db.create_table("CREATE TABLE DEBINFO(deb_name TEXT, file_list TEXT)")
    db.create_table("CREATE TABLE QTINFO(deb TEXT NOT NULL, debname TEXT NOT NULL, file TEXT NOT NULL, "
                    "lack_file TEXT NOT NULL, info TEXT NOT NULL, type TEXT NOT NULL)")
    for deb, files in list(packages.items()) + list(extra_rows):
        db.insert("INSERT INTO DEBINFO VALUES (?, ?)", (deb, "\n".join(files) + "\n"))
    for deb, kind in qtinfo:
        db.insert("INSERT INTO QTINFO VALUES (?, ?, '', '', '', ?)", (deb, deb, kind))
    db.commit()
    return db


def run(database, packages, names=None, cls=Compare):
    comparer = cls(database, RecordingLog(), packages, names or {"conf2": "Conf Two"})
    assert comparer.compare_info() is None
    return comparer


def label(deb):
    return f"{'Conf Two' if deb == 'conf2' else deb} ( {deb} )"


class TestConstruction:
    def test_system_side_per_major(self, qt, system):
        system({"qt5": str(qt.core515), "qt6": str(qt.core_private_last)})
        comparer = Compare(None, RecordingLog())
        assert list(comparer.sys_qt_core_paths.items()) == [("qt5", str(qt.core515)),
                                                            ("qt6", str(qt.core_private_last))]
        assert list(comparer.sys_qt_core_versions.items()) == [("qt4", ""), ("qt5", "Qt_5.15"),
                                                               ("qt6", "Qt_5_PRIVATE_API")]
        assert comparer.sys_qt5core_version == "Qt_5.15"
        assert comparer.sys_qt5core_path == f"/usr/lib/{os.uname().machine}-linux-gnu/libQt5Core.so.5"
        assert list(vars(comparer))[-7:] == ["deb_info", "qt_info", "deb_base_file", "sys_qt5core_path",
                                             "sys_qt5core_version", "sys_qt_core_paths", "sys_qt_core_versions"]
        assert (comparer.deb_info, comparer.qt_info, comparer.deb_base_file) == ({}, {}, {})

    def test_no_qt_reads_nothing(self, system):
        system({})

        class Strict(Compare):
            def parse_qt_version(self, path):
                raise AssertionError("no core library to read")
        comparer = Strict(None, RecordingLog())
        assert comparer.sys_qt_core_paths == {} and comparer.sys_qt5core_version == ""
        assert comparer.sys_qt_core_versions == {"qt4": "", "qt5": "", "qt6": ""}
        assert comparer.log.lines == []

    def test_unreadable_core_library_keeps_its_path(self, tmp_path, system):
        text = tmp_path / "libQt5Core.so.5"
        text.write_text("x")
        system({"qt5": str(text)})
        comparer = Compare(None, RecordingLog())
        assert comparer.sys_qt_core_paths == {"qt5": str(text)} and comparer.sys_qt_core_versions["qt5"] == ""

    def test_parsers_answer_with_this_modules_enumeration(self, tmp_path, qt, system):
        comparer = Compare(None, RecordingLog())
        conf = tmp_path / "qt.conf"
        conf.write_text(f"Plugins={SYS_PLUGINS}\n")
        assert comparer.parse_qt_conf(str(conf)) is Status.SYS_QT_PLUGINS
        conf.write_text("Plugins=nowhere\n")
        assert comparer.parse_qt_conf(str(conf)) is Status.NO_QT_PLUGINS
        assert comparer.parse_qt_version(str(qt.core512)) == "Qt_5.12"
        assert comparer.parse_qt_plugins_lib(str(qt.gui_only))["require_from"] == ["libQt5Gui.so.5"]
        assert comparer.parse_qt_conf(str(tmp_path / "gone")) is Status.NOTHING
        assert comparer.log.lines[0][1].startswith(f"parse_qt_conf 读取失败 {tmp_path / 'gone'}: ")

    @pytest.mark.parametrize("database, way", [
        (None, "no_db_compare_qt_conf"),
        ([], "compare_qt_conf"),
        (0, "compare_qt_conf"),
    ])
    def test_entry_chooses_the_way_by_identity(self, system, database, way):
        called = []

        class Spy(Compare):
            def compare_qt_conf(self):
                called.append("compare_qt_conf")
                return "ignored"

            def no_db_compare_qt_conf(self):
                called.append("no_db_compare_qt_conf")
                return "ignored"
        assert Spy(database, RecordingLog()).compare_info() is None
        assert called == [way]


class TestFromFileLists:
    def test_three_checks(self, packages, system):
        asked = system()
        comparer = run(None, packages)
        status = Compare.status
        assert status[0] == (label("plug1"), RISK, NO_PLACE)
        assert {s for s in status[1:3]} == {(label("conf2"), RISK, d) for d in folder_findings(packages)}
        assert status[3:] == [(label("conf3"), RISK, Status.SYS_QT_PLUGINS.value),
                              (label("missing"), RISK, Status.NO_QT_PLUGINS.value)]
        assert comparer.return_deb_set == {"plug1", "conf2", "conf3", "missing"}
        unknown = packages["unknown"][0]
        assert comparer.log.texts() == [
            "qt_plugin uncompat package add:plug1",
            f"no_db_compare: 跳过未识别的QT版本: deb=unknown file={unknown} token=''",
            "qt_require uncompat package add:conf2", "qt_require uncompat package add:conf2",
            "qt_plugin_require uncompat package add:conf3",
            "qt_plugin_require uncompat package add:missing"]
        # plug1's first plugin decides; nocore (with a qt.conf) is never measured.
        assert asked == ["libqt5gui5"]
        assert comparer.qt_info == {}
        assert comparer.deb_base_file["conf3"] == ["qt.conf", "libQt5Core.so.5"]

    def test_second_call_repeats_the_findings(self, packages, system):
        comparer = run(None, packages)
        first, files = list(Compare.status), comparer.deb_info["plug1"]
        comparer.compare_info()
        assert Compare.status == first + first
        assert comparer.deb_info["plug1"] is files
        other = Compare(None, RecordingLog(), {"plug1": packages["plug1"]})
        other.compare_info()
        assert Compare.status[-1] == ("plug1 ( plug1 )", RISK, NO_PLACE) and len(Compare.status) == 2 * len(first) + 1

    def test_no_file_lists_fails_at_once(self, system):
        class NoLists(Compare):
            def get_filtered_deb_and_files(self):
                return None
        with pytest.raises(AttributeError):
            NoLists(None, RecordingLog()).compare_info()
        assert Compare.status == []


class TestFromDatabase:
    def test_three_checks(self, tmp_path, packages, system):
        gone = lay_out(tmp_path / "gone", {"plugins/libx.so": "x"}) + [str(tmp_path / "gone" / "qt.conf")]
        asked = system()
        db = with_database(tmp_path, {**packages, "gone": gone})
        comparer = run(db, {})
        status = Compare.status
        assert status[0] == (label("plug1"), RISK, NO_CONF)
        assert {s for s in status[1:3]} == {(label("conf2"), RISK, d) for d in folder_findings(packages)}
        assert status[3:] == [(label("conf3"), RISK, Status.SYS_QT_PLUGINS.value),
                              (label("missing"), RISK, Status.NO_QT_PLUGINS.value)]
        # Plugin folder findings mark nothing; a recorded qt.conf that is gone is passed over.
        assert comparer.return_deb_set == {"plug1", "conf3", "missing"}
        unknown = packages["unknown"][0]
        assert comparer.log.texts() == [
            "qt_self uncompat package add:plug1",
            f"compare: 跳过未识别的QT版本: deb=unknown file={unknown} token=''",
            "qt_conf uncompat package add:conf2", "qt_conf uncompat package add:conf2",
            "qt_include uncompat package add:conf3", "qt_include uncompat package add:missing"]
        assert asked == ["libqt5gui5"]
        assert comparer.deb_info["plug1"] == packages["plug1"]
        assert comparer.deb_base_file["gone"] == ["libx.so", "qt.conf"]

    @pytest.mark.parametrize("qtinfo, held_back, kinds", [
        ([("plug1", "1")], {"plug1"}, {"plug1": "1"}),
        ([("conf2", "2")], {"conf2"}, {"conf2": "2"}),
        ([("conf3", "3"), ("missing", "3")], {"conf3", "missing"}, {"conf3": "3", "missing": "3"}),
        ([("plug1", "2"), ("conf2", "3"), ("conf3", "1"), ("missing", "4")], set(),
         {"plug1": "2", "conf2": "3", "conf3": "1", "missing": "4"}),
        ([("conf3", "1"), ("conf3", "3")], set(), {"conf3": "1"}),  # the first row counts
    ])
    def test_collector_findings_hold_back_their_own_kind(self, tmp_path, packages, system, qtinfo, held_back, kinds):
        comparer = run(with_database(tmp_path, packages, qtinfo), {})
        found = {entry[0].split(" ( ")[1][:-2] for entry in Compare.status}
        assert found == {"plug1", "conf2", "conf3", "missing"} - held_back
        assert comparer.return_deb_set == {"plug1", "conf3", "missing"} - held_back
        assert comparer.qt_info == kinds

    def test_first_record_of_a_package_counts(self, tmp_path, packages, qt, system):
        decoy = lay_out(tmp_path / "decoy", {"plugins/libqxcb.so": qt.plugin512})
        db = with_database(tmp_path, {"plug1": packages["plug1"]}, extra_rows=[("plug1", decoy)])
        comparer = run(db, {})
        assert comparer.deb_info == {"plug1": packages["plug1"]}
        comparer.deb_info.clear()
        comparer.compare_info()  # deb_base_file keeps its entry, deb_info takes the first row again
        assert comparer.deb_info == {"plug1": packages["plug1"]}
        assert len(Compare.status) == 2

    def test_empty_tables(self, tmp_path, system):
        comparer = run(with_database(tmp_path, {}), {})
        assert Compare.status == [] and comparer.log.lines == [] and comparer.return_deb_set == set()

    def test_database_errors_reach_the_caller(self, tmp_path, system):
        db = MorvikUpGradeDataBase.create(str(tmp_path / "empty.db"))
        with pytest.raises(Exception, match="no such table: DEBINFO"):
            run(db, {})


@pytest.fixture(params=["database", "file lists"])
def way(request, tmp_path):
    """Runs the comparer over `packages` in one of its two ways."""
    def go(packages, names=None, cls=Compare):
        if request.param == "database":
            return run(with_database(tmp_path, packages), {}, names, cls)
        return run(None, packages, names, cls)
    go.prefix = "compare: " if request.param == "database" else "no_db_compare: "
    return go


class TestBothWays:
    @pytest.mark.parametrize("version, found, asked", [
        ("5.15.8+dfsg-11", 1, 1),
        ("5.15+1", 1, 2),       # the first plugin matches, the second does not
        ("5.15+5.12", 0, 2),
        ("5.15.0+5.12.0", 1, 1),  # whole parts only: no prefix match
        ("", 0, 2),             # no installed Qt package: every plugin is still read
    ])
    def test_plugin_version(self, packages, system, way, version, found, asked):
        questions = system(version=version)
        way({"plug1": packages["plug1"]})
        assert len(Compare.status) == found and questions == ["libqt5gui5"] * asked

    @pytest.mark.parametrize("core, package", [
        ("libQtCore.so.4", "libqtcore4"), ("libQt6Core.so.6", "libqt6gui6"), (None, "libqt5gui5")])
    def test_reference_package_by_major(self, tmp_path, qt, system, way, core, package):
        files = {"plugins/libqxcb.so": qt.plugin512}
        if core:
            files[f"lib/{core}"] = "core"
        questions = system()
        way({"p": lay_out(tmp_path / "p", files)})
        assert questions == [package] and len(Compare.status) == 1

    def test_plugin_folder_without_a_major_is_not_searched(self, tmp_path, qt, system, way):
        read = []

        class Counting(Compare):
            def parse_qt_plugins_lib(self, lib):
                read.append(lib)
                return super().parse_qt_plugins_lib(lib)
        deb = {"nomajor": lay_out(tmp_path / "nomajor", {"qt.conf": "Plugins=plugins\n",
                                                      "plugins/libqgui.so": qt.plugin512})}
        comparer = way(deb, cls=Counting)
        assert Compare.status == [] and read == []
        assert comparer.log.texts() == [f"{way.prefix}包 nomajor 无可识别的 Qt core 库, type=2 跳过"]

    def test_plugin_folder_without_a_system_tag_is_not_searched(self, packages, system, way, monkeypatch):
        system({})
        monkeypatch.setattr(Compare, "parse_qt_plugins_lib", lambda self, lib: pytest.fail(f"read {lib}"))
        comparer = way({"conf2": packages["conf2"]})
        assert Compare.status == [] and comparer.log.lines == []

    def test_qt_conf_names_and_first_pieces(self, tmp_path, qt, system, way):
        """Only a file named exactly qt.conf counts, and only the first one."""
        deb = {
            "upper": lay_out(tmp_path / "upper", {"QT.conf": f"Plugins={SYS_PLUGINS}\n", "libQt5Core.so.5": "c",
                                               "plugins/libqxcb.so": qt.plugin512}),
            "backup": lay_out(tmp_path / "backup", {"qt.conf.bak": f"Plugins={SYS_PLUGINS}\n", "libQt5Core.so.5": "c"}),
            "two": lay_out(tmp_path / "two", {"a/qt.conf": "", "b/qt.conf": f"Plugins={SYS_PLUGINS}\n",
                                           "libQt5Core.so.5": "c"}),
        }
        way(deb)
        assert Compare.status == [("upper ( upper )", RISK, NO_CONF if way.prefix == "compare: " else NO_PLACE)]

    def test_required_library_the_package_ships(self, tmp_path, qt, system, way):
        deb = {"ships": lay_out(tmp_path / "ships", {
            "bin/qt.conf": "Plugins=../plugins\n", "plugins/libqgui.so": qt.plugin512,
            "lib/libQt5Core.so.5": qt.core512, "lib/libQt5Gui.so.5": qt.gui})}
        way(deb)
        assert Compare.status == []

    def test_untagged_plugin_lacking_a_library(self, tmp_path, qt, system, way):
        deb = {"p": lay_out(tmp_path / "p", {"qt.conf": "Plugins=plugins\n", "plugins/libgui.so": qt.gui_only,
                                          "libQt5Core.so.5": "c"})}
        way(deb)
        assert Compare.status == [("p ( p )", RISK, f"{tmp_path}/p/plugins/libgui.so 缺失 libQt5Gui.so.5")]

    def test_odd_names_are_read_as_they_stand(self, tmp_path, qt, system, way):
        deb = {"odd pkg": lay_out(tmp_path / "o d'd", {"qt.conf": "Plugins=plu gins\n", "libQt5Core.so.5": "c",
                                                   "plu gins/lib $(x).so": qt.plugin512})}
        comparer = way(deb, {"odd pkg": "<b>Odd</b>"})
        assert Compare.status == [("<b>Odd</b> ( odd pkg )", RISK,
                                   f"{tmp_path}/o d'd/plu gins/lib $(x).so 缺失 libQt5Gui.so.5")]
        assert comparer.log.texts()[0].endswith("uncompat package add:odd pkg")
