"""ElfInfo: the six ELF tables, progress, library resolution and the symbol
closure, on gcc-built packages and on this machine's own packages."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import textwrap
from pathlib import Path

import pytest

from helpers import PYTHON, RecordingLog, compile_c, ldd_resolved, nm_symbols, python_env, run_in_namespace, symbol_set

from Sulvane import harvest_payload as hp
from Sulvane.sqlstore import MorvikUpGradeDataBase

SYSTEM_LIBSTDCXX = Path("/usr/lib/x86_64-linux-gnu/libstdc++.so.6")


class Progress:
    def __init__(self):
        self.signals = []

    def send_progress_signal(self, count):
        self.signals.append(count)


def run_elf_info(tmp_path, deb_dict, progress=None, count=None, full_scan=False):
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    log = RecordingLog()
    collector = hp.ElfInfo(progress, count, full_scan, db, log, deb_dict, {})
    returned = collector.run()
    return collector, db, log, returned


def rows(db, sql):
    return db.select_all(sql)


def md5(path):
    return hashlib.md5(Path(path).read_bytes()).hexdigest()


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """Two packages of gcc-built ELF files and a virtual-runtime one.

    app: a program with a private library found through RUNPATH, the private
    library linking libstdc++ (of which app ships a copy), a library that
    dlopens another, a program missing one library and finding another only
    in the package, a static program, an executable named like a library and a
    library named like an executable. other: a program sharing libc with
    app, and a file named libc.so.6. javaapp: a Java application (by its .jar)
    with one ELF program.
    """
    root = tmp_path_factory.mktemp("elfpkgs")
    app, other, java, scratch = root / "app", root / "other", root / "javaapp", root / "scratch"
    (app / "lib").mkdir(parents=True)
    shutil.copy2(SYSTEM_LIBSTDCXX, app / "lib" / "libstdc++.so.6")
    compile_c("#include <math.h>\nint priv(double x){return (int)floor(x);}", app / "lib" / "libpriv.so",
              shared=True, libs=["m", "stdc++"], extra=["-Wl,--no-as-needed"])
    compile_c("int main(void){extern int priv(double); return priv(1.5);}", app / "bin" / "prog",
              libs=["priv"], lib_dirs=[app / "lib"], rpath="$ORIGIN/../lib")
    compile_c("""
        #include <dlfcn.h>
        const char *names[] = {"libplugin.so", "libplugin.so", "/usr/lib/x86_64-linux-gnu/libbar.so.2",
                               "use libx.so or liby.so.3 now", "no library here", "libnotso"};
        void *load(int i){return dlopen(names[i], RTLD_NOW);}
        """, app / "lib" / "libloader.so", shared=True)
    compile_c("int gone(void){return 1;}", scratch / "libgone.so", shared=True)
    compile_c("int shipped(void){return 2;}", scratch / "libshipped.so", shared=True)
    compile_c("int main(void){extern int gone(void), shipped(void); return gone()+shipped();}",
              app / "bin" / "needs_missing", libs=["gone", "shipped"], lib_dirs=[scratch])
    (app / "opt").mkdir()
    shutil.copy2(scratch / "libshipped.so", app / "opt" / "libshipped.so")
    compile_c("int main(void){return 0;}", app / "bin" / "static_prog", static=True)
    compile_c("int main(void){return 0;}", app / "bin" / "libhelper")
    compile_c("#include <stdio.h>\nint plug(void){return puts(\"x\");}", app / "lib" / "plugin-module", shared=True)
    (app / "README").write_text("not an ELF file\n")
    compile_c("int main(void){return 0;}", other / "bin" / "otherprog")
    (other / "libc.so.6").write_text("a file that only carries the name\n")
    compile_c("int main(void){return 0;}", java / "bin" / "launcher")
    (java / "app.jar").write_bytes(b"PK\x03\x04")
    shutil.rmtree(scratch)

    def files(folder):
        return sorted(str(p) for p in folder.rglob("*") if p.is_file())

    return {"root": root, "app": files(app), "other": files(other), "javaapp": files(java)}


def path_of(packages, pkg, name):
    return next(f for f in packages[pkg] if f.endswith("/" + name))


@pytest.fixture(scope="module")
def scan(packages, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("scan")
    deb_dict = {p: packages[p] for p in ("app", "other", "javaapp")}
    collector, db, log, _ = run_elf_info(tmp, deb_dict)
    return collector, db, log


class TestTables:
    def test_dependency_rows_leave_out_own_and_missing_libraries(self, packages, scan):
        collector, db, _ = scan
        prog = path_of(packages, "app", "prog")
        libpriv = path_of(packages, "app", "libpriv.so")
        # The private library is the package's own file: only libc is outside.
        exe = rows(db, f"SELECT ldd, provide FROM EXEINFO WHERE file='{prog}'")
        assert exe == [(ldd_resolved(prog)["libc.so.6"], "")]
        so = [r[0] for r in rows(db, f"SELECT ldd FROM SOINFO WHERE file='{libpriv}'")]
        assert {os.path.basename(p) for p in so} == {"libm.so.6", "libstdc++.so.6", "libc.so.6"}
        missing = path_of(packages, "app", "needs_missing")
        assert all("not found" not in r[0] for r in rows(db, f"SELECT ldd FROM EXEINFO WHERE file='{missing}'"))

    def test_symbols_are_stored_once_per_library(self, collector_db_paths):
        db, used = collector_db_paths
        sym = rows(db, "SELECT path, elf, provide FROM SYMINFO")
        assert sorted(p for p, _, _ in sym) == sorted(used)
        libc = next(r for r in sym if r[1] == "libc.so.6")
        assert "printf" in libc[2].split("\n") or any(s.startswith("printf@") for s in libc[2].split("\n"))

    def test_files_that_get_no_rows(self, packages, scan):
        _, db, _ = scan
        for name in ("static_prog", "README"):
            f = path_of(packages, "app", name)
            for table, column in (("ELFINFO", "file"), ("EXEINFO", "file"), ("SOINFO", "file"), ("DLOPENINFO", "elf")):
                assert rows(db, f"SELECT * FROM {table} WHERE {column}='{f}'") == [], (name, table)

    def test_row_type_follows_the_file_name(self, packages, scan):
        _, db, _ = scan
        libhelper = path_of(packages, "app", "libhelper")
        plugin = path_of(packages, "app", "plugin-module")
        # An executable named like a library: "exe" to the first pass, a "so" row.
        assert rows(db, f"SELECT count(*) FROM EXEINFO WHERE file='{libhelper}'")[0][0] >= 1
        so_row = rows(db, f"SELECT require, provide, ldd, type, notfound FROM ELFINFO WHERE file='{libhelper}'")
        assert so_row[0][0] == "" and so_row[0][2:] == ("", "so", "")
        # A library named like a program: a dependency row as a library, an "exe" row.
        assert rows(db, f"SELECT count(*) FROM SOINFO WHERE file='{plugin}'")[0][0] >= 1
        assert rows(db, f"SELECT type, provide FROM ELFINFO WHERE file='{plugin}'") == [("exe", " ")]

    def test_program_with_private_library_and_packaged_libstdcxx(self, packages, scan):
        _, db, _ = scan
        prog = path_of(packages, "app", "prog")
        libpriv = path_of(packages, "app", "libpriv.so")
        libc = ldd_resolved(prog)["libc.so.6"]
        row = rows(db, "SELECT require, provide, ldd, ldd_sys, ldd_sys_provide, ldd_sys_full_provide, "
                       f"self_include, type, notfound FROM ELFINFO WHERE file='{prog}'")
        require, provide, ldd_text, ldd_sys, sys_provide, full, self_include, kind, notfound = row[0]
        # The private library through RUNPATH, then libc: the program's NEEDED order.
        assert (provide, ldd_text, kind, notfound, full) == (" ", f"{libpriv}\n{libc}", "exe", "", "")
        assert symbol_set(require) == nm_symbols(prog, "undefined") and "priv" in symbol_set(require)
        assert ldd_sys == f"{libc}\n"
        assert sys_provide.endswith("\n") and symbol_set(sys_provide) == nm_symbols(libc, "defined")
        # libc.so.6 comes last in libpriv's list, but another package under check
        # carries that name, so the packaged libstdc++ copy is what stays.
        system_cxx = ldd_resolved(libpriv)["libstdc++.so.6"]
        copy = path_of(packages, "app", "libstdc++.so.6")
        assert self_include == f"{system_cxx} {copy} {md5(copy)}\n"

    def test_base_library_that_no_package_carries_names_itself(self, packages, tmp_path):
        _, db, _, _ = run_elf_info(tmp_path, {"app": packages["app"]})
        prog = path_of(packages, "app", "prog")
        libc = ldd_resolved(path_of(packages, "app", "libpriv.so"))["libc.so.6"]
        assert rows(db, f"SELECT self_include FROM ELFINFO WHERE file='{prog}'") == [(f"{libc} {libc} {md5(libc)}\n",)]

    def test_unresolved_libraries(self, packages, scan):
        collector, db, _ = scan
        missing = path_of(packages, "app", "needs_missing")
        ldd_text, notfound = rows(db, f"SELECT ldd, notfound FROM ELFINFO WHERE file='{missing}'")[0]
        assert "libgone.so => not found" in ldd_text.split("\n")
        # libshipped.so is not found by ldd either, but the package carries it.
        assert notfound == "libgone.so => not found\n"

    def test_dlopen_names_match_the_expression(self, packages, scan):
        _, db, _ = scan
        loader = path_of(packages, "app", "libloader.so")
        (dlopen,), = rows(db, f"SELECT dlopen FROM DLOPENINFO WHERE elf='{loader}'")
        names = dlopen.split("\n")
        # From the first match in each printable string, greedy and once each:
        # the program's texts, its NEEDED libc and the source file's name
        # that gcc keeps in the symbol table.
        assert len(names) == len(set(names))
        assert set(names) == {"libplugin.so", "lib/x86_64-linux-gnu/libbar.so.2", "libx.so or liby.so.3",
                              "libc.so.6", "libloader.so.c"}
        assert rows(db, "SELECT DISTINCT elf FROM DLOPENINFO") == [(loader,)]

    def test_a_replaced_strings_helper_is_asked(self, packages, scan, tmp_path):
        """The base's strings are read straight from the file, only those
        holding ".so"; a subclass's own get_strings_res gives the names."""
        calls = []

        class Replaced(hp.ElfInfo):
            def get_strings_res(self, file):
                calls.append(file)
                return ["libfrom_helper.so.1", *super().get_strings_res(file)]

        db = MorvikUpGradeDataBase.create(str(tmp_path / "replaced.db"))
        Replaced(None, None, False, db, RecordingLog(), {"app": packages["app"]}, {}).run()
        loader = path_of(packages, "app", "libloader.so")
        (dlopen,), = rows(db, f"SELECT dlopen FROM DLOPENINFO WHERE elf='{loader}'")
        (recorded,), = rows(scan[1], f"SELECT dlopen FROM DLOPENINFO WHERE elf='{loader}'")
        assert calls == [loader] and dlopen == "libfrom_helper.so.1\n" + recorded

    def test_virtual_runtime_package(self, packages, scan):
        _, db, log = scan
        launcher = path_of(packages, "javaapp", "launcher")
        assert rows(db, "SELECT * FROM SKIPPEDVIRTUALAPPINFO") == [("javaapp", "JAVA")]
        assert "跳过虚拟化应用: javaapp (类型: Java应用)" in log.texts()
        for table in ("EXEINFO", "SOINFO", "DLOPENINFO"):
            assert rows(db, f"SELECT * FROM {table} WHERE debname='javaapp'") == []
        assert rows(db, f"SELECT type FROM ELFINFO WHERE file='{launcher}'") == [("exe",)]

    def test_log_lines_and_insert_order(self, packages, tmp_path):
        calls = []

        class SpyDatabase:
            def __init__(self, db):
                self.db = db

            def __getattr__(self, name):
                return getattr(self.db, name)

            def insert_batch(self, sql, data):
                calls.append(sql.split()[2])
                return self.db.insert_batch(sql, data)

            def insert(self, sql, row):
                calls.append(f"{sql.split()[2]} row")
                return self.db.insert(sql, row)

        db = SpyDatabase(MorvikUpGradeDataBase.create(str(tmp_path / "r.db")))
        log = RecordingLog()
        hp.ElfInfo(None, None, False, db, log, {p: packages[p] for p in ("javaapp", "app", "other")}, {}).run()
        # The ELFINFO rows, large with symbol texts, go in one by one as the
        # walk makes them; the other tables in one batch each at the end.
        elf_rows = rows(db, "SELECT count(*) FROM ELFINFO")[0][0]
        assert calls == ["ELFINFO row"] * elf_rows + ["SOINFO", "EXEINFO", "DLOPENINFO", "SYMINFO",
                                                        "SKIPPEDVIRTUALAPPINFO"]
        assert log.texts()[:5] == ["进行ELF简易扫描", "开始收集ELF信息", "跳过虚拟化应用: javaapp (类型: Java应用)",
                                   "开始收集 app 包内elf信息[2/3]", "开始收集 other 包内elf信息[3/3]"]
        assert log.texts()[-2:] == ["开始批量插入数据...", "ELF信息收集完成"]

    def test_no_rows_no_inserts(self, tmp_path):
        text = tmp_path / "notes.txt"
        text.write_text("x")
        collector, db, log, _ = run_elf_info(tmp_path, {"docs": [str(text)]})
        for table in ("ELFINFO", "EXEINFO", "SOINFO", "SYMINFO", "DLOPENINFO", "SKIPPEDVIRTUALAPPINFO"):
            assert rows(db, f"SELECT count(*) FROM {table}") == [(0,)]
        assert log.texts()[-2:] == ["开始批量插入数据...", "ELF信息收集完成"]


