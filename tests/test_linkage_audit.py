"""Sulvane.linkage_audit: the module, its classes, the comparer contract, and
the link and packaged-library comparers over result databases that ElfInfo
collected from gcc-built packages and from this machine's own packages."""
import json
import os
import platform
import shutil
import subprocess
from pathlib import Path

import pytest

from helpers import BUILD_PYTHON, RecordingLog, compile_c, fake_dpkg_admin, import_without, run_fresh, run_in_namespace

from Sulvane import harvest_payload as hp
from Sulvane import linkage_audit as la
from Sulvane.groundwork import BaseCompare
from Sulvane.sqlstore import MorvikUpGradeDataBase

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
    proc = import_without("Sulvane.linkage_audit", "Sulvane.toolbelt", "ignore_lib",
                          "import Sulvane.linkage_audit as la; print(la.DlopenCompare.name)")
    assert proc.stdout.splitlines() == ["cannot import name ignore_lib", "False", "dlopen_compare"]


# ---- Result databases collected over gcc-built packages ---------------------------

SYSTEM_LIBSTDCXX = Path("/usr/lib/x86_64-linux-gnu/libstdc++.so.6")


def shared_lib(source, output, **kwargs):
    """A library that names libc, so that ldd resolves something for it and
    the collector records it."""
    return compile_c(source, output, shared=True, extra=["-Wl,--no-as-needed"], libs=["c"],
                     soname=Path(output).name, **kwargs)


def files_of(folder):
    return sorted(str(p) for p in Path(folder).rglob("*") if p.is_file())


def collect(db_path, deb_dict):
    db = MorvikUpGradeDataBase.create(str(db_path))
    hp.ElfInfo(None, None, False, db, RecordingLog(), deb_dict, {}).run()
    return db


@pytest.fixture(autouse=True)
def empty_class_lists():
    """Findings live in class-level lists for the whole process."""
    for name in COMPARERS:
        getattr(la, name).status.clear()
    la.SysLibInDeb.change_syslib_debs.clear()
    yield


def comparer(cls, database, deb_dict=None, names=None, **kwargs):
    deb_dict = deb_dict or {}
    return cls(database, RecordingLog(), {p: [f for f in fs if os.path.isfile(f)] for p, fs in deb_dict.items()},
               names if names is not None else {p: p.capitalize() for p in deb_dict}, **kwargs)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """Packages of gcc-built programs and libraries, collected by ElfInfo, then
    changed the way an upgrade changes a system.

    linker: `gone` is deleted after collection, `broken` becomes a text file,
    `growing` is relinked against one more library. mover: two programs whose
    library moves to another folder of their search path. symbols: a program
    linked against a library that later lost one of its symbols (and that
    references a symbol weakly), one whose library is nowhere, one using a
    symbol of another package's library. removed: two programs linking libm.
    dl: a dlopen user. copies (in a folder with a blank): a program whose private
    library links libstdc++, of which the package ships a different copy.
    """
    root = tmp_path_factory.mktemp("linkage")
    scratch = root / "scratch"
    pkg = {name: root / name for name in ("linker", "mover", "symbols", "provider", "removed", "dl")}
    pkg["copies"] = root / "copy app"

    shared_lib("int foo(void){return 1;}", pkg["linker"] / "lib" / "libfoo.so.1")
    foo_program = "extern int foo(void); int main(void){return foo();}"
    for name in ("gone", "broken", "growing"):
        compile_c(foo_program, pkg["linker"] / "bin" / name, libs=[pkg["linker"] / "lib" / "libfoo.so.1"],
                  rpath="$ORIGIN/../lib")

    shared_lib("int bar(void){return 2;}", pkg["mover"] / "lib" / "libbar.so.1")
    for name in ("moved1", "moved2"):
        compile_c("extern int bar(void); int main(void){return bar();}", pkg["mover"] / "bin" / name,
                  libs=[pkg["mover"] / "lib" / "libbar.so.1"], rpath="$ORIGIN/../lib:$ORIGIN/../lib2")

    old = pkg["symbols"] / "lib" / "libold.so.1"
    shared_lib("int keep(void){return 1;} int old(void){return 2;}", old)
    compile_c("""
        extern int keep(void), old(void);
        extern int maybe(void) __attribute__((weak));
        int main(void){return keep() + old() + (maybe ? maybe() : 0);}
        """, pkg["symbols"] / "bin" / "needs_old", libs=[old], rpath="$ORIGIN/../lib")
    shared_lib("int keep(void){return 1;}", old)
    compile_c("int nowhere_fn(void){return 3;}", scratch / "libnowhere.so.1", shared=True, soname="libnowhere.so.1")
    compile_c("extern int nowhere_fn(void); int main(void){return nowhere_fn();}", pkg["symbols"] / "bin" / "unresolved",
              libs=[scratch / "libnowhere.so.1"])
    prov = pkg["provider"] / "lib" / "libprov.so.1"
    shared_lib("int shared_sym(void){return 4;}", prov)
    compile_c("extern int shared_sym(void); int main(void){return shared_sym();}", pkg["symbols"] / "bin" / "cross",
              libs=[prov], rpath=str(prov.parent))

    for name in ("uses_m1", "uses_m2"):
        compile_c("#include <math.h>\nint main(int c, char **v){return (int)floor(c + 0.5);}", pkg["removed"] / "bin" / name,
                  libs=["m"], extra=["-Wl,--no-as-needed"])
    compile_c("#include <dlfcn.h>\nint main(void){return dlopen(\"libplugin.so\", RTLD_NOW) != 0;}",
              pkg["dl"] / "bin" / "loader")

    copy = pkg["copies"] / "lib" / "libstdc++.so.6"
    copy.parent.mkdir(parents=True)
    copy.write_bytes(SYSTEM_LIBSTDCXX.read_bytes() + b"\0a packaged build")
    compile_c("int priv(void){return 5;}", pkg["copies"] / "lib" / "libpriv.so", shared=True,
              libs=["stdc++"], extra=["-nostdlib", "-Wl,--no-as-needed"])
    compile_c("extern int priv(void); int main(void){return priv();}", pkg["copies"] / "bin" / "prog",
              libs=["priv"], lib_dirs=[pkg["copies"] / "lib"], rpath="$ORIGIN/../lib")

    deb_dict = {name: files_of(folder) for name, folder in pkg.items()}
    db = collect(root / "result.db", deb_dict)
    # The symbol packages alone, for the check that reads the programs' files.
    symbols_db = collect(root / "symbols.db", {name: deb_dict[name] for name in ("symbols", "provider")})

    # What the upgrade does afterwards.
    (pkg["linker"] / "bin" / "gone").unlink()
    (pkg["linker"] / "bin" / "broken").write_text("#!/bin/sh\nexit 0\n")
    compile_c("#include <math.h>\nextern int foo(void); int main(void){return foo() + (int)floor(0.5);}",
              pkg["linker"] / "bin" / "growing", libs=[pkg["linker"] / "lib" / "libfoo.so.1", "m"],
              rpath="$ORIGIN/../lib", extra=["-Wl,--no-as-needed"])
    (pkg["mover"] / "lib2").mkdir()
    (pkg["mover"] / "lib" / "libbar.so.1").rename(pkg["mover"] / "lib2" / "libbar.so.1")
    return {"db": db, "symbols_db": symbols_db, "pkg": pkg, "deb_dict": deb_dict, "root": root}


