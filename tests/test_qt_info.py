"""The Qt vocabulary, the three Qt parsers and QtInfo's findings, on fake Qt
core and plugin libraries built with gcc and version scripts."""
import os
import types
from pathlib import Path

import pytest

from helpers import RecordingLog, compile_c, lay_out, run_in_namespace

from Sulvane import harvest_payload as hp
from Sulvane.sqlstore import MorvikUpGradeDataBase

Status = hp.QtStatusEnum


def core_script(*versions):
    """A version script defining `versions` in order, one symbol each."""
    blocks, parent = [], None
    for i, version in enumerate(versions):
        local = " local: *;" if i == 0 else ""
        inherit = f" {parent}" if parent and version != "Qt_5_PRIVATE_API" else ""
        blocks.append(f"{version} {{ global: {symbol(version)};{local} }}{inherit};")
        if version != "Qt_5_PRIVATE_API":
            parent = version
    return "\n".join(blocks)


def symbol(version):
    return "qt_" + version.replace(".", "_").lower()


def core(out, name, *versions):
    source = "\n".join(f"int {symbol(v)}(void){{return {i};}}" for i, v in enumerate(versions))
    return compile_c(source, out / name / "libQt5Core.so.5", shared=True, soname="libQt5Core.so.5",
                     version_script=core_script(*versions))


def plugin(out, name, uses, libs):
    calls = "+".join(f"{s}()" for s in uses)
    source = "".join(f"int {s}(void);" for s in uses) + f"int plugin_entry(void){{return {calls};}}"
    return compile_c(source, out / name, shared=True, libs=[str(lib) for lib in libs])


@pytest.fixture(scope="module")
def qt(tmp_path_factory):
    out = tmp_path_factory.mktemp("qtlibs")
    libs = types.SimpleNamespace()
    libs.core515 = core(out, "core515", "Qt_5_PRIVATE_API", "Qt_5", "Qt_5.12", "Qt_5.15")
    libs.core_private_last = core(out, "coreprivate", "Qt_5", "Qt_5.12", "Qt_5.15", "Qt_5_PRIVATE_API")
    libs.core512 = core(out, "core512", "Qt_5", "Qt_5.12")
    libs.core59 = core(out, "core59", "Qt_5", "Qt_5.9", "Qt_5.12")
    libs.gui = compile_c("int gui_fn(void){return 1;}", out / "gui" / "libQt5Gui.so.5", shared=True,
                         soname="libQt5Gui.so.5", version_script="Qt_5 { global: gui_fn; local: *; };")
    use = {v: symbol(v) for v in ("Qt_5", "Qt_5.9", "Qt_5.12", "Qt_5.15", "Qt_5_PRIVATE_API")}
    libs.plugin515 = plugin(out, "libplugin515.so", [use["Qt_5"], use["Qt_5.15"], use["Qt_5_PRIVATE_API"], "gui_fn"],
                            [libs.core515, libs.gui])
    libs.plugin512 = plugin(out, "libplugin512.so", [use["Qt_5.12"], "gui_fn"], [libs.core515, libs.gui])
    libs.private_only = plugin(out, "libprivate.so", [use["Qt_5_PRIVATE_API"]], [libs.core515])
    libs.gui_only = plugin(out, "libguionly.so", ["gui_fn"], [libs.gui])
    libs.longer = plugin(out, "liblonger.so", [use["Qt_5.9"], use["Qt_5.12"]], [libs.core59])
    libs.plain = compile_c("#include <stdio.h>\nint f(void){return puts(\"x\");}", out / "libplain.so", shared=True)
    return libs


@pytest.fixture
def fake_system(monkeypatch):
    """Replaces the system's Qt core libraries (looked up at call time)."""
    def install(paths):
        monkeypatch.setattr(hp, "get_system_qt_core_path", lambda major: paths.get(major))
    install({})
    return install


def make_qt_info(tmp_path, deb_dict=None, deb_name=None):
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    return hp.QtInfo(db, RecordingLog(), deb_dict or {}, deb_name or {})