@pytest.fixture(scope="module")
def collector_db_paths(scan):
    collector, db, _ = scan
    used = {r[0] for r in rows(db, "SELECT ldd FROM EXEINFO UNION SELECT ldd FROM SOINFO")}
    return db, used


def test_full_scan_collects_closures_and_private_library_symbols(packages, tmp_path):
    collector, db, log, _ = run_elf_info(tmp_path, {"app": packages["app"]}, None, None, 1)
    assert collector.full_scan == 1 and log.texts()[0] == "全量扫描已开启"
    prog = path_of(packages, "app", "prog")
    libc = ldd_resolved(prog)["libc.so.6"]
    own = ldd_resolved(path_of(packages, "app", "libpriv.so"))
    (full,), = rows(db, f"SELECT ldd_sys_full_provide FROM ELFINFO WHERE file='{prog}'")
    # libc, a system library, with its own closure (the loader); the private
    # library with the system libraries it needs, each without closure.
    closures = [libc, ldd_resolved(libc)["ld-linux-x86-64.so.2"], own["libm.so.6"], own["libstdc++.so.6"]]
    assert symbol_set(full) == set().union(*(nm_symbols(lib, "defined") for lib in closures))
    assert full.endswith("\n") and full.count("\n") > 3


class TestProgress:
    @pytest.mark.parametrize("progress, count, signals, result", [
        (True, 5, [6, 7], 7),
        (True, 0, [], 0),
        (True, None, [], None),
        (False, 5, [], 5),
        (True, -1, [0], 0),
    ])
    def test_count_moves_per_analysed_package(self, tmp_path, progress, count, signals, result):
        notes = tmp_path / "notes"
        notes.write_text("x")
        deb_dict = {"first": [str(notes)], "winehq-fake": [str(notes)], "third": [str(notes)]}
        listener = Progress() if progress else None
        collector, _, _, returned = run_elf_info(tmp_path, deb_dict, listener, count)
        assert returned == result and collector.progress_percect == result
        assert (listener.signals if listener else []) == signals

    def test_defaults_and_arguments_handed_to_the_base(self, tmp_path):
        db = MorvikUpGradeDataBase.create(str(tmp_path / "r.db"))
        log = RecordingLog()
        by_keyword = hp.ElfInfo(database=db, log=log, deb_dict={})
        assert (by_keyword.vesk_process, by_keyword.progress_percect, by_keyword.full_scan) == (None, None, False)
        assert log.texts() == ["进行ELF简易扫描"] and by_keyword.run() is None
        listener = Progress()
        positional = hp.ElfInfo(listener, 3, "", db, log, deb_name={"a": "A"})
        assert (positional.vesk_process, positional.progress_percect, positional.full_scan) == (listener, 3, "")
        assert positional.database is db and positional.deb_name == {"a": "A"}
        assert log.texts()[-1] == "进行ELF简易扫描"

    def test_existing_table_stops_the_run_before_the_scan(self, tmp_path):
        db = MorvikUpGradeDataBase.create(str(tmp_path / "r.db"))
        db.create_table("CREATE TABLE ELFINFO(x TEXT)")
        listener = Progress()
        collector = hp.ElfInfo(listener, 1, False, db, RecordingLog(), {"a": []})
        with pytest.raises(Exception, match="already exists"):
            collector.run()
        assert listener.signals == []
        assert [r[0] for r in rows(db, "SELECT name FROM sqlite_master")] == ["ELFINFO"]


