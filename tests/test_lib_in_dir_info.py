"""LibInDirInfo: two library folders compared library by library and symbol
by symbol, with both text reports, on gcc-built libraries."""
import ast
import json
import os
import shutil
import subprocess
import textwrap

import pytest

from helpers import PYTHON, compile_c, python_env, run_fresh

# Runs one whole comparison in a fresh interpreter (the result folder is
# fixed at import from HOME) and prints what a test needs as JSON. The
# listing is sorted by a subclass, which also shows that the object's own
# get_dir_so_list is the one used.
RUN = """
import json, os, sqlite3, sys
from helpers import RecordingLog
from Sulvane.sqlstore import MorvikUpGradeDataBase
from Sulvane.harvest_packages import LibInDirInfo
from Sulvane.toolbelt import result_path

class Sorted(LibInDirInfo):
    def get_dir_so_list(self, so_dir):
        return sorted(super().get_dir_so_list(so_dir))

os.makedirs(result_path, exist_ok=True)
Sorted.old_path, Sorted.new_path = sys.argv[1], sys.argv[2]
db_path = os.path.join(os.environ["HOME"], "r.db")
log = RecordingLog()
Sorted(MorvikUpGradeDataBase.create(db_path), log).run()
rows = {}
con = sqlite3.connect(db_path)
for table in ("OLDLIBINFO", "NEWLIBINFO"):
    rows[table] = [list(r) for r in con.execute(f"SELECT soname, file, provide FROM {table} ORDER BY rowid")]
reports = {}
for name in ("so_in_dir_compare_res.txt", "symbol_migration_report.txt"):
    with open(os.path.join(result_path, name), encoding="utf-8") as f:
        reports[name] = f.read()
print(json.dumps({"rows": rows, "reports": reports, "log": log.lines, "result_path": result_path}))
"""


def library(folder, file_name, soname, symbols):
    body = "".join(f"int {s}(void) {{ return {i}; }}\n" for i, s in enumerate(symbols))
    script = "{ global: " + "".join(f"{s}; " for s in symbols) + "local: *; };"
    return compile_c(body, folder / file_name, shared=True, soname=soname, version_script=script)


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """An old and a new library folder: a library that keeps its symbols in
    a subfolder, one that only gains, one that loses a symbol to a new
    library, one removed, one renamed with a new SONAME, one matched by
    SONAME across file names that loses a symbol, a symbol defined in two
    libraries, a symbolic link chain and a file that is not ELF."""
    base = tmp_path_factory.mktemp("libdirs")
    old, new = base / "old", base / "new"
    library(old, "liba.so.1", "liba.so.1", ["a_keep", "a_moves", "dup_both"])
    library(new, "liba.so.1", "liba.so.1", ["a_keep", "dup_both", "a_new"])
    library(old, "libb.so.1", "libb.so.1", ["b_keep", "dup_both"])
    library(new, "libb.so.1", "libb.so.1", ["b_keep", "dup_both", "b_new1", "b_new2", "b_new3"])
    library(new, "libcnew.so.1", "libcnew.so.1", ["a_moves"])
    library(old, "libgone.so.1", "libgone.so.1", ["gone_fn"])
    library(old, "libren.so.1", "libren.so.1", ["ren_fn"])
    library(new, "libren.so.2", "libren.so.2", ["ren_fn"])
    library(old, "libx.so.1.2", "libx.so.1", ["x_fn", "x_lost"])
    library(new, "libx.so.1.3", "libx.so.1", ["x_fn"])
    library(old / "sub", "libsub.so.1", "libsub.so.1", ["sub_fn"])
    library(new / "sub", "libsub.so.1", "libsub.so.1", ["sub_fn"])
    for folder, real in ((old, "libx.so.1.2"), (new, "libx.so.1.3")):
        os.symlink(real, folder / "libx.so.1")
        os.symlink("libx.so.1", folder / "libx.so")
        (folder / "notes.txt").write_text("not a library\n")
    return old, new