class TestVocabulary:
    def test_enumeration_and_tables(self):
        assert [(m.name, m.value) for m in Status] == [
            ("SYS_QT_PLUGINS", "plugins目录为系统目录"),
            ("NO_QT_PLUGINS", "发现QT配置文件，但不存在plugins目录，可能会使用系统不同版本的插件导致运行失败"),
            ("NOTHING", "暂不处理"),
            ("UNKNOWN_QT_VERSION", "检测到Qt依赖但版本无法识别，跳过分析以避免崩溃"),
        ]
        assert list(hp.QT_CORE_LIB_BASENAMES.items()) == [
            ("qt4", "libQtCore.so.4"), ("qt5", "libQt5Core.so.5"), ("qt6", "libQt6Core.so.6")]
        assert list(hp.QT_CORE_LIB_TO_MAJOR.items()) == [
            ("libQtCore.so.4", "qt4"), ("libQt5Core.so.5", "qt5"), ("libQt6Core.so.6", "qt6")]

    @pytest.mark.parametrize("name, major", [
        ("libQt5Core.so.5", "qt5"), ("libQtCore.so.4", "qt4"), ("libQt6Core.so.6", "qt6"),
        ("libqt5core.so.5", None), ("/usr/lib/libQt5Core.so.5", None), ("", None),
        ("libQt5Core.so", None), ("libQt5Core.so.5.15.2", None),
    ])
    def test_major_of_a_core_library(self, name, major):
        assert hp.get_qt_major_for_core(name) == major

    @pytest.mark.parametrize("files, major", [
        ([], None),
        (["/opt/app/bin/app", "/opt/app/lib/libQt6Core.so.6"], "qt6"),
        (["/opt/app/lib/libQt5Core.so.5.15.2"], None),
        (["/a/libQt6Core.so.6", "/a/libQt5Core.so.5"], "qt6"),
        (["/a/libQt5Core.so.5", "/a/libQt6Core.so.6"], "qt5"),
        (iter(["libQtCore.so.4"]), "qt4"),
    ])
    def test_major_of_a_file_list(self, files, major):
        assert hp.get_qt_major_for_file_list(files) == major

    def test_functions_take_one_positional_argument(self):
        with pytest.raises(TypeError):
            hp.get_qt_major_for_core(basename="libQt5Core.so.5")
        assert hp.get_qt_major_for_core.__doc__ == "根据 core 库 basename 识别 Qt 大版本；无法识别时返回 None。"

    def test_system_core_library_lookup(self, tmp_path, monkeypatch):
        """The candidates are built from the machine name and the basename the
        module holds at call time; a relative machine name puts them here."""
        machine = f"../..{tmp_path}/arch"
        monkeypatch.setattr(hp, "platform", types.SimpleNamespace(machine=lambda: machine))
        multiarch = tmp_path / "arch-linux-gnu" / "libQt5Core.so.5"
        assert hp.get_system_qt_core_path("qt5") is None
        multiarch.parent.mkdir()
        multiarch.symlink_to(tmp_path / "gone")
        assert hp.get_system_qt_core_path("qt5") is None  # a dangling link is no library
        multiarch.unlink()
        multiarch.write_text("core")
        assert hp.get_system_qt_core_path("qt5") == f"/usr/lib/{machine}-linux-gnu/libQt5Core.so.5"
        for major in ("qt3", "", "Qt5"):
            assert hp.get_system_qt_core_path(major) is None

    def test_flat_candidate(self, tmp_path, monkeypatch):
        flat = tmp_path / "libQt5Core.so.5"
        flat.write_text("core")
        monkeypatch.setitem(hp.QT_CORE_LIB_BASENAMES, "qt5", f"../..{flat}")
        assert hp.get_system_qt_core_path("qt5") == f"/usr/lib/../..{flat}"