class TestBasenameIndex:
    DEB = {
        "first": ["/opt/a/libx.so.1", "/opt/a/README", "/opt/a/libdup.so"],
        "second": ["/usr/lib/b/libx.so.1", "/opt/b/libonly.so", "/opt/a/libdup.so"],
        "empty": [],
    }

    @pytest.fixture
    def collector(self, tmp_path):
        db = MorvikUpGradeDataBase.create(str(tmp_path / "r.db"))
        return hp.ElfInfo(None, None, False, db, RecordingLog(), self.DEB, {})

    def test_index_keeps_every_path_in_order(self, collector):
        expected = {"libx.so.1": ["/opt/a/libx.so.1", "/usr/lib/b/libx.so.1"], "README": ["/opt/a/README"],
                    "libdup.so": ["/opt/a/libdup.so", "/opt/a/libdup.so"], "libonly.so": ["/opt/b/libonly.so"]}
        index = collector._basename_index
        assert index == expected
        collector._build_basename_index()
        assert collector._basename_index is index and index == expected

    @pytest.mark.parametrize("lib_name, pkg_name, result", [
        ("libnone.so", None, "libnone.so"),
        ("/lib/x/libnone.so", "first", "/lib/x/libnone.so"),
        ("libx.so.1", None, "/opt/a/libx.so.1"),
        ("/usr/lib/x86_64-linux-gnu/libx.so.1", None, "/opt/a/libx.so.1"),
        ("libx.so.1", "second", "/usr/lib/b/libx.so.1"),
        ("libonly.so", "first", None),
        ("libonly.so", "empty", None),
        ("libonly.so", "", "/opt/b/libonly.so"),
        ("libonly.so", "unknown", "/opt/b/libonly.so"),
        ("libdup.so", "second", "/opt/a/libdup.so"),
    ])
    def test_resolution(self, collector, lib_name, pkg_name, result):
        assert collector._resolve_lib_path(lib_name, pkg_name) == result
        assert collector._resolve_lib_path(lib_name=lib_name, pkg_name=pkg_name) == result

    def test_empty_package_data(self, tmp_path):
        db = MorvikUpGradeDataBase.create(str(tmp_path / "r.db"))
        collector = hp.ElfInfo(None, None, False, db, RecordingLog(), {}, {})
        assert collector._basename_index == {} and collector._resolve_lib_path("libc.so.6", "x") == "libc.so.6"