def path(world, package, *parts):
    return str(world["pkg"][package].joinpath(*parts))


def findings(cls):
    return list(cls.status)


def label(package):
    return f"{package.capitalize()} ( {package} )"


class TestDiffLdd:
    def test_lost_and_changed_executables(self, world):
        c = comparer(la.DiffLddCompare, world["db"], world["deb_dict"])
        c.compare_info()
        gone, broken = path(world, "linker", "bin", "gone"), path(world, "linker", "bin", "broken")
        moved = [path(world, "mover", "bin", n) for n in ("moved1", "moved2")]
        lost, changed = "库文件丢失", "依赖文件变化，存在潜在运行风险"
        assert sorted(findings(la.DiffLddCompare)) == sorted(
            [(label("linker"), lost, broken), (label("linker"), lost, gone)]
            + [(label("mover"), changed, f) for f in moved])
        # The package with changed programs only is marked nowhere.
        assert c.return_deb_set == {"linker"} and c.unfix_deb_set == set()
        lines = c.log.lines
        assert ("error", f"库文件丢失: linker/{gone}") in lines and f"linker/{gone}".count("//") == 1
        assert [line for line in lines if "uncompat" in line[1]] == [
            ("info", "ldd_losts uncompat package add:linker")] * 2 + [
            ("info", "ldd_change uncompat package add:mover")] * 2
        # Each lost line comes before its finding's error line.
        assert lines.index(("info", "ldd_losts uncompat package add:linker")) < lines.index(
            ("error", f"库文件丢失: linker/{broken}"))

    @pytest.mark.parametrize("database, setting", [
        (False, {}), (True, {"compare_flag": True}), (True, {"deb_json_dict": {"/usr/lib/libx.so": "x"}})])
    def test_other_modes_do_nothing(self, world, database, setting):
        c = comparer(la.DiffLddCompare, world["db"] if database else None, world["deb_dict"])
        for name, value in setting.items():
            setattr(c, name, value)
        c.compare_info()
        assert la.DiffLddCompare.status == [] and c.log.lines == [] and c.return_deb_set == set()

    def test_twice_on_two_objects_appends_twice(self, world):
        first = comparer(la.DiffLddCompare, world["db"], world["deb_dict"])
        first.compare_info()
        count = len(la.DiffLddCompare.status)
        comparer(la.DiffLddCompare, world["db"], world["deb_dict"]).compare_info()
        assert la.DiffLddCompare.status == la.DiffLddCompare.status[:count] * 2


