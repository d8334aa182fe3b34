"""Sulvane.linkage_audit: the module, its classes and the comparer contract."""
import pytest

from helpers import RecordingLog, run_fresh

from Sulvane import harvest_payload as hp
from Sulvane import linkage_audit as la
from Sulvane.groundwork import BaseCompare

COMPARERS = {
    # class: (name, description, attributes after status)
    "SelfIncludeCompare": ("self-include", "自包含不规范检测", []),
    "DiffPreupgradeCompare": ("diff-preupgrade-ldd", "升级前链接不兼容检测", ["requirenum", "lddnum"]),
    "DiffLddCompare": ("diff-ldd", "链接不兼容检测", []),
    "DiffSymCompare": ("diff-sym", "符号不兼容检测", ["cache_path", "apt_cache", "deb_cache"]),
    "SysLibInDeb": ("is_change_syslib", "软件包内置系统库检测", ["change_syslib_debs"]),
    "QtInDebCompare": ("qt-in-deb", "包内qt库自包含规范检测", []),
    "DtSysLibInDeb": ("dt_is_change_syslib", "软件包修改系统库脚本检测", []),
    "DlopenCompare": ("dlopen_compare", "dlopen动态链接库检测", []),
}


def test_namespace_in_import_and_source_order():
    names = [n for n in vars(la) if not n.startswith("__")]
    assert names == [
        "os", "re", "glob", "shutil", "subprocess", "platform", "apt_pkg", "Path", "Enum", "pprint",
        "BaseCompare", "MorvikUpGradeDataBase", "get_package_version", "ignore_lib", "result_path",
        "QT_CORE_LIB_BASENAMES", "QT_CORE_LIB_TO_MAJOR", "get_qt_major_for_core", "get_qt_major_for_file_list",
        "get_system_qt_core_path", "SymbolStr", "SelfIncludeCompare", "DiffPreupgradeCompare", "DiffLddCompare",
        "DiffSymCompare", "SysLibInDeb", "QtStatusEnum", "QtInDebCompare", "DtSysLibInDeb", "DlopenCompare"]
    import pprint
    assert la.pprint is pprint and la.BaseCompare is BaseCompare
    assert la.get_qt_major_for_core is hp.get_qt_major_for_core


def test_comparer_classes_declare_their_identity_and_own_status_list():
    lists = set()
    for cls_name, (name, description, extra) in COMPARERS.items():
        cls = getattr(la, cls_name)
        assert cls.__bases__ == (BaseCompare,) and cls.__module__ == "Sulvane.linkage_audit"
        assert (cls.name, cls.description, cls.status) == (name, description, [])
        body = [n for n in vars(cls) if not n.startswith("__")]
        start = body.index("name")
        assert body[start:start + 3 + len(extra)] == ["name", "description", "status"] + extra, cls_name
        lists.add(id(cls.status))
    assert len(lists) == len(COMPARERS)
    assert la.DiffSymCompare.target_source == "" and list(vars(la.DiffSymCompare))[1] == "target_source"
    assert (la.DiffPreupgradeCompare.requirenum, la.DiffPreupgradeCompare.lddnum) == (0, 0)
    assert la.SysLibInDeb.change_syslib_debs == []
    assert "__init__" not in vars(la.DtSysLibInDeb)


def test_constructors_hand_everything_to_the_base():
    log = RecordingLog()
    for cls_name in COMPARERS:
        comparer = getattr(la, cls_name)(None, log, deb_name={"p": "P"})
        assert comparer.log is log and comparer.database is None and comparer.safe_deb_name("p") == "P"
        assert comparer.status is getattr(la, cls_name).status and "status" not in vars(comparer)
    assert la.SelfIncludeCompare(None, log).sys_lib_in_deb == {}
    assert la.DiffLddCompare(None, log).diff_ldd_res == {}
    assert la.DiffPreupgradeCompare(None, log).diff_ldd_res == {}
    with pytest.raises(TypeError):
        la.DlopenCompare()


def test_symbol_text_and_qt_vocabulary():
    text = la.SymbolStr("a\nb")
    assert isinstance(text, str) and text == "a\nb" and hash(text) == hash("a\nb")
    assert [(m.name, m.value) for m in la.QtStatusEnum] == [
        ("SYS_QT_PLUGINS", "plugins目录为系统目录"),
        ("NO_QT_PLUGINS", "发现QT配置文件，但不存在plugins目录，可能会使用系统不同版本的插件导致运行失败"),
        ("NOTHING", "暂不处理")]
    assert la.QtStatusEnum.NOTHING != hp.QtStatusEnum.NOTHING
    assert la.QtStatusEnum is not hp.QtStatusEnum


def test_cache_folders_follow_result_path_at_import(tmp_path):
    proc = run_fresh("""
        from Sulvane import toolbelt
        from Sulvane import linkage_audit as la
        toolbelt.result_path = "/elsewhere"
        print(la.DiffSymCompare.cache_path, la.DiffSymCompare.apt_cache, la.DiffSymCompare.deb_cache)
    """, env={"HOME": str(tmp_path)})
    root = f"{tmp_path}/.quend/Sulvane/cache"
    assert proc.stdout.split() == [root, f"{root}/apt-cache", f"{root}/deb-cache"]
    assert not (tmp_path / ".quend").exists()


def test_import_fails_without_a_sibling_name():
    proc = run_fresh("""
        import sys, types
        import Sulvane.toolbelt as real
        stub = types.ModuleType("Sulvane.toolbelt")
        stub.__dict__.update({k: v for k, v in vars(real).items() if k != "ignore_lib"})
        sys.modules["Sulvane.toolbelt"] = stub
        try:
            import Sulvane.linkage_audit
        except ImportError as error:
            print(error)
        sys.modules["Sulvane.toolbelt"] = real
        import Sulvane.linkage_audit as la
        print(la.DlopenCompare.name)
    """)
    assert proc.stdout.splitlines()[0].startswith("cannot import name") and "ignore_lib" in proc.stdout
    assert proc.stdout.splitlines()[1] == "dlopen_compare"