# Libraries without libc, so each closure holds exactly the fixture's own
# symbols; they are found through a RUNPATH in a system folder that the test
# replaces inside a private mount namespace.
CLOSURE_LIBS = "/usr/lib/dpkg"


@pytest.fixture(scope="module")
def closure_libs(tmp_path_factory):
    out = tmp_path_factory.mktemp("closure")

    def lib(name, needs=()):
        compile_c(f"int {name}_fn(void){{return 1;}}", out / f"lib{name}.so", shared=True,
                  libs=[f"-l{n}" for n in needs], lib_dirs=[out], rpath=CLOSURE_LIBS,
                  extra=["-nostdlib", "-Wl,--no-as-needed"])

    lib("b")          # a first libB, so libA can link against it
    lib("a", ["b"])
    lib("b", ["a"])   # the cycle: B needs A again
    lib("d")
    lib("l", ["d"])
    lib("r", ["d"])
    lib("t", ["l", "r"])  # the diamond: T -> L, R -> D
    return out


def test_closure_on_a_cycle_and_a_diamond(closure_libs):
    proc = run_in_namespace(f"""
        import json
        from Sulvane import harvest_payload as hp
        from Sulvane.sqlstore import MorvikUpGradeDataBase

        from helpers import RecordingLog

        class Counting(hp.ElfInfo):
            calls = 0
            def get_nm_provide_res(self, path):
                Counting.calls += 1
                return super().get_nm_provide_res(path)

        d = "{CLOSURE_LIBS}"
        e = Counting(None, None, True, MorvikUpGradeDataBase.create(":memory:"), RecordingLog(), {{}}, {{}})
        nm = {{n: e.get_nm_provide_res(f"{{d}}/lib{{n}}.so") for n in "abdlrt"}}
        Counting.calls = 0
        out = {{"nm": nm}}
        given = set()
        out["a"] = e._collect_full_dep_symbols(f"{{d}}/liba.so", given)
        out["given"] = sorted(given)
        out["t"] = e._collect_full_dep_symbols(f"{{d}}/libt.so")
        out["calls"] = Counting.calls
        out["again"] = e._collect_full_dep_symbols(f"{{d}}/liba.so", set())
        out["calls_again"] = Counting.calls
        out["on_chain"] = e._collect_full_dep_symbols(f"{{d}}/libb.so", {{f"{{d}}/libb.so"}})
        out["memo"] = sorted([k[0], sorted(k[1])] for k in e._symbol_cache)
        shipped = Counting(None, None, True, MorvikUpGradeDataBase.create(":memory:"), RecordingLog(),
                           {{"p": ["/opt/p/libb.so"]}}, {{}})
        out["not_followed"] = shipped._collect_full_dep_symbols(f"{{d}}/liba.so")
        print(json.dumps(out))
    """, binds={CLOSURE_LIBS: closure_libs})
    import json
    out = json.loads(proc.stdout)
    d = CLOSURE_LIBS
    # Built without libc, each library provides its one function alone.
    assert out["nm"] == {n: f"{n}_fn" for n in "abdlrt"}
    assert out["a"] == "a_fn\nb_fn\n"
    assert out["given"] == [f"{d}/liba.so"]
    assert out["t"] == "t_fn\nl_fn\nd_fn\nr_fn\nd_fn"
    assert out["calls"] == 7
    assert out["again"] == out["a"] and out["calls_again"] == out["calls"]
    assert out["on_chain"] == ""
    assert out["memo"] == sorted([
        [f"{d}/liba.so", []], [f"{d}/libb.so", [f"{d}/liba.so"]],
        [f"{d}/libt.so", []], [f"{d}/libl.so", [f"{d}/libt.so"]], [f"{d}/libr.so", [f"{d}/libt.so"]],
        [f"{d}/libd.so", [f"{d}/libl.so", f"{d}/libt.so"]], [f"{d}/libd.so", [f"{d}/libr.so", f"{d}/libt.so"]],
    ])
    assert out["not_followed"] == "a_fn"


