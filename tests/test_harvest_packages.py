"""Sulvane.harvest_packages: module set-up, BaseDebInfo's ldd reading and its
process-wide cache, and DebInfo's package records."""
import os
import shutil
import sqlite3
import subprocess
import textwrap
from pathlib import Path

import pytest

import quend_ldd_probe as ldd_probe
from helpers import RecordingLog, compile_c, run_fresh
from Sulvane import groundwork
from Sulvane import harvest_packages as hp
from Sulvane.sqlstore import MorvikUpGradeDataBase


# ---- module set-up ----------------------------------------------------------------


def test_module_namespace_classes_and_import_time_folders(tmp_path):
    out = run_fresh("""
        import json
        from Sulvane import harvest_packages as hp, toolbelt, groundwork
        names = [n for n in vars(hp) if not n.startswith("__")]
        N = hp.NewOsDebDepend
        body = [n for n in vars(N) if n not in ("__module__", "__doc__", "__qualname__")]
        before = (N.cache_path, N.apt_cache, N.deb_cache)
        toolbelt.result_path = "/elsewhere"
        N.cache_path = "/elsewhere/cache"
        print(json.dumps({
            "names": names,
            "bases": [c.__bases__[0].__name__ for c in (hp.BaseDebInfo, hp.DebInfo, N)],
            "same_cache": hp._ldd_res_cache is groundwork._ldd_res_cache,
            "elffile": hp.ELFFile.__module__,
            "body": body,
            "docs": [N.__doc__, N.unzip_deb.__doc__, N.get_deb_elf_depend.__doc__],
            "plain": [N.target_source, N.password],
            "before": before,
            "after": [N.apt_cache, N.deb_cache],
            "has_name": [hasattr(c, a) for c in (hp.BaseDebInfo, hp.DebInfo, N) for a in ("name", "description")],
        }))
    """, env={"HOME": str(tmp_path)})
    import json
    info = json.loads(out.stdout)
    assert info["names"] == ["getpass", "os", "subprocess", "time", "apt_pkg", "shutil", "Path", "ELFFile",
                             "BaseCollect", "_ldd_res_cache", "result_path", "BaseDebInfo", "DebInfo",
                             "NewOsDebDepend", "LibInDirInfo"]
    assert info["bases"] == ["BaseCollect", "BaseDebInfo", "BaseDebInfo"]
    assert info["same_cache"] and info["elffile"] == "elftools.elf.elffile"
    assert info["body"] == [
        "target_source", "password", "cache_path", "apt_cache", "deb_cache", "table", "table_sym", "table_require",
        "table_depend", "__init__", "run", "create_table", "collect_info", "get_deb_elf_depend",
        "save_deb_depends_to_db", "download_deb_depends", "deb_cache_init", "clean_current_path", "unzip_deb",
        "apt_quit", "apt_init", "apt_update", "new_os_deb_version", "get_deb_depend", "dpkg_S_file",
        "target_os_deb_version", "new_os_deb_successors"]
    assert info["docs"] == [None, "解压deb包",
                            "获取需要检测的deb包的Depends依赖，及包内elf文件的一级依赖且该依赖不在软件包内。"]
    assert info["plain"] == ["", ""]
    cache = f"{tmp_path}/.quend/Sulvane/cache"
    assert info["before"] == [cache, f"{cache}/apt-cache", f"{cache}/deb-cache"]
    assert info["after"] == [f"{cache}/apt-cache", f"{cache}/deb-cache"]
    assert not any(info["has_name"])


def test_constructors_hand_everything_to_the_collector_base():
    class Plain(hp.BaseDebInfo):
        pass

    args = ("db", "log", {"p": ["/x"]})
    kwargs = {"deb_name": {"p": "P"}}
    expected = {"database": "db", "log": "log", "deb_dict": {"p": ["/x"]}, "deb_name": {"p": "P"}}
    for cls in (hp.BaseDebInfo, hp.DebInfo, Plain):
        assert vars(cls(*args, **kwargs)) == expected
        with pytest.raises(TypeError):
            cls()