def symbol_database(tmp_path, rows):
    db = MorvikUpGradeDataBase.create(str(tmp_path / "symbols.db"))
    db.create_table("CREATE TABLE test1(source TEXT, elf TEXT, version TEXT, symbol TEXT, base TEXT)")
    db.insert_batch("INSERT INTO test1 VALUES (?,?,?,?,?)", rows)
    db.commit()
    return db


class TestRemovedLibraries:
    def test_libraries_the_symbol_database_removes(self, world, tmp_path):
        symbols = symbol_database(tmp_path, [
            ("glibc", "libm.so.6", "2.36", "shanchu", ""),
            # Another version, another marker, a longer name: none counts.
            ("glibc", "libc.so.6", "2.35", "shanchu", ""),
            ("glibc", "libc.so.6", "2.36", "printf", ""),
            ("glibc", "libm.so", "2.36", "shanchu", ""),
            # A quote in a source package name or version must not break the query.
            ("o'brien", "libm.so.6", "1'0", "shanchu", ""),
        ])
        c = comparer(la.DiffLddCompare, world["db"], world["deb_dict"], symbol_db=symbols,
                     name_version={"glibc": "2.36", "o'brien": "1'0"})
        c.compare_elf_ldd_with_sym_db()
        (libm,), = world["db"].select_all("SELECT DISTINCT ldd FROM EXEINFO WHERE ldd LIKE '%/libm.so.6'")
        # One finding per EXEINFO row, though two sources remove the name.
        assert findings(la.DiffLddCompare) == [(label("removed"), "链接库缺失", libm)] * 2
        assert c.return_deb_set == {"removed"}
        assert c.log.lines == [("info", "ldd_losted uncompat package add:removed")] * 2

    def test_no_versions_or_other_versions(self, world, tmp_path):
        symbols = symbol_database(tmp_path, [("glibc", "libm.so.6", "2.36", "shanchu", "")])
        for name_version in ({}, {"glibc": "2.37"}, {"glibc": "2.3"}):
            comparer(la.DiffLddCompare, world["db"], symbol_db=symbols, name_version=name_version
                     ).compare_elf_ldd_with_sym_db()
        assert la.DiffLddCompare.status == []

    def test_needs_its_databases(self, world):
        c = comparer(la.DiffLddCompare, world["db"], name_version={"glibc": "2.36"})
        with pytest.raises(AttributeError):
            c.compare_elf_ldd_with_sym_db()


def elfinfo_database(tmp_path, rows):
    """A result database holding ELFINFO rows given as column dictionaries."""
    db = MorvikUpGradeDataBase.create(str(tmp_path / "rows.db"))
    db.create_table(hp.ElfInfo.table)
    columns = ("debname", "file", "require", "provide", "ldd", "ldd_sys", "ldd_sys_provide", "ldd_sys_full_provide",
               "self_include", "type", "notfound")
    db.insert_batch(f"INSERT INTO ELFINFO ({','.join(columns)}) VALUES ({','.join('?' * len(columns))})",
                    [tuple(row.get(c, "") for c in columns) for row in rows])
    db.commit()
    return db


