"""Module set-up of Sulvane.harvest_payload: imports, namespace order,
repeated and failed initialisation."""
from helpers import import_without, run_fresh

from Sulvane import harvest_payload as hp


def test_namespace_in_creation_order():
    names = [n for n in vars(hp) if not n.startswith("__")]
    imported = ["grp", "os", "imghdr", "json", "pathlib", "platform", "pwd", "stat", "subprocess", "ast", "re",
                "lru_cache", "concurrent", "Enum", "Path", "BaseDebInfo", "ignore_lib", "get_package_version",
                "is_virtual_app", "VIRTUAL_APP_TYPES"]
    assert names[:len(imported)] == imported
    own = [n for n in names[len(imported):]]
    assert [n for n in own if n in ("ElfInfo", "QtStatusEnum", "QT_CORE_LIB_BASENAMES", "QT_CORE_LIB_TO_MAJOR",
                                    "get_qt_major_for_core", "get_qt_major_for_file_list",
                                    "get_system_qt_core_path", "QtInfo")] == [
        "ElfInfo", "QtStatusEnum", "QT_CORE_LIB_BASENAMES", "QT_CORE_LIB_TO_MAJOR", "get_qt_major_for_core",
        "get_qt_major_for_file_list", "get_system_qt_core_path", "QtInfo"]
    assert hp.concurrent.futures.ThreadPoolExecutor and hp.Path.__module__ == "pathlib"


def test_collector_classes():
    assert hp.ElfInfo.__bases__ == (hp.BaseDebInfo,) and hp.QtInfo.__bases__ == (hp.BaseDebInfo,)
    assert type(hp.ElfInfo) is type(hp.BaseDebInfo)
    assert (hp.ElfInfo.name, hp.ElfInfo.description) == ("elfinfo", "收集软件包内可执行文件链接信息")
    assert (hp.QtInfo.name, hp.QtInfo.description) == ("qtinfo", "收集QT自包含不规范问题")
    assert [n for n in vars(hp.ElfInfo) if not n.startswith("__") or n == "__init__"] == [
        "name", "description", "table", "table_exe", "table_so", "table_sym", "table_dlopen", "table_skip",
        "_desktop_exec_map", "__init__", "_build_basename_index", "_resolve_lib_path", "create_table",
        "collect_elf_file", "collect_info", "_collect_full_dep_symbols", "run"]
    assert hp.ElfInfo.table_skip == ("\n    CREATE TABLE SKIPPEDVIRTUALAPPINFO(\n    debname   TEXT    NOT NULL,"
                                     "\n    app_type  TEXT    NOT NULL);")
    assert hp.QtInfo.table.startswith("\n    CREATE TABLE QTINFO(\n    deb     TEXT      NOT NULL,")
    assert hp.ElfInfo._build_basename_index.__doc__ == "构建 basename -> full_path 索引，加速库文件查找"


def test_second_import_keeps_the_module_and_its_state():
    run_fresh("""
        import importlib, sys
        from Sulvane import harvest_payload as first
        first.ElfInfo._desktop_exec_map["pkg"] = "/usr/bin/pkg"
        del sys.modules["Sulvane.harvest_payload"]
        second = importlib.import_module("Sulvane.harvest_payload")
        assert second is first and second.ElfInfo is first.ElfInfo
        assert second.ElfInfo._desktop_exec_map == {"pkg": "/usr/bin/pkg"}
    """)


def test_failed_initialisation_leaves_nothing_behind():
    proc = import_without("Sulvane.harvest_payload", "Sulvane.toolbelt", "is_virtual_app",
                          "import Sulvane.harvest_payload as hp; print(hp.ElfInfo.__name__, hp.is_virtual_app.__module__)")
    assert proc.stdout.split("\n")[:3] == ["cannot import name is_virtual_app", "False", "ElfInfo Sulvane.toolbelt"]


def test_imghdr_is_bound_without_a_warning_and_as_none_where_there_is_none():
    """The interpreter warns that imghdr is deprecated (3.11, 3.12) or has
    none (3.13): the module binds it without the warning, or None."""
    run_fresh("""
        import sys, warnings
        warnings.simplefilter("error")
        import Sulvane.harvest_payload as hp
        assert hp.imghdr is sys.modules["imghdr"] and warnings.filters[0][2] is Warning
    """)
    run_fresh("""
        import sys
        sys.modules["imghdr"] = None  # an interpreter without it
        import Sulvane.harvest_payload as hp
        assert hp.imghdr is None
        assert [n for n in vars(hp) if not n.startswith("__")][:4] == ["grp", "os", "imghdr", "json"]
    """)


def test_no_version_warning_under_the_interpreter_built_for():
    run_fresh("""
        import warnings
        warnings.simplefilter("error", RuntimeWarning)
        import Sulvane.harvest_payload
    """)