def run_comparison(tmp_path, old, new):
    proc = subprocess.run([PYTHON, "-c", textwrap.dedent(RUN), str(old), str(new)], capture_output=True, text=True,
                          env=python_env({"HOME": str(tmp_path)}), timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_folders_compared_library_by_library_with_both_reports(folders, tmp_path):
    old, new = folders
    result = run_comparison(tmp_path, old, new)

    rows = result["rows"]
    assert [(r[0], r[1], sorted(r[2].split("\n"))) for r in rows["OLDLIBINFO"]] == [
        ("liba.so.1", f"{old}/liba.so.1", ["a_keep", "a_moves", "dup_both"]),
        ("libb.so.1", f"{old}/libb.so.1", ["b_keep", "dup_both"]),
        ("libgone.so.1", f"{old}/libgone.so.1", ["gone_fn"]),
        ("libren.so.1", f"{old}/libren.so.1", ["ren_fn"]),
        ("libx.so.1", f"{old}/libx.so.1.2", ["x_fn", "x_lost"]),
        ("libsub.so.1", f"{old}/sub/libsub.so.1", ["sub_fn"]),
    ]
    assert [(r[0], r[1]) for r in rows["NEWLIBINFO"]] == [
        ("liba.so.1", f"{new}/liba.so.1"), ("libb.so.1", f"{new}/libb.so.1"),
        ("libcnew.so.1", f"{new}/libcnew.so.1"), ("libren.so.2", f"{new}/libren.so.2"),
        ("libx.so.1", f"{new}/libx.so.1.3"), ("libsub.so.1", f"{new}/sub/libsub.so.1"),
    ]

    assert result["reports"]["so_in_dir_compare_res.txt"] == (
        "=== 库级别比较结果 ===\n"
        "liba.so.1\n   缺失符号：a_moves\n"
        "libb.so.1\n    无接口删减 ,新增 3 个接口 \n"
        f"libgone.so.1\n    缺失库 {old}/libgone.so.1\n"
        f"libren.so.1\n    缺失库 {old}/libren.so.1\n"
        "libx.so.1\n   缺失符号：x_lost\n"
        f"libsub.so.1\n    无接口改动 {old}/sub/libsub.so.1 {new}/sub/libsub.so.1\n"
        f"libcnew.so.1\n    新增库 {new}/libcnew.so.1\n"
        f"libren.so.2\n    新增库 {new}/libren.so.2\n"
        "\n\n=== 符号分析 ===\n"
        "\n的符号:\n"
        f"  符号: a_moves\n    从: liba.so.1 ({old}/liba.so.1)\n    到: libcnew.so.1 ({new}/libcnew.so.1)\n"
        f"  符号: ren_fn\n    从: libren.so.1 ({old}/libren.so.1)\n    到: libren.so.2 ({new}/libren.so.2)\n"
        "\n缺失的符号 (2 个):\n"
        "  符号: gone_fn\n    原属于: libgone.so.1\n"
        "  符号: x_lost\n    原属于: libx.so.1\n"
        "\n重复定义的符号:\n"
        "  符号: dup_both\n    在旧版本中重复定义于: liba.so.1, libb.so.1\n"
        "  符号: dup_both\n    在新版本中重复定义于: liba.so.1, libb.so.1\n")
    assert result["reports"]["symbol_migration_report.txt"] == (
        "=== 符号迁移统计报告 ===\n\n"
        "迁移的符号数量: 2\n缺失的符号数量: 2\n重复定义的符号数量: 2\n"
        "\n按目标库统计:\n  libcnew.so.1: 1 个符号迁入\n  libren.so.2: 1 个符号迁入\n")
    home = result["result_path"]
    assert result["log"] == [["info", f"结果保存至 {home}/so_in_dir_compare_res.txt"],
                             ["info", f"统计报告保存至 {home}/symbol_migration_report.txt"]]


def test_class_body():
    proc = run_fresh("""
        from Sulvane.harvest_packages import LibInDirInfo as L
        from Sulvane.groundwork import BaseCollect
        print(L.__bases__ == (BaseCollect,), hasattr(L, "name"), hasattr(L, "description"))
        print([n for n in vars(L) if not n.startswith("__") or n == "__init__"])
        print(repr(L.table_old))
        print(repr(L.table_new))
    """)
    assert proc.stdout.splitlines() == [
        "True False False",
        str(["old_path", "new_path", "table_old", "table_new", "__init__", "create_table", "path_init", "run",
             "collect_info", "analyze_symbol_migration", "save_results", "generate_migration_report",
             "get_dir_so_list"]),
        repr("\n    CREATE TABLE OLDLIBINFO(\n    soname TEXT ,\n    file   TEXT    NOT NULL,\n"
             "    provide  TEXT    NOT NULL);"),
        repr("\n    CREATE TABLE NEWLIBINFO(\n    soname TEXT,\n    file   TEXT    NOT NULL,\n"
             "    provide  TEXT    NOT NULL);"),
    ]


def test_listing_keeps_regular_library_files_only(folders):
    old, _ = folders
    proc = run_fresh(f"""
        from helpers import RecordingLog
        from Sulvane.harvest_packages import LibInDirInfo
        c = LibInDirInfo(None, RecordingLog())
        print(sorted(c.get_dir_so_list({str(old)!r})))
        print(c.get_dir_so_list({str(old / 'liba.so.1')!r}))
    """)
    listing, single = proc.stdout.splitlines()
    assert listing == str(sorted(f"{old}/{n}" for n in ("liba.so.1", "libb.so.1", "libgone.so.1", "libren.so.1",
                                                        "libx.so.1.2", "sub/libsub.so.1")))
    assert single == str([f"{old}/liba.so.1"])


def test_listing_takes_names_whole_and_follows_a_linked_folder(folders, tmp_path):
    """Names are the file's own, blanks and line breaks included; a folder
    named through a link (as /lib is on a merged /usr) is listed."""
    old, _ = folders
    odd = tmp_path / "odd"
    odd.mkdir()
    names = ["libt.so.1", "libt.so.1 ", " libl.so.1", "libn\nx.so.1", "libn"]
    for name in names[:-1]:
        shutil.copyfile(old / "liba.so.1", odd / name)
    (odd / names[-1]).write_text("x.so.1 is not a folder of libraries\n")
    linked = tmp_path / "linked"
    linked.symlink_to(odd)
    proc = run_fresh(f"""
        import json
        from helpers import RecordingLog
        from Sulvane.harvest_packages import LibInDirInfo
        c = LibInDirInfo(None, RecordingLog())
        print(json.dumps(sorted(c.get_dir_so_list({str(linked)!r}))))
    """)
    assert json.loads(proc.stdout) == sorted(f"{linked}/{name}" for name in names[:-1])


def test_a_relative_folder_that_looks_like_an_option_is_listed(folders, tmp_path):
    """find takes no "--": a folder named "-delete" must be its starting
    point, not an action run on the working folder."""
    old, _ = folders
    (tmp_path / "-delete").mkdir()
    shutil.copyfile(old / "liba.so.1", tmp_path / "-delete" / "liba.so.1")
    (tmp_path / "keep.txt").write_text("stays\n")
    proc = run_fresh("""
        from helpers import RecordingLog
        from Sulvane.harvest_packages import LibInDirInfo
        print(LibInDirInfo(None, RecordingLog()).get_dir_so_list("-delete"))
    """, cwd=tmp_path)
    assert proc.stdout.strip() == str(["./-delete/liba.so.1"])
    assert (tmp_path / "keep.txt").read_text() == "stays\n"


def test_a_linked_folder_compares_like_the_folder_itself(folders, tmp_path):
    old, new = folders
    linked = tmp_path / "linked-old"
    linked.symlink_to(old)
    direct = run_comparison(tmp_path / "direct", old, new)
    through_link = run_comparison(tmp_path / "link", linked, new)
    for name, report in direct["reports"].items():
        assert through_link["reports"][name] == report.replace(str(old), str(linked))
    assert len(through_link["rows"]["OLDLIBINFO"]) == len(direct["rows"]["OLDLIBINFO"]) == 6


def test_names_that_are_not_utf8_are_kept_as_their_bytes(tmp_path):
    """A library file name that is no UTF-8 is stored and reported as the
    bytes it has on disk: as a BLOB in the tables, raw in the reports."""
    old, new = tmp_path / "old", tmp_path / "new"
    odd = b"libcaf\xe9.so.1"
    for folder, symbols in ((old, ["c_keep", "c_lost"]), (new, ["c_keep"])):
        built = library(folder, "built.so", None, symbols)
        os.rename(bytes(built), bytes(folder) + b"/" + odd)
    proc = run_fresh(f"""
        import os, sqlite3
        from helpers import RecordingLog
        from Sulvane.sqlstore import MorvikUpGradeDataBase
        from Sulvane.harvest_packages import LibInDirInfo
        from Sulvane.toolbelt import result_path
        os.makedirs(result_path)
        LibInDirInfo.old_path, LibInDirInfo.new_path = {str(old)!r}, {str(new)!r}
        LibInDirInfo(MorvikUpGradeDataBase.create("r.db"), RecordingLog()).run()
        con = sqlite3.connect("r.db")
        print(repr([con.execute(f"SELECT soname, file FROM {{t}}").fetchall() for t in ("OLDLIBINFO", "NEWLIBINFO")]))
        with open(os.path.join(result_path, "so_in_dir_compare_res.txt"), "rb") as f:
            print(repr(f.read()))
    """, env={"HOME": str(tmp_path)}, cwd=tmp_path)
    rows, report = (ast.literal_eval(line) for line in proc.stdout.splitlines())
    assert rows == [[(odd, bytes(old) + b"/" + odd)], [(odd, bytes(new) + b"/" + odd)]]
    assert report.startswith("=== 库级别比较结果 ===\n".encode() + odd + "\n   缺失符号：c_lost\n".encode())


@pytest.mark.parametrize("old_path, new_path, message", [
    ("", "", "低版本路径为空"),
    ("/", "", "高版本路径为空"),
    ("/nonexistent-old", "/", "低版本路径不存在"),
    ("/", "/nonexistent-new", "高版本路径不存在"),
])
def test_folder_check_logs_one_error_and_touches_nothing(tmp_path, old_path, new_path, message):
    proc = run_fresh(f"""
        import os, sqlite3
        from helpers import RecordingLog
        from Sulvane.sqlstore import MorvikUpGradeDataBase
        from Sulvane.harvest_packages import LibInDirInfo
        c = LibInDirInfo(MorvikUpGradeDataBase.create("r.db"), RecordingLog())
        c.old_path, c.new_path = {old_path!r}, {new_path!r}
        print(repr(c.run()), repr(c.path_init()))
        print(c.log.lines)
        print(sqlite3.connect("r.db").execute("SELECT name FROM sqlite_master").fetchall())
        print(os.path.exists(os.path.join(os.environ["HOME"], ".quend")))
    """, env={"HOME": str(tmp_path)}, cwd=tmp_path)
    assert proc.stdout.splitlines() == ["None None", str([("error", message)] * 2), "[]", "False"]


def test_same_folder_on_both_sides(folders, tmp_path):
    _, new = folders
    result = run_comparison(tmp_path, new, new)
    report = result["reports"]["so_in_dir_compare_res.txt"]
    assert f"libren.so.2\n    无接口改动 {new}/libren.so.2 {new}/libren.so.2\n" in report
    assert "\n的符号:\n" not in report and "缺失的符号" not in report
    assert report.endswith("\n重复定义的符号:\n"
                           "  符号: dup_both\n    在旧版本中重复定义于: liba.so.1, libb.so.1\n"
                           "  符号: dup_both\n    在新版本中重复定义于: liba.so.1, libb.so.1\n")


def test_two_empty_folders_still_write_both_reports(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    result = run_comparison(tmp_path, tmp_path / "a", tmp_path / "b")
    assert result["rows"] == {"OLDLIBINFO": [], "NEWLIBINFO": []}
    assert result["reports"] == {
        "so_in_dir_compare_res.txt": "=== 库级别比较结果 ===\n\n\n=== 符号分析 ===\n",
        "symbol_migration_report.txt": "=== 符号迁移统计报告 ===\n\n迁移的符号数量: 0\n缺失的符号数量: 0\n重复定义的符号数量: 0\n",
    }


# (old_sym_to_lib, new_sym_to_lib) -> expected analysis; paths: libA and libB
# of the old folder, libB and libC of the new one.
OLD_PATHS = {"libA": "/o/libA", "libB": "/o/libB"}
NEW_PATHS = {"libB": "/n/libB", "libC": "/n/libC"}


def migrated(symbol, from_lib, to_lib):
    return {"symbol": symbol, "from_lib": from_lib, "to_lib": to_lib,
            "old_path": OLD_PATHS.get(from_lib, "未知"), "new_path": NEW_PATHS.get(to_lib, "未知")}


ANALYSIS_CASES = [
    ({"s": ["libA"]}, {"s": ["libB"]}, [migrated("s", "libA", "libB")], [], []),
    ({"s": ["libA"]}, {"s": ["libA", "libB"]}, [], [],
     [{"symbol": "s", "new_libs": ["libA", "libB"], "type": "new_version"}]),
    ({"s": ["libA", "libB"]}, {"s": ["libC"]}, [migrated("s", "libA", "libC"), migrated("s", "libB", "libC")], [],
     [{"symbol": "s", "old_libs": ["libA", "libB"], "type": "old_version"}]),
    ({"s": ["libA", "libA"]}, {"s": ["libB"]}, [migrated("s", "libA", "libB")] * 2, [],
     [{"symbol": "s", "old_libs": ["libA", "libA"], "type": "old_version"}]),
    ({"s": ["libA", "libB"]}, {}, [],
     [{"symbol": "s", "old_libs": ["libA", "libB"], "old_paths": ["/o/libA", "/o/libB"]}], []),
    ({"s": ["libZ"]}, {"s": ["libY"]}, [migrated("s", "libZ", "libY")], [], []),
    ({"s": ["libZ"]}, {}, [], [{"symbol": "s", "old_libs": ["libZ"], "old_paths": ["未知"]}], []),
    ({}, {"t": ["libC"]}, [], [], []),
]


def test_symbol_migration_analysis_cases():
    proc = run_fresh(f"""
        import json
        from Sulvane.harvest_packages import LibInDirInfo
        from helpers import RecordingLog
        c = LibInDirInfo(None, RecordingLog())
        cases = {json.dumps([[o, n] for o, n, *_ in ANALYSIS_CASES])!r}
        out = [c.analyze_symbol_migration(o, n, {OLD_PATHS!r}, {NEW_PATHS!r}) for o, n in json.loads(cases)]
        print(json.dumps(out, ensure_ascii=False))
        print(list(out[0]))
        print(LibInDirInfo.analyze_symbol_migration.__doc__)
    """)
    results, keys, doc = proc.stdout.splitlines()
    expected = [{"migrated_symbols": m, "missing_symbols": s, "duplicated_symbols": d}
                for _, _, m, s, d in ANALYSIS_CASES]
    assert json.loads(results) == expected
    assert keys == str(["migrated_symbols", "missing_symbols", "duplicated_symbols"])
    assert doc == "分析符号从一个库迁移到另一个库的情况"


def test_real_folders_compare_end_to_end(tmp_path):
    old, new = "/usr/lib/python3.11/lib-dynload", "/usr/lib/x86_64-linux-gnu/security"
    result = run_comparison(tmp_path, old, new)
    old_rows, new_rows = result["rows"]["OLDLIBINFO"], result["rows"]["NEWLIBINFO"]
    assert old_rows and new_rows
    assert all(r[1].startswith(old + "/") and r[2] for r in old_rows)
    report = result["reports"]["so_in_dir_compare_res.txt"]
    # Nothing is shared between the two folders: every old library is
    # missing, every new one added, and each is named once.
    for soname, path, _ in old_rows:
        assert f"{soname}\n    缺失库 {path}\n" in report
    for soname, path, _ in new_rows:
        assert f"{soname}\n    新增库 {path}\n" in report


def test_failed_report_leaves_the_previous_one_whole(tmp_path):
    proc = run_fresh("""
        import os
        from helpers import RecordingLog
        from Sulvane.harvest_packages import LibInDirInfo
        from Sulvane.toolbelt import result_path
        os.makedirs(result_path)
        c = LibInDirInfo(None, RecordingLog())
        empty = {"migrated_symbols": [], "missing_symbols": [], "duplicated_symbols": []}
        c.save_results({"libok.so": "新增库 /n/libok.so"}, empty)
        try:
            c.save_results({"libbad.so": ["sym", 5]}, empty)
        except TypeError as error:
            print("TypeError")
        with open(os.path.join(result_path, "so_in_dir_compare_res.txt"), encoding="utf-8") as f:
            print(repr(f.read()))
        print(len(c.log.lines), sorted(os.listdir(result_path)))
    """, env={"HOME": str(tmp_path)})
    assert proc.stdout.splitlines() == [
        "TypeError",
        repr("=== 库级别比较结果 ===\nlibok.so\n    新增库 /n/libok.so\n\n\n=== 符号分析 ===\n"),
        "2 ['so_in_dir_compare_res.txt', 'symbol_migration_report.txt']",
    ]