class TestPreupgrade:
    def test_unresolved_libraries_and_missing_symbols(self, world):
        c = comparer(la.DiffPreupgradeCompare, world["symbols_db"], world["deb_dict"])
        c.compare_info()
        needs_old, unresolved = path(world, "symbols", "bin", "needs_old"), path(world, "symbols", "bin", "unresolved")
        missing = "应用文件需求符号缺失，存在潜在运行风险：{}"
        # The weakly referenced `maybe` and the libc start-up hooks are no
        # requirement; `shared_sym` comes from another package's library.
        assert findings(la.DiffPreupgradeCompare) == [
            (label("symbols"), missing.format("{'old'}"), needs_old),
            (label("symbols"), "链接库文件缺失", unresolved),
            (label("symbols"), missing.format("{'nowhere_fn'}"), unresolved),
        ]
        assert c.return_deb_set == {"symbols"}
        assert c.log.texts() == ["symbol_lost uncompat package add:symbols", "ldd_lost uncompat package add:symbols",
                                 "symbol_lost uncompat package add:symbols"]
        (require,), = world["symbols_db"].select_all(f"SELECT require FROM ELFINFO WHERE file='{needs_old}'")
        assert "maybe" in require.split("\n")

    def test_weak_references_count_when_the_file_cannot_be_read(self, tmp_path):
        db = elfinfo_database(tmp_path, [{"debname": "p", "file": str(tmp_path / "gone"), "type": "exe",
                                          "require": "__gmon_start__\nputs"}])
        comparer(la.DiffPreupgradeCompare, db).compare_info()
        (entry,) = la.DiffPreupgradeCompare.status
        assert entry[1] in ("应用文件需求符号缺失，存在潜在运行风险：{'__gmon_start__', 'puts'}",
                            "应用文件需求符号缺失，存在潜在运行风险：{'puts', '__gmon_start__'}")

    def test_counters_and_empty_cells(self, tmp_path):
        db = elfinfo_database(tmp_path, [
            {"debname": "a", "file": "/a/lib.so", "type": "so", "provide": "s1\ns2"},
            {"debname": "b", "file": "/b/x", "type": "exe", "require": "s1\ns2\ns3", "ldd_sys": "/usr/lib/l1\n",
             "ldd_sys_provide": "s3\n", "notfound": None},
            {"debname": "b", "file": "/b/y", "type": "exe", "require": "s2\ns4", "ldd_sys": "/usr/lib/l1\n/lib/l2\n",
             "ldd_sys_provide": "x\nx\n", "notfound": "libz.so => not found\n"},
            {"debname": "c", "file": "/c/z", "type": "exe", "require": "", "ldd_sys": ""},
        ])
        c = comparer(la.DiffPreupgradeCompare, db)
        c.compare_info()
        assert (c.requirenum, c.lddnum, la.DiffPreupgradeCompare.requirenum) == (5, 3, 0)
        assert findings(la.DiffPreupgradeCompare) == [
            ("b ( b )", "链接库文件缺失", "/b/y"), ("b ( b )", "应用文件需求符号缺失，存在潜在运行风险：{'s4'}", "/b/y")]
        assert c.log.texts() == ["ldd_lost uncompat package add:b", "symbol_lost uncompat package add:b"]
        c.compare_info()
        assert (c.requirenum, c.lddnum) == (10, 6) and len(la.DiffPreupgradeCompare.status) == 4

    @pytest.mark.parametrize("provide, require, lost", [
        ("first\nmid@V1\nlast", "first\nmid\nlast\nmid@V1", []),  # first, middle and last line
        ("first\nmid@V1\nlast\n", "firs\nirst\nmid@V\nid\nlast@V1", ["firs", "irst", "mid@V", "id", "last@V1"]),
        ("only", "only\nonl", ["onl"]),
        ("", "any", ["any"]),
        ("a\rb\nc@V", "a\nb\nc", []),  # a carriage return ends a line too
        ("x\u2028y\n", "x\ny", []),  # and so does a line separator
        ("sym\n\nother", "sym@V\n@V", ["sym@V", "@V"]),
    ])
    @pytest.mark.parametrize("padding", [0, 12])
    def test_system_symbols_are_the_lines_of_the_recorded_text(self, tmp_path, provide, require, lost, padding):
        """With a few symbols open the text is searched, with many it is
        split, and two programs of the same libraries share it: the same
        answers every way."""
        pads = [f"pad{i}" for i in range(padding)]
        require = "\n".join([require] + pads)
        db = elfinfo_database(tmp_path, [
            {"debname": "b", "file": f"/b/{name}", "type": "exe", "ldd_sys": "/usr/lib/l1\n",
             "ldd_sys_provide": provide, "require": require} for name in ("x", "y")])
        comparer(la.DiffPreupgradeCompare, db).compare_info()
        found = [entry[1].split("：", 1)[1] for entry in la.DiffPreupgradeCompare.status]
        expected = sorted(repr(s) for s in lost + pads)
        assert [sorted(text.strip("{}").split(", ")) for text in found] == [expected, expected] if expected else not found

    def test_unversioned_references_are_met_by_any_version(self, tmp_path):
        """As the loader binds them: a reference without a version takes the
        name in whatever version a library defines it; a versioned one needs
        that version."""
        db = elfinfo_database(tmp_path, [
            {"debname": "a", "file": "/a/libjson.so.4", "type": "so",
             "provide": "json_pack@libjansson.so.4\njson_dump@libjansson.so.4\nold@V1"},
            {"debname": "b", "file": "/b/ctags", "type": "exe", "ldd_sys_provide": "sys_call@GLIBC_2.2.5\n",
             "require": "json_pack\njson_dump@libjansson.so.4\nsys_call\nold@V2\njson_gone\njson_load@libjansson.so.4"},
        ])
        comparer(la.DiffPreupgradeCompare, db).compare_info()
        (entry,) = la.DiffPreupgradeCompare.status
        lost = entry[1].split("：", 1)[1]
        assert sorted(lost.strip("{}").split(", ")) == ["'json_gone'", "'json_load@libjansson.so.4'", "'old@V2'"]

    def test_runs_whatever_the_mode_but_needs_a_database(self, world):
        c = comparer(la.DiffPreupgradeCompare, world["symbols_db"], world["deb_dict"], deb_json_dict={"x": "y"})
        c.compare_flag = True
        c.compare_info()
        assert len(la.DiffPreupgradeCompare.status) == 3
        none = comparer(la.DiffPreupgradeCompare, None)
        none.compare_info()
        assert len(la.DiffPreupgradeCompare.status) == 3 and "requirenum" not in vars(none)