def test_unreadable_files_are_shared_by_every_collector():
    class First(hp.BaseDebInfo):
        pass

    class Second(hp.DebInfo):
        pass

    try:
        First(None, None).High_permission_file.setdefault("quend-probe", []).append("/a")
        Second(None, None).High_permission_file.setdefault("quend-probe", []).append("/b")
        assert hp.BaseDebInfo(None, None).High_permission_file["quend-probe"] == ["/a", "/b"]
        assert First.High_permission_file is hp.BaseDebInfo.High_permission_file
    finally:
        hp.BaseDebInfo.High_permission_file.pop("quend-probe", None)


# ---- ldd reading on real programs ----------------------------------------------------


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    """/…/opt/app with programs finding private libraries through "./",
    "../", a bare name and a library deleted after linking, plus static ones."""
    root = tmp_path_factory.mktemp("ldd") / "opt" / "app"
    bin_dir, lib_dir = root / "bin", root / "lib"
    for folder, name in ((bin_dir, "dot"), (lib_dir, "up"), (bin_dir, "bare"), (bin_dir, "gone")):
        compile_c(f"int {name}(void) {{ return 1; }}", folder / f"lib{name}.so", shared=True)
    main = "int dot(void); int up(void); int bare(void);\nint main(void) { return dot() + up() + bare(); }"
    libs = ("dot", "up", "bare")
    compile_c(main, bin_dir / "tool", libs=libs, lib_dirs=(bin_dir, lib_dir), rpath=".:../lib")
    # An empty RUNPATH element makes the loader report bare names.
    compile_c(main, bin_dir / "tool-bare", libs=libs, lib_dirs=(bin_dir, lib_dir), rpath=":../lib")
    compile_c("int gone(void);\nint main(void) { return gone(); }", bin_dir / "orphan", libs=("gone",),
              lib_dirs=(bin_dir,))
    (bin_dir / "libgone.so").unlink()
    compile_c("int main(void) { return 0; }", bin_dir / "static", static=True)
    compile_c("int main(void) { return 0; }", bin_dir / "static-pie", extra=("-static-pie",))
    return root


def libc_path(resolved):
    assert Path(resolved[-1]).name == "libc.so.6" and resolved[-1].startswith("/")
    return resolved[:-1]


@pytest.mark.parametrize("program", ["tool", "tool-bare"])
def test_private_libraries_resolve_against_the_programs_folder(app, program):
    collector = hp.BaseDebInfo(None, None)
    resolved = collector.parse_ldd_res(str(app / "bin" / program), "quend-app")
    # Loader and vdso are not NEEDED entries, so only the four libraries stay.
    assert libc_path(resolved) == [f"{app}/bin/libdot.so", f"{app}/lib/libup.so", f"{app}/bin/libbare.so"]


def test_missing_library_is_replaced_by_the_first_package_file_of_that_name(app):
    orphan = str(app / "bin" / "orphan")
    files = ["/opt/app/share/readme", "/opt/app/plugins/libgone.so", "/opt/app/old/libgone.so"]
    collector = hp.BaseDebInfo(None, None, {"quend-app": files, "quend-empty": None})
    assert libc_path(collector.parse_ldd_res(orphan, "quend-app")) == ["/opt/app/plugins/libgone.so"]
    for pkg_name in (None, "quend-empty", "quend-unknown"):
        assert libc_path(collector.parse_ldd_res(orphan, pkg_name)) == ["libgone.so => not found"]


def test_static_programs(app):
    collector = hp.BaseDebInfo(None, None)
    # Plain static: ldd fails ("not a dynamic executable"); static-pie: ldd
    # succeeds and says "statically linked".
    assert collector.parse_ldd_res(str(app / "bin" / "static")) is None
    assert collector.parse_ldd_res(str(app / "bin" / "static-pie")) == []