def test_unreadable_files_are_recorded_for_the_package(packages):
    """As an unprivileged user, so that the access test can fail."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    folder = Path(tempfile.mkdtemp(prefix="quend-elf-"))
    try:
        folder.chmod(0o755)
        prog = folder / "prog"
        shutil.copy2(path_of(packages, "other", "otherprog"), prog)
        secret = folder / "secret"
        shutil.copy2(prog, secret)
        secret.chmod(0o000)
        snippet = textwrap.dedent(f"""
            from Sulvane import harvest_payload as hp
            from Sulvane.sqlstore import MorvikUpGradeDataBase
            from helpers import RecordingLog
            hp.BaseDebInfo.High_permission_file.setdefault("pkg", []).append("{secret}")
            db = MorvikUpGradeDataBase.create("{folder}/r.db")
            hp.ElfInfo(None, None, False, db, RecordingLog(), {{"pkg": ["{prog}", "{secret}"], "clean": ["{prog}"]}}, {{}}).run()
            print(hp.BaseDebInfo.High_permission_file)
            print(db.select_all("SELECT debname, file FROM ELFINFO"))
        """)
        folder.chmod(0o777)
        proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PYTHON, "-c", snippet],
                              env=python_env(), capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        high, elf_rows = proc.stdout.strip().split("\n")
        assert high == str({"pkg": [str(secret), str(secret)]})
        assert elf_rows == str([("pkg", str(prog)), ("clean", str(prog))])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_installed_packages(tmp_path):
    """A run over real packages agrees with the machine's own ldd."""
    deb_dict = {}
    for pkg in ("coreutils", "dpkg", "bash"):
        listed = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True).stdout.split("\n")
        deb_dict[pkg] = [f for f in listed if f and os.path.isfile(f) and not os.path.islink(f)]
    collector, db, _, _ = run_elf_info(tmp_path, deb_dict)
    elf_rows = rows(db, "SELECT debname, file, ldd, type FROM ELFINFO")
    assert {r[0] for r in elf_rows} == set(deb_dict)
    by_file = {r[1]: r for r in elf_rows}
    ls = next(f for f in deb_dict["coreutils"] if f.endswith("/bin/ls"))
    real = subprocess.run(["ldd", ls], capture_output=True, text=True).stdout
    assert by_file[ls][3] == "exe"
    for lib in by_file[ls][2].split("\n"):
        assert lib in real
    used = {r[0] for r in rows(db, "SELECT ldd FROM EXEINFO UNION SELECT ldd FROM SOINFO")}
    sym = rows(db, "SELECT path, elf FROM SYMINFO")
    assert sorted(p for p, _ in sym) == sorted(used) and all(e == os.path.basename(p) for p, e in sym)
    assert rows(db, "SELECT count(*) FROM ELFINFO WHERE notfound != '' OR self_include != ''") == [(0,)]


@pytest.mark.parametrize("folder", [b"My App", b"x (0x1) => y"], ids=repr)
def test_odd_folder_names_do_not_end_the_collection(tmp_path, folder):
    """A package under a folder with blanks or ldd's own marks: the private
    library beside the program is recorded under its real path."""
    app_dir = Path(os.fsdecode(bytes(tmp_path) + b"/" + folder + b"/App"))
    lib = compile_c("#include <stdio.h>\nint priv(void) { return puts(\"x\"); }", app_dir / "libv.so.1", shared=True,
                    soname="libv.so.1")
    prog = compile_c("int priv(void);\nint main(void) { return priv(); }", app_dir / "app", libs=[str(lib)],
                     rpath="$ORIGIN")
    _, db, _, _ = run_elf_info(tmp_path, {"odd": [str(prog), str(lib)]})
    ldd, = rows(db, "SELECT ldd FROM ELFINFO WHERE type = 'exe'")[0]
    assert ldd.split("\n")[0] == str(lib)
    assert rows(db, "SELECT file FROM ELFINFO WHERE type = 'so'") == [(str(lib),)]