class TestDlopen:
    def test_prints_the_number_of_users(self, world, tmp_path, capsys):
        comparer(la.DlopenCompare, world["db"]).compare_info()
        empty = collect(tmp_path / "empty.db", {})
        flagged = comparer(la.DlopenCompare, empty)
        flagged.compare_flag = True
        flagged.compare_info()
        comparer(la.DlopenCompare, None).compare_info()
        comparer(la.DlopenCompare, world["db"], deb_json_dict={"x": "y"}).compare_info()
        assert capsys.readouterr().out == "1\n0\n"
        assert la.DlopenCompare.status == []

    def test_missing_table_propagates(self, tmp_path):
        import sqlite3
        with pytest.raises(sqlite3.OperationalError):
            comparer(la.DlopenCompare, MorvikUpGradeDataBase.create(str(tmp_path / "x.db"))).compare_info()


def md5(path):
    import hashlib
    return hashlib.md5(Path(path).read_bytes()).hexdigest()


class TestSelfInclude:
    def test_recorded_copy_that_differs_from_the_system_library(self, world):
        c = comparer(la.SelfIncludeCompare, world["db"], world["deb_dict"])
        c.compare_info()
        copy = path(world, "copies", "lib", "libstdc++.so.6")
        (text,), = world["db"].select_all("SELECT self_include FROM ELFINFO WHERE debname='copies' AND type='exe'")
        assert text.endswith(f"/libstdc++.so.6 {copy} {md5(copy)}\n") and " " in copy
        # The programs with private libraries name libc itself, unchanged: no finding.
        assert c.sys_lib_in_deb["copies"] == {text} and len(c.sys_lib_in_deb) > 1
        assert findings(la.SelfIncludeCompare) == [(label("copies"), "系统库自包含不规范", copy)]
        assert c.return_deb_set == {"copies"} and c.log.lines == [("info", "self_include uncompat package add:copies")]

    def test_missing_libraries_equal_copies_and_odd_paths(self, tmp_path):
        system = "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"
        folder = tmp_path / "my app" / "lib"
        folder.mkdir(parents=True)
        copy = folder / "libstdc++.so.6"
        copy.write_bytes(b"a packaged copy")
        gone_system, gone_copy = str(tmp_path / "gone" / "libgcc_s.so.1"), str(tmp_path / "gone" / "libm.so.6")
        db = elfinfo_database(tmp_path, [
            # Both gone: only the system library is reported.
            {"debname": "p", "file": "/p/a", "type": "exe", "self_include": f"{gone_system} {gone_system} x\n"},
            {"debname": "s", "file": "/s/b", "type": "exe", "self_include": f"{system} {gone_copy} x\n"},
            # Unchanged since collection: nothing.
            {"debname": "q", "file": "/q/a", "type": "exe", "self_include": f"{system} {system} {md5(system)}\n"},
            # A package folder with a blank; two programs sharing the copy.
            {"debname": "r", "file": "/r/a", "type": "exe", "self_include": f"{system} {copy} {md5(copy)}\n"},
            {"debname": "r", "file": "/r/b", "type": "exe", "self_include": f"{system} {copy} {md5(copy)}\n"},
            {"debname": "r", "file": "/r/c", "type": "exe", "self_include": ""},
            {"debname": "r", "file": "/r/libx.so", "type": "so"},
        ])
        c = comparer(la.SelfIncludeCompare, db, names={})
        c.compare_info()
        assert findings(la.SelfIncludeCompare) == [
            ("p ( p )", "系统库丢失", gone_system), ("s ( s )", "包内系统库丢失", gone_copy),
            ("r ( r )", "系统库自包含不规范", str(copy))]
        assert c.return_deb_set == {"p", "s", "r"}
        assert c.log.lines == [
            ("info", "sys_lost uncompat package add:p"), ("error", f"系统库丢失: {gone_system}"),
            ("info", "self_lost uncompat package add:s"), ("error", f"包内系统库丢失: {gone_copy}"),
            ("info", "self_include uncompat package add:r")]

    def test_a_line_of_another_shape_stops_the_check(self, tmp_path):
        db = elfinfo_database(tmp_path, [{"debname": "p", "file": "/p/a", "type": "exe", "self_include": "one two\n"}])
        with pytest.raises(ValueError, match="not enough values to unpack"):
            comparer(la.SelfIncludeCompare, db).compare_info()

    def test_installed_files_without_a_database(self, world):
        copy = path(world, "copies", "lib", "libstdc++.so.6")
        prog = path(world, "copies", "bin", "prog")

        class Failing(la.SelfIncludeCompare):
            def is_elf(self, file):
                if file.endswith("/removed/bin/uses_m1"):
                    raise PermissionError(13, "Permission denied", file)
                return super().is_elf(file)

        c = comparer(Failing, None, world["deb_dict"])
        c.compare_info()
        # Only appended: no set, no info line.
        assert findings(la.SelfIncludeCompare) == [(label("copies"), "系统库自包含不规范", copy)]
        assert c.return_deb_set == set() and c.sys_lib_in_deb == {}
        uses_m1 = path(world, "removed", "bin", "uses_m1")
        assert c.log.lines == [("error", f"[Errno 13] Permission denied: '{uses_m1}'")]
        assert os.path.exists(prog)

    def test_equal_copy_without_a_database(self, tmp_path):
        app = tmp_path / "app"
        (app / "lib").mkdir(parents=True)
        (app / "lib" / "libstdc++.so.6").write_bytes(SYSTEM_LIBSTDCXX.read_bytes())
        compile_c("int priv(void){return 5;}", app / "lib" / "libpriv.so", shared=True, libs=["stdc++"],
                  extra=["-nostdlib", "-Wl,--no-as-needed"])
        compile_c("extern int priv(void); int main(void){return priv();}", app / "bin" / "prog", libs=["priv"],
                  lib_dirs=[app / "lib"], rpath="$ORIGIN/../lib")
        comparer(la.SelfIncludeCompare, None, {"app": files_of(app)}).compare_info()
        assert la.SelfIncludeCompare.status == []