def test_shell_characters_in_the_path_stay_part_of_the_path(app, tmp_path):
    folder = tmp_path / "it's here; touch pwned"
    folder.mkdir()
    for name in ("tool", "libdot.so", "libbare.so"):
        (folder / name).write_bytes((app / "bin" / name).read_bytes())
    (folder / "tool").chmod(0o755)
    resolved = hp.BaseDebInfo(None, None).parse_ldd_res(str(folder / "tool"))
    assert libc_path(resolved) == [f"{folder}/libdot.so", "libup.so => not found", f"{folder}/libbare.so"]
    assert not (folder / "pwned").exists() and not (tmp_path / "pwned").exists()


# Folder names a package may carry: blanks, bytes that are not UTF-8, and
# the very marks an ldd line is made of.
ODD_FOLDERS = [b"My App", b"caf\xe9", b"x (0x1) => y"]


@pytest.mark.parametrize("folder", ODD_FOLDERS, ids=repr)
def test_odd_folder_names_stay_part_of_the_path(app, tmp_path, folder):
    bin_dir = Path(os.fsdecode(bytes(tmp_path) + b"/" + folder + b"/App"))
    bin_dir.mkdir(parents=True)
    for name in ("libdot.so", "libbare.so"):
        (bin_dir / name).write_bytes((app / "bin" / name).read_bytes())
    (bin_dir.parent / "lib").mkdir()
    (bin_dir.parent / "lib" / "libup.so").write_bytes((app / "lib" / "libup.so").read_bytes())
    shutil.copy2(app / "bin" / "tool", bin_dir / "tool")
    resolved = hp.BaseDebInfo(None, None).parse_ldd_res(str(bin_dir / "tool"), "quend-odd")
    assert libc_path(resolved) == [f"{bin_dir}/libdot.so", f"{bin_dir.parent}/lib/libup.so", f"{bin_dir}/libbare.so"]
    # A private library is asked about in turn from its own folder.
    assert hp.BaseDebInfo(None, None).parse_ldd_res(resolved[0]) == []


# ---- ldd output forms, read from answers handed over ------------------------------------


class Canned(hp.BaseDebInfo):
    """NEEDED names given by the test, so handed-over output can be read against them."""

    needed = ()
    objdump_calls = 0

    def get_objdump_res(self, elf_file):
        type(self).objdump_calls += 1
        return list(self.needed)


LDD_CASES = [
    # (ldd output, exit status, NEEDED names, file of the program, package files, result)
    ("libz.so.1 => /usr/lib/../lib64//libz.so.1 (0x1)", 0, ["libz.so.1"], "/opt/a/bin/t", [],
     ["/usr/lib64/libz.so.1"]),
    ("libx.so => ./libx.so (0x1)\nliby.so => ../lib/sub/../liby.so (0x2)\nlibw.so (0x3)", 0,
     ["libx.so", "liby.so", "libw.so"], "/opt/a/bin/t", [],
     ["/opt/a/bin/libx.so", "/opt/a/lib/liby.so", "/opt/a/bin/libw.so"]),
    # A program in the root folder: the joined path keeps its two leading slashes.
    ("libx.so => ./libx.so (0x1)", 0, ["libx.so"], "/t", [], ["//libx.so"]),
    ("\tlinux-vdso.so.1 (0x1)\n\t/lib64/ld-linux-x86-64.so.2 (0x2)", 0, ["ld-linux-x86-64.so.2"], "/opt/a/t", [],
     ["/lib64/ld-linux-x86-64.so.2"]),
    ("\tlinux-vdso.so.1 (0x1)\n\t/lib64/ld-linux-x86-64.so.2 (0x2)", 0, ["libc.so.6"], "/opt/a/t", [], []),
    # Libraries only other libraries pull in are dropped; their "not found" lines stay.
    ("libq.so => /usr/lib/libq.so (0x1)\n  libdeep.so.2 => not found  ", 0, [], "/opt/a/t", [],
     ["libdeep.so.2 => not found"]),
    ("libdeep.so.2 => not found", 0, [], "/opt/a/t", ["/opt/a/x/libdeep.so.2", "/opt/a/y/libdeep.so.2"],
     ["/opt/a/x/libdeep.so.2"]),
    ("libdeep.so.2 not found", 0, [], "/opt/a/t", ["/opt/a/x/libdeep.so.2"], ["libdeep.so.2 not found"]),
    ("lonely\nlibx.so => /l/libx.so (0x1)", 0, ["libx.so"], "/opt/a/t", [], ["/l/libx.so"]),
    ("\n\tstatically linked\n", 0, ["libx.so"], "/opt/a/t", [], []),
    ("libx.so => /l/libx.so (0x1)", 1, ["libx.so"], "/opt/a/t", [], None),
    # Paths are file-system bytes: what is not UTF-8 arrives as surrogate escapes.
    (b"libx.so => /l/\xff dir/\xff.so (0x1)", 0, ["\udcff.so"], "/opt/a/t", [], ["/l/\udcff dir/\udcff.so"]),
    (b"\xfflib.so => not found", 0, [], "/opt/a/t", ["/opt/a/x/\udcfflib.so"], ["/opt/a/x/\udcfflib.so"]),
]