class TestVersionTags:
    def test_core_library_tag_is_its_last_definition(self, qt, tmp_path, fake_system):
        info = make_qt_info(tmp_path)
        assert info.parse_qt_version(str(qt.core515)) == "Qt_5.15"
        assert info.parse_qt_version(qt.core_private_last) == "Qt_5_PRIVATE_API"
        assert info.parse_qt_version(str(qt.core512)) == "Qt_5.12"

    @pytest.mark.parametrize("path", [None, "", "/nonexistent/libQt5Core.so.5", "libQt5Core.so.5"])
    def test_missing_paths(self, tmp_path, fake_system, path):
        info = make_qt_info(tmp_path)
        assert info.parse_qt_version(path) == ""
        assert info.parse_qt_plugins_lib(path) is None
        assert info.log.lines == []

    def test_not_an_object_file(self, tmp_path, fake_system):
        text = tmp_path / "libQt5Core.so.5"
        text.write_text("not ELF\n")
        info = make_qt_info(tmp_path)
        assert info.parse_qt_version(str(text)) == "" and info.parse_qt_plugins_lib(str(text)) is None
        assert info.log.lines == []

    def test_plugin_requirements(self, qt, tmp_path, fake_system):
        info = make_qt_info(tmp_path)
        both = info.parse_qt_plugins_lib(str(qt.plugin515))
        assert list(both) == ["lib", "require_from", "qt5core"]
        assert both["lib"] == str(qt.plugin515) and both["qt5core"] == "Qt_5.15"
        assert sorted(both["require_from"]) == ["libQt5Core.so.5", "libQt5Gui.so.5"]
        assert info.parse_qt_plugins_lib(lib=qt.private_only) == {
            "lib": qt.private_only, "require_from": ["libQt5Core.so.5"], "qt5core": ""}
        assert info.parse_qt_plugins_lib(str(qt.gui_only))["require_from"] == ["libQt5Gui.so.5"]
        assert info.parse_qt_plugins_lib(str(qt.gui_only))["qt5core"] == ""
        # The longer tag wins, not the later or the higher one.
        assert info.parse_qt_plugins_lib(str(qt.longer))["qt5core"] == "Qt_5.12"
        assert info.parse_qt_plugins_lib(str(qt.plain)) == {"lib": str(qt.plain), "require_from": [], "qt5core": ""}

    def test_missing_objdump_reads_as_nothing_found(self, qt, tmp_path, fake_system, monkeypatch):
        info = make_qt_info(tmp_path)
        monkeypatch.setenv("PATH", str(tmp_path))
        assert info.parse_qt_version(str(qt.core515)) == ""
        assert info.parse_qt_plugins_lib(str(qt.plugin515)) is None
        assert not [text for level, text in info.log.lines if level == "error"]

    def test_objdump_that_cannot_start_is_logged(self, qt, tmp_path, fake_system, monkeypatch):
        info = make_qt_info(tmp_path)
        # One environment string beyond the kernel's limit: no program can start.
        monkeypatch.setenv("QUEND_OVERSIZED", "x" * 200_000)
        assert info.parse_qt_version(str(qt.core515)) == ""
        assert info.parse_qt_plugins_lib(str(qt.plugin515)) is None
        errors = [text for level, text in info.log.lines if level == "error"]
        assert len(errors) == 2
        assert errors[0].startswith(f"parse_qt_version 失败: {qt.core515} (")
        assert errors[1].startswith(f"parse_qt_plugins_lib 调用 objdump 失败: {qt.plugin515} (")