MULTIARCH = f"/usr/lib/{platform.machine()}-linux-gnu"
# Path -> (finding with a result database, finding without one).
SYSTEM_FOLDER_PATHS = {
    "/usr/lib/libslfoo.so.1": (True, True),
    f"{MULTIARCH}/libslfoo.so.6": (True, True),
    f"{MULTIARCH}/slfoo/libslbar.so": (False, False),
    "/usr/lib/slfoo/libslbar.so": (False, False),
    "/lib/libslfoo.so.1": (True, False),
    "/lib/libslfoo.so": (False, False),
    "/usr/lib/slfoo.so": (False, True),
    "/usr/lib/libslfoo.so.1.2a": (True, False),
    "/usr/lib/LIBSLFOO.SO": (True, False),
    "/usr/lib/libslfoo.so.1.2.3": (True, True),
    "/usr/lib/libslfoo.so.bak": (True, False),
}


class TestSystemFolderLibraries:
    def test_recorded_files(self, tmp_path):
        db = elfinfo_database(tmp_path, [{"debname": "p", "file": f, "type": "so"} for f in SYSTEM_FOLDER_PATHS]
                              + [{"debname": "q", "file": "/usr/lib/libq.so", "type": "exe"}])
        # Only the packages handed to the comparer count.
        c = comparer(la.SysLibInDeb, db, {"p": [], "q": []}, names={"p": "P"})
        c.compare_info()
        c_none = comparer(la.SysLibInDeb, db, {"other": []})
        c_none.compare_info()
        expected = [f for f, (with_db, _) in SYSTEM_FOLDER_PATHS.items() if with_db]
        risk = "软件内包含基础系统库，可能会改变运行环境"
        assert findings(la.SysLibInDeb) == [("P ( p )", risk, f) for f in expected] + [("q ( q )", risk, "/usr/lib/libq.so")]
        assert la.SysLibInDeb.change_syslib_debs == ["p"] * len(expected) + ["q"]
        assert c.return_deb_set == {"p", "q"}
        assert c.log.texts() == ["destory_uncompat package add:p"] * len(expected) + ["destory_uncompat package add:q"]

    def test_empty_table_and_false_database(self, tmp_path):
        class FalseDatabase:
            def __bool__(self):
                return False

            def select_all(self, sql):
                return []

        comparer(la.SysLibInDeb, elfinfo_database(tmp_path, [])).compare_info()
        comparer(la.SysLibInDeb, FalseDatabase()).compare_info()
        assert la.SysLibInDeb.status == [] and la.SysLibInDeb.change_syslib_debs == []

    def test_installed_files_without_a_database(self, tmp_path):
        """The package's ELF files are laid over /usr/lib in a private mount
        namespace; /lib reaches them through the merged /usr."""
        library = compile_c("int f(void){return 1;}", tmp_path / "build" / "libsl.so", shared=True)
        upper, work = tmp_path / "upper", tmp_path / "work"
        work.mkdir()
        for target in SYSTEM_FOLDER_PATHS:
            if target.startswith("/usr/lib/"):
                dest = upper / target[len("/usr/lib/"):]
                dest.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(library, dest)
        (upper / "libsltext.so.1").write_text("not an ELF file\n")
        files = list(SYSTEM_FOLDER_PATHS) + ["/usr/lib/libsltext.so.1", "/usr/share/libslshare.so.1"]
        proc = run_in_namespace(f"""
            import json, os, sys
            sys.path.insert(0, {str(Path(__file__).parent)!r})
            if os.system("mount -t overlay overlay -o lowerdir=/usr/lib,upperdir={upper},workdir={work} /usr/lib"):
                print("null")
                sys.exit()
            from helpers import RecordingLog
            from Sulvane import linkage_audit as la

            class Failing(la.SysLibInDeb):
                def is_elf(self, path):
                    if path == "/usr/lib/libslfoo.so.1.2.3":
                        raise OSError("cannot read " + path)
                    return super().is_elf(path)

            c = Failing(None, RecordingLog(), {{"p": {files!r}}}, {{"p": "P"}})
            c.compare_info()
            print(json.dumps([la.SysLibInDeb.status, la.SysLibInDeb.change_syslib_debs, sorted(c.return_deb_set),
                              c.log.lines]))
        """, env={"QUEND_BUILD": str(BUILD_PYTHON.parent)})
        if json.loads(proc.stdout) is None:
            pytest.skip("overlay mounts are not permitted here")
        status, listed, marked, lines = json.loads(proc.stdout)
        expected = [f for f, (_, without_db) in SYSTEM_FOLDER_PATHS.items()
                    if without_db and f != "/usr/lib/libslfoo.so.1.2.3"]
        assert status == [["P ( p )", "软件内包含基础系统库，可能会改变运行环境", f] for f in expected]
        assert listed == [] and marked == ["p"]
        # The file is_elf raises on is logged and passed over; the scan goes on.
        assert lines == [["info", "destory uncompat package add:p"]] * len(expected) + [
            ["error", "cannot read /usr/lib/libslfoo.so.1.2.3"]]