@pytest.mark.parametrize("output,status,needed,program,files,expected", LDD_CASES)
def test_ldd_output_forms(tmp_path, output, status, needed, program, files, expected):
    Canned.needed = needed
    # Each case gets a program path of its own so the shared cache never answers.
    folder = Path(program).parent
    if folder != Path("/"):
        folder = tmp_path / str(folder).lstrip("/")
        folder.mkdir(parents=True)
    program = str(folder / Path(program).name)
    expected = [e.replace("/opt/a", str(tmp_path / "opt/a")) for e in expected] if expected else expected
    files = [f.replace("/opt/a", str(tmp_path / "opt/a")) for f in files]
    collector = Canned(None, None, {"pkg": files})
    output = output if isinstance(output, bytes) else textwrap.dedent(output).encode()
    assert ldd_probe.read_answer(collector, program, "pkg", output, status) == expected


@pytest.fixture
def one_check():
    """A check's context, open for the test: the readings live as long."""
    groundwork.open_check_context()
    yield
    groundwork.close_check_context()
    assert groundwork._ldd_res_cache == {}


def test_cache_hands_out_the_stored_result_without_running_ldd_again(app, tmp_path, one_check):
    folder = tmp_path / "bin"
    folder.mkdir()
    for name in ("tool", "libdot.so", "libbare.so"):
        shutil.copy2(app / "bin" / name, folder / name)
    (tmp_path / "lib").mkdir()
    shutil.copy2(app / "lib" / "libup.so", tmp_path / "lib" / "libup.so")
    program, packaged = str(folder / "tool"), str(tmp_path / "plugins" / "libdot.so")
    collector = hp.BaseDebInfo(None, None, {"pkg": [packaged]})
    first = collector.parse_ldd_res(program)
    assert first is collector.parse_ldd_res(program) is groundwork._ldd_res_cache[(program, None)]
    assert libc_path(first) == [f"{folder}/libdot.so", f"{tmp_path}/lib/libup.so", f"{folder}/libbare.so"]
    # ldd would answer otherwise now, but a key already cached is never read again ...
    (folder / "libdot.so").unlink()
    assert collector.parse_ldd_res(program) is first
    # ... while with a package name it is another key, read afresh.
    assert libc_path(collector.parse_ldd_res(program, "pkg")) == [packaged, f"{tmp_path}/lib/libup.so",
                                                                  f"{folder}/libbare.so"]
    # A caller's change to the list is what later calls see.
    first.append("changed")
    assert collector.parse_ldd_res(program)[-1] == "changed"

    # A file ldd refuses is read once and cached as None.
    failing = folder / "notes"
    failing.write_text("no program\n")
    Canned.objdump_calls = 0
    refused = Canned(None, None)
    assert refused.parse_ldd_res(str(failing)) is None
    assert refused.parse_ldd_res(str(failing)) is None
    assert Canned.objdump_calls == 1
    assert groundwork._ldd_res_cache[(str(failing), None)] is None