class TestQtConf:
    @pytest.fixture
    def conf(self, tmp_path, fake_system):
        folder = tmp_path / "opt" / "app" / "bin"
        folder.mkdir(parents=True)
        info = make_qt_info(tmp_path)

        def parse(text, make=()):
            for name in make:
                (folder / name).mkdir(parents=True, exist_ok=True)
            path = folder / "qt.conf"
            path.write_bytes(text.encode())
            return info.parse_qt_conf(str(path))
        parse.folder = str(folder)
        parse.info = info
        return parse

    @pytest.mark.parametrize("text, make, expected", [
        ("", (), Status.NOTHING),
        ("[Paths]\nPrefix=..\n", (), Status.NOTHING),
        ("[Paths]\nPlugins=/usr/lib/x86_64-linux-gnu/qt5/plugins\n", (), Status.SYS_QT_PLUGINS),
        ("Prefix=.\nPlugins=/usr/lib64/qt5/plugins\n", (), Status.SYS_QT_PLUGINS),
        ("Plugins=/usr/libexec/x\n", (), Status.SYS_QT_PLUGINS),
        ("Plugins=/lib/x86_64-linux-gnu/qt5/plugins\n", (), "/lib/x86_64-linux-gnu/qt5/plugins"),
        ("Plugins=/opt/elsewhere/plugins\n", (), "/opt/elsewhere/plugins"),
        ("Plugins=plugins\n", ("plugins",), "{folder}/plugins"),
        ("Plugins=plugins\n", (), Status.NO_QT_PLUGINS),
        ("Prefix=..\nPlugins=plugins\n", ("../plugins",), "{folder}/../plugins"),
        ("Prefix=..\nPlugins=plugins\n", (), Status.NO_QT_PLUGINS),
        ("Prefix=/opt/app\nPlugins=plugins\n", (), Status.NO_QT_PLUGINS),
        ("Prefix=/usr\nPlugins=lib/qt5/plugins\n", ("usr/lib/qt5/plugins",), "{folder}//usr/lib/qt5/plugins"),
        ('Plugins="plugins"\n', ("plugins",), "{folder}/plugins"),
        ("Plugins='plugins'\n", ("plugins",), "{folder}/plugins"),
        ("Plugins=\"'plugins'\"\n", ("plugins",), "{folder}/plugins"),
        ("Plugins='\"plugins\"'\n", ('"plugins"',), '{folder}/"plugins"'),
        ("Plugins = plugins \r\n", ("plugins",), "{folder}/plugins"),
        (" Plugins=plugins\nplugins=plugins\n#Plugins=plugins\n", ("plugins",), Status.NOTHING),
        ("PluginsDir=plugins\n", ("plugins",), "{folder}/plugins"),
        ("Plugins=a=b\n", ("a=b",), "{folder}/a=b"),
        ("Plugins=plugins\nPlugins\n", ("plugins",), "{folder}/plugins"),
        ("Plugins=plugins\nPlugins=\n", ("plugins",), Status.NOTHING),
        ("[Other]\nPlugins=plugins\n", ("plugins",), "{folder}/plugins"),
    ])
    def test_answers(self, conf, text, make, expected):
        if isinstance(expected, str):
            expected = expected.format(folder=conf.folder)
        assert conf(text, make) == expected
        assert conf.info.log.lines == []

    @pytest.mark.parametrize("target", ["missing", "folder", "fifo"])
    def test_unreadable_file_is_logged(self, conf, target):
        path = Path(conf.folder) / target
        if target == "folder":
            path.mkdir()
        if target == "fifo":  # with no writer, opening it would wait for ever
            os.mkfifo(path)
        assert conf.info.parse_qt_conf(str(path)) is Status.NOTHING
        (level, text), = conf.info.log.lines
        assert level == "error" and text.startswith(f"parse_qt_conf 读取失败 {path}: ")

    def test_members_come_from_the_callers_enumeration(self, conf, monkeypatch):
        class Other(hp.Enum):
            SYS_QT_PLUGINS = "a"
            NO_QT_PLUGINS = "b"
            NOTHING = "c"
        monkeypatch.setattr(hp, "QtStatusEnum", Other)
        assert conf("") is Other.NOTHING


SYS_PLUGINS = "/usr/lib/x86_64-linux-gnu/qt5/plugins"


def plugin_packages(qt, root):
    """The packages that both the Qt collection and the Qt comparison judge:
    plug1 (plugins beside a core of its own, no qt.conf), unknown (a plugin
    of private symbols only), conf2 (its qt.conf names its own plugin folder,
    which holds a link to a plugin and a link to a folder outside), conf3
    (the system's plugins with an older core of its own), nocore (the
    system's plugins, no core), nothing (an empty qt.conf) and noqt."""
    deb = {}
    deb["plug1"] = lay_out(root / "plug1", {
        "lib/libQt5Core.so.5": qt.core515,
        "plugins/platforms/libqxcb.so": qt.plugin515,
        "plugins/platforms/libsecond.so": qt.plugin512})
    deb["unknown"] = lay_out(root / "unknown", {"plugins/libprivate.so": qt.private_only})
    deb["conf2"] = lay_out(root / "conf2", {
        "bin/qt.conf": "[Paths]\nPlugins=plugins\n",
        "bin/plugins/platforms/libqgui.so": qt.plugin512,
        "bin/plugins/a/b/libdeep.so": qt.plugin512,
        "bin/plugins/libsame.so": qt.plugin515,
        "bin/plugins/libonlycore.so": qt.private_only,
        "bin/plugins/libfoo.so.1": qt.plugin512,
        "lib/libQt5Core.so.5": qt.core515})
    plugins = root / "conf2" / "bin" / "plugins"
    (plugins / "liblink.so").symlink_to(plugins / "platforms" / "libqgui.so")
    outside = lay_out(root / "outside", {"libbehindlink.so": qt.plugin512})
    (plugins / "linked").symlink_to(Path(outside[0]).parent, target_is_directory=True)
    deb["conf3"] = lay_out(root / "conf3", {"bin/qt.conf": f"Plugins={SYS_PLUGINS}\n",
                                            "lib/libQt5Core.so.5": qt.core512})
    deb["nocore"] = lay_out(root / "nocore", {"bin/qt.conf": f"Plugins={SYS_PLUGINS}\n",
                                              "plugins/libqxcb.so": qt.plugin512})
    deb["nothing"] = lay_out(root / "nothing", {"qt.conf": "", "lib/libQt5Core.so.5": qt.core512})
    deb["noqt"] = lay_out(root / "noqt", {"bin/tool": "#!/bin/sh\n", "share/x.so.d/plugins/readme": "x"})
    return deb