SCRIPT_LINES = [
    # (line, gives a finding)
    ("cp -f libfoo.so /usr/lib/", True),
    ("mv -f ./lib/libfoo.so /lib/", True),
    ("  scp  -f x/libfoo.so   /usr/lib/", True),
    ("# keep the bashrc as it is", True),
    ('echo x >> /etc/bash.bashrc', True),
    ("cp -f libfoo.so /usr/lib/x86_64-linux-gnu/", False),
    ("cp -f libfoo.so.1 /usr/lib/", False),
    ("cp libfoo.so /usr/lib/", False),
    ("cp -rf libfoo.so /lib/", False),
    ("cp -f libfoo.so /usr/lib", False),
    ("cp -f libfoo.so /usr/lib/ ", False),
]


class TestMaintainerScripts:
    @pytest.mark.parametrize("line, hit", SCRIPT_LINES)
    def test_script_lines(self, tmp_path, line, hit):
        script = tmp_path / "p.postinst"
        script.write_text(f"#!/bin/sh\nset -e\n{line}\nexit 0\n")
        c = comparer(la.DtSysLibInDeb, None, names={"p": "Viewer"})
        assert c._check_inst_file("p", str(script)) is hit
        if hit:
            assert la.DtSysLibInDeb.status == [("Viewer ( p )", "应用包内含有修改系统库操作", str(script))]
            assert c.unfix_deb_set == {"Viewer"} and c.log.lines == [("info", "uncompat package add:p")]
        else:
            assert la.DtSysLibInDeb.status == [] and c.log.lines == [] and c.unfix_deb_set == set()
        assert c.return_deb_set == set()

    def test_scripts_the_encoding_guess_calls_binary(self, tmp_path):
        good, bad = tmp_path / "good", tmp_path / "bad"
        good.write_bytes(b"#!/bin/sh\n\0\ncp -f libfoo.so /usr/lib/\ncp -f libbar.so /lib/\r\n")
        bad.write_bytes(b"#!/bin/sh\n\0\xff\xfe\ncp -f libfoo.so /usr/lib/\n")
        c = comparer(la.DtSysLibInDeb, None)
        assert c.detect_encoding(str(good)) == c.detect_encoding(str(bad)) == "binary"
        assert c._check_inst_file("p", str(good)) is True
        assert c._check_inst_file("p", str(bad)) is False
        assert len(la.DtSysLibInDeb.status) == 1
        assert c.log.lines == [("info", "uncompat package add:p"), ("error", f"Skipping file {bad} due to encoding issues")]