def test_readings_live_as_the_check_contexts_answers(app, tmp_path):
    """Outside a check a reading holds only while the files stay as they
    were; a check's readings are gone with its context."""
    folder = tmp_path / "bin"
    shutil.copytree(app / "bin", folder)
    (tmp_path / "lib").mkdir()
    shutil.copy2(app / "lib" / "libup.so", tmp_path / "lib" / "libup.so")
    program = str(folder / "tool")
    collector = hp.BaseDebInfo(None, None)
    assert libc_path(collector.parse_ldd_res(program))[0] == f"{folder}/libdot.so"
    (folder / "libdot.so").unlink()
    assert libc_path(collector.parse_ldd_res(program))[0] == "libdot.so => not found"
    assert (program, None) not in groundwork._ldd_res_cache
    groundwork.open_check_context()
    try:
        kept = collector.parse_ldd_res(program)
        assert groundwork._ldd_res_cache[(program, None)] is kept
    finally:
        groundwork.close_check_context()
    assert groundwork._ldd_res_cache == {}
    shutil.copy2(app / "bin" / "libdot.so", folder / "libdot.so")
    groundwork.open_check_context()
    try:
        assert libc_path(collector.parse_ldd_res(program))[0] == f"{folder}/libdot.so"
    finally:
        groundwork.close_check_context()


@pytest.mark.parametrize("program", ["t", "BIN/missing/t"])
def test_failures_propagate_and_are_not_cached(tmp_path, program):
    program = program.replace("BIN", str(tmp_path))
    # A folder that cannot be entered is raised at every call, naming the folder.
    for _ in range(2):
        with pytest.raises(FileNotFoundError) as raised:
            Canned(None, None).parse_ldd_res(program)
        assert raised.value.filename == os.path.dirname(program)
    assert (program, None) not in groundwork._ldd_res_cache


# ---- DebInfo on this machine's packages ---------------------------------------------------


def installed(package, field):
    return subprocess.run(["dpkg-query", "-W", f"-f=${{{field}}}", package], capture_output=True,
                          text=True, check=True).stdout


def test_debinfo_records_this_machines_packages(tmp_path):
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    marker = tmp_path / "pwned"
    deb_dict = {
        "bash": ["/usr/bin/bash", "/usr/share/doc/bash/copyright"],
        "coreutils": [],
        # dpkg lists it as libc6:amd64, so it is not matched.
        "libc6": ["/lib/x86_64-linux-gnu/libc.so.6"],
        "quend-not-installed": ["/opt/x"],
        f"bash;touch {marker}": [],
    }
    deb_name = {"bash": "Bash Shell", "coreutils": ""}
    hp.DebInfo(db, RecordingLog(), deb_dict, deb_name).run()
    db.close()

    conn = sqlite3.connect(tmp_path / "result.db")
    columns = [row[1] for row in conn.execute("PRAGMA table_info(DEBINFO)")]
    rows = conn.execute("SELECT * FROM DEBINFO").fetchall()
    assert columns == ["deb_name", "name", "version", "arch", "file_list"]
    assert rows == [
        ("bash", "Bash Shell", installed("bash", "Version"), installed("bash", "Architecture"),
         "/usr/bin/bash\n/usr/share/doc/bash/copyright"),
        ("coreutils", "coreutils", installed("coreutils", "Version"), installed("coreutils", "Architecture"), ""),
        ("libc6", "libc6", "", "", "/lib/x86_64-linux-gnu/libc.so.6"),
        ("quend-not-installed", "quend-not-installed", "", "", "/opt/x"),
        (f"bash;touch {marker}", f"bash;touch {marker}", "", "", ""),
    ]
    assert not marker.exists()


def test_debinfo_without_packages_runs_nothing(tmp_path, path_stubs):
    path_stubs.add("dpkg", f"touch {tmp_path}/dpkg-ran\n")
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    hp.DebInfo(db, RecordingLog(), {}, {}).run()
    assert db.select_all("SELECT * FROM DEBINFO") == []
    assert not (tmp_path / "dpkg-ran").exists()