class TestFindings:
    @pytest.fixture
    def packages(self, qt, tmp_path):
        deb = plugin_packages(qt, tmp_path / "pkgs")
        # The system's plugins with the system's own core version.
        deb["conf3same"] = lay_out(tmp_path / "pkgs" / "conf3same", {"bin/qt.conf": f"Plugins={SYS_PLUGINS}\n",
                                                                     "lib/libQt5Core.so.5": qt.core515})
        return deb

    def collect(self, tmp_path, packages, qt, monkeypatch, fake_system, version="5.15.8+dfsg-11", system=True):
        fake_system({"qt5": str(qt.core515)} if system else {})
        asked = []

        def version_of(name):
            asked.append(name)
            return version
        monkeypatch.setattr(hp, "get_package_version", version_of)
        info = make_qt_info(tmp_path, packages, {"plug1": "", "conf2": "Conf Two"})
        info.run()
        return info, info.database.select_all("SELECT * FROM QTINFO"), asked

    def test_three_kinds_of_finding(self, tmp_path, packages, qt, monkeypatch, fake_system):
        info, found, asked = self.collect(tmp_path, packages, qt, monkeypatch, fake_system)
        plugins = Path(packages["conf2"][0]).parent / "plugins"
        qgui, deep = plugins / "platforms" / "libqgui.so", plugins / "a" / "b" / "libdeep.so"
        assert [r for r in found if r[5] == "1"] == [
            ("plug1", "plug1", "", "", "存在QT插件文件，未发现对应配置文件，可能会存在使用系统不同版本QT插件影响运行", "1")]
        assert sorted(r for r in found if r[5] == "2") == sorted(
            ("conf2", "Conf Two", str(p), "libQt5Gui.so.5", f"{p} 缺失 libQt5Gui.so.5", "2") for p in (qgui, deep))
        assert [r for r in found if r[5] == "3"] == [("conf3", "conf3", "", "", Status.SYS_QT_PLUGINS.value, "3")]
        assert [r[5] for r in found] == ["1", "2", "2", "3"]
        # The first plugin of plug1 decides; the second is not read.
        assert asked == ["libqt5gui5"]
        unknown = packages["unknown"][0]
        assert ("info", f"跳过未识别的QT版本: deb=unknown file={unknown} token=''") in info.log.lines
        assert info.deb_info["plug1"] is packages["plug1"]
        assert info.deb_base_file["conf3"] == ["qt.conf", "libQt5Core.so.5"]

    @pytest.mark.parametrize("version, rows", [("5.15+1", 1), ("5.15+5.12", 0), ("", 0)])
    def test_each_plugin_is_measured_until_one_differs(self, tmp_path, packages, qt, monkeypatch, fake_system,
                                                       version, rows):
        # plug1's first plugin needs 5.15, its second 5.12; a Qt package that
        # is not installed measures nothing.
        _, found, asked = self.collect(tmp_path, packages, qt, monkeypatch, fake_system, version=version)
        assert len([r for r in found if r[5] == "1"]) == rows
        assert asked == ["libqt5gui5", "libqt5gui5"]

    def test_no_system_qt(self, tmp_path, packages, qt, monkeypatch, fake_system):
        info, found, _ = self.collect(tmp_path, packages, qt, monkeypatch, fake_system, system=False)
        assert info.sys_qt_core_paths == {} and info.sys_qt5core_version == ""
        # Without a system tag no plugin folder finding; conf3's own core still differs.
        assert [r[5] for r in found] == ["1", "3", "3"]
        assert [r[0] for r in found if r[5] == "3"] == ["conf3", "conf3same"]

    def test_plugin_folder_without_a_core_library(self, tmp_path, qt, monkeypatch, fake_system):
        """Its plugins are read all the same (the comparer reads none), and
        none is judged."""
        read = []
        parse = hp.QtInfo.parse_qt_plugins_lib
        monkeypatch.setattr(hp.QtInfo, "parse_qt_plugins_lib", lambda self, lib: read.append(lib) or parse(self, lib))
        deb = {"nomajor": lay_out(tmp_path / "nomajor", {"qt.conf": "Plugins=plugins\n",
                                                      "plugins/libqgui.so": qt.plugin512})}
        info, found, _ = self.collect(tmp_path, deb, qt, monkeypatch, fake_system)
        assert found == [] and [os.path.basename(lib) for lib in read] == ["libqgui.so"]
        assert ("info", "QTINFO: 包 nomajor 无可识别的 Qt core 库, type=2 跳过") in info.log.lines

    def test_plugin_walk_stays_on_the_folders_file_system(self, tmp_path, qt):
        deb = lay_out(tmp_path / "pkg", {"qt.conf": "Plugins=plugins\n", "libQt5Core.so.5": qt.core515,
                                      "plugins/libhere.so": qt.plugin512})
        mount = tmp_path / "pkg" / "plugins" / "mounted"
        mount.mkdir()
        proc = run_in_namespace(f"""
            import shutil
            from Sulvane import harvest_payload as hp
            from Sulvane.sqlstore import MorvikUpGradeDataBase
            from helpers import RecordingLog
            shutil.copy2("{qt.plugin512}", "{mount}/libthere.so")
            hp.get_system_qt_core_path = lambda major: "{qt.core515}" if major == "qt5" else None
            info = hp.QtInfo(MorvikUpGradeDataBase.create(":memory:"), RecordingLog(), {{"pkg": {deb!r}}}, {{}})
            info.run()
            print(info.database.select_all("SELECT file FROM QTINFO"))
        """, tmpfs=[str(mount)])
        assert proc.stdout.strip() == str([(str(tmp_path / "pkg" / "plugins" / "libhere.so"),)])

    def test_empty_package_data(self, tmp_path, qt, monkeypatch, fake_system):
        info, found, _ = self.collect(tmp_path, {}, qt, monkeypatch, fake_system)
        assert found == [] and info.log.lines == []