def run_dt_search(tmp_path, packages, names):
    admin = fake_dpkg_admin(tmp_path, {name: files for name, (files, _) in packages.items()},
                            {name: scripts for name, (_, scripts) in packages.items()})
    proc = run_in_namespace(f"""
        import json, sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from helpers import RecordingLog
        from Sulvane import linkage_audit as la
        c = la.DtSysLibInDeb(None, RecordingLog(), {{}}, {names!r})
        c.compare_info()
        print(json.dumps([la.DtSysLibInDeb.status, sorted(c.unfix_deb_set), sorted(c.return_deb_set), c.log.lines]))
    """, binds={"/var/lib/dpkg": admin}, env={"QUEND_BUILD": str(BUILD_PYTHON.parent)})
    return json.loads(proc.stdout)


def test_maintainer_scripts_and_linker_configuration(tmp_path):
    marker = tmp_path / "touched"
    outside = tmp_path / "outside"
    (tmp_path / "outside.postinst").write_text("# bashrc\n")
    status, unfixed, marked, lines = run_dt_search(tmp_path, {
        "p": (["/usr/bin/p", "/etc/ld.so.conf.d/p.conf", "/etc/ld.so.conf.d/p.conf.bak", "/etc/ld.so.conf"],
              {"postinst": b"#!/bin/sh\ncp -f libp.so /usr/lib/\ncp -f libq.so /lib/\n",
               "preinst": b"#!/bin/sh\n# mind the bashrc\n"}),
        "q": (["/usr/bin/q"], {}),
        "r": (["/usr/bin/r"], {"postinst": b"#!/bin/sh\n\0\xff\n", "preinst": None}),
        "s": (["/etc/ld.so.conf.d/s.conf"], {}),
    }, {"p": "Viewer", "q": "Q", "r": "R", "s": "Viewer", "unknown": "U", f"x; touch {marker}": "X",
        str(outside): "Outside"})
    info = "/var/lib/dpkg/info/"
    assert status == [
        ["Viewer ( p )", "应用包内含有修改系统库操作", f"{info}p.postinst"],
        ["Viewer ( p )", "应用包内含有修改系统库操作", f"{info}p.preinst"],
        ["Viewer ( p )", "应用包内含有关于链接器的高危操作", "/etc/ld.so.conf.d/p.conf\n/etc/ld.so.conf.d/p.conf.bak\n"],
        ["Viewer ( s )", "应用包内含有关于链接器的高危操作", "/etc/ld.so.conf.d/s.conf\n"],
    ]
    # Display names, once each; nothing is marked incompatible.
    assert unfixed == ["Viewer"] and marked == []
    assert lines == [["info", "uncompat package add:p"]] * 3 + [
        ["error", f"Skipping file {info}r.postinst due to encoding issues"],
        ["error", f"[Errno 21] Is a directory: '{info}r.preinst'"],
        ["info", "uncompat package add:s"]]
    # A package name reaches dpkg as one argument, never a shell, and a name
    # that is a path leads to no script outside dpkg's folder.
    assert not marker.exists()


def listed_files(package):
    return subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout.splitlines()


def installed_files(package):
    return [f for f in listed_files(package) if os.path.isfile(f)]


def test_healthy_installed_packages_end_to_end(tmp_path, capsys):
    """Collect, then compare, over packages of this machine: nothing to report."""
    deb_dict = {p: installed_files(p) for p in ("gzip", "sed", "grep")}
    db = collect(tmp_path / "result.db", deb_dict)
    assert db.select_one("SELECT count(*) FROM ELFINFO WHERE type='exe'")[0] >= 3
    classes = (la.SelfIncludeCompare, la.DiffPreupgradeCompare, la.DiffLddCompare, la.SysLibInDeb,
               la.DtSysLibInDeb, la.DlopenCompare)
    for database in (db, None):
        for cls in classes:
            c = comparer(cls, database, deb_dict)
            c.compare_info()
            assert (cls.status, c.return_deb_set, c.unfix_deb_set) == ([], set(), set()), cls.__name__
            assert [line for line in c.log.lines if line[0] != "info" or "uncompat" in line[1]] == []
    assert capsys.readouterr().out == "0\n"


def test_installed_packages_that_touch_the_linker_or_a_bashrc():
    """libc6 ships linker configuration; base-files' postinst names a bashrc."""
    c = comparer(la.DtSysLibInDeb, None, names={"libc6": "C library", "base-files": "Base files"})
    c.compare_info()
    assert la.DtSysLibInDeb.status == [
        ("C library ( libc6 )", "应用包内含有关于链接器的高危操作", f"/etc/ld.so.conf.d/{platform.machine()}-linux-gnu.conf\n"),
        ("Base files ( base-files )", "应用包内含有修改系统库操作", "/var/lib/dpkg/info/base-files.postinst")]