class TestConstruction:
    def test_system_side_per_major(self, qt, tmp_path, fake_system):
        fake_system({"qt5": str(qt.core515), "qt6": str(qt.core_private_last)})
        info = make_qt_info(tmp_path)
        assert list(info.sys_qt_core_paths.items()) == [("qt5", str(qt.core515)), ("qt6", str(qt.core_private_last))]
        assert list(info.sys_qt_core_versions.items()) == [("qt4", ""), ("qt5", "Qt_5.15"), ("qt6", "Qt_5_PRIVATE_API")]
        assert info.sys_qt5core_version == "Qt_5.15"
        assert info.sys_qt5core_path == f"/usr/lib/{os.uname().machine}-linux-gnu/libQt5Core.so.5"
        assert (info.deb_info, info.deb_base_file) == ({}, {})

    def test_no_qt_reads_nothing(self, tmp_path, fake_system):
        class Counting(hp.QtInfo):
            def parse_qt_version(self, path):
                raise AssertionError("no core library to read")
        info = Counting(MorvikUpGradeDataBase.create(str(tmp_path / "r.db")), RecordingLog(), {}, {})
        assert info.sys_qt_core_paths == {} and info.sys_qt5core_version == ""
        assert info.sys_qt_core_versions == {"qt4": "", "qt5": "", "qt6": ""}

    def test_unreadable_core_library_keeps_its_path(self, tmp_path, fake_system):
        text = tmp_path / "libQt5Core.so.5"
        text.write_text("x")
        fake_system({"qt5": str(text)})
        info = make_qt_info(tmp_path)
        assert info.sys_qt_core_paths == {"qt5": str(text)} and info.sys_qt_core_versions["qt5"] == ""
