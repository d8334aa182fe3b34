"""DiffSymCompare and SymbolStr: delta subtraction, the symbol-database check,
the installed-library and JSON-list checks over gcc-built libraries, and the
target-release mode against a local file: repository built with dpkg-deb."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from helpers import BUILD_PYTHON, SOURCE_LISTS, RecordingLog, build_deb, compile_c, local_repository
from Sulvane import harvest_packages as hp
from Sulvane import linkage_audit as la
from Sulvane.groundwork import BaseCompare
from Sulvane.sqlstore import MorvikUpGradeDataBase

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="the private index update runs without sudo only as root")


@pytest.fixture(autouse=True)
def empty_status():
    """Findings live in the class-level list for the whole process."""
    la.DiffSymCompare.status.clear()
    yield
    la.DiffSymCompare.status.clear()


def make_db(path, tables):
    """A result database with plain tables: {name: (columns, rows)}."""
    db = MorvikUpGradeDataBase.create(str(path))
    for name, (columns, rows) in tables.items():
        db.create_table(f"CREATE TABLE {name}({', '.join(c + ' TEXT' for c in columns)})")
        db.insert_batch(f"INSERT INTO {name} ({','.join(columns)}) VALUES ({','.join('?' * len(columns))})", rows)
    db.commit()
    return db


def library(folder, name, symbols):
    """A shared library defining one function per symbol."""
    body = "".join(f"int {s}(void) {{ return 0; }}\n" for s in symbols)
    return compile_c(body, Path(folder) / name, shared=True, soname=name)


def messages_sets(comparer):
    """The findings as (label, set of lost symbols, detail)."""
    result = []
    for label, risk, detail in la.DiffSymCompare.status:
        head, _, members = risk.partition("：")
        assert head == "符号缺失，存在兼容风险"
        result.append((label, set(re.findall(r"'([^']*)'", members)), detail))
    return result


# ---- SymbolStr --------------------------------------------------------------------------


@pytest.mark.parametrize("lines,delta,expected", [
    ("a\nfoo_x\nx\nbar", "-x", "a\nfoo_x\nbar"),
    ("a\nb", "-b", "a"),
    ("b", "-b", ""),
    ("a\nb\na\nc", "-a", "b\nc"),
    ("a\nb", "-z", "a\nb"),
    ("a\nb", "-z\nc", "a\nb\nc"),
    ("a\nb", "b", "a\nb\nb"),
    ("", "x", "\nx"),
    ("a", "", "a\n"),
    ("a\nb\nc", "-a\nd", "b\nc\nd"),
    ("a\nb\nc", "-a\nd\n", "b\nc\nd"),
    ("a\r\nb\r\nc", "-b", "a\r\nc"),
])
def test_subtracting_a_delta(lines, delta, expected):
    result = la.SymbolStr(lines) - delta
    assert type(result) is la.SymbolStr and result == expected
    assert la.SymbolStr(lines) - la.SymbolStr(delta) == expected


def test_str_sub_and_refusal_of_non_texts():
    text = la.SymbolStr("a\nb")
    assert text.str_sub("-a") == "b" and type(text.str_sub("-a")) is la.SymbolStr
    assert text.str_sub("c") == "a\nb\nc" and text == "a\nb"
    for other in (1, None, ["-a"], b"-a"):
        with pytest.raises(TypeError):
            text - other


@pytest.mark.parametrize("s1,s2,delta_lines,count", [
    ("a\nb\nc", "b\nc\nd", ["-a", "d"], 1),
    ("a\nb", "a b", [], 0),
    ("", "x", ["x"], 0),
    ("x", "", ["-x"], 1),
    ("a b\nc", "c\na b", [], 0),
    ("a\n\nb", "a\nb", ["-"], 1),
    ("a\nb", "a\nb\n\nc", ["c"], 0),
    ("a\nb\nc", "d\ne", ["-a", "-b", "-c", "d", "e"], 3),
])
def test_symbol_diff(s1, s2, delta_lines, count):
    delta, lacking = la.SymbolStr.symbol_diff(s1, s2)
    assert type(delta) is str and lacking == count
    assert not delta.endswith("\n")
    # Within removals and within additions the order is the set's: compared as sets.
    assert sorted(delta.split("\n")) == delta_lines if delta_lines else delta == ""
    lines = delta.split("\n")
    removals = [i for i, line in enumerate(lines) if line.startswith("-")]
    assert removals == list(range(len(removals)))


def test_subtracting_the_difference_gives_the_second_list():
    a, b = "s1\ns2\ns3\ns4", "s2\ns4\nn1\nn2"
    delta, _ = la.SymbolStr.symbol_diff(a, b)
    result = (la.SymbolStr(a) - delta).split("\n")
    assert result[:2] == ["s2", "s4"] and sorted(result[2:]) == ["n1", "n2"]


# ---- symbol database check ---------------------------------------------------------------


@pytest.fixture
def sym_db(tmp_path):
    rows = [
        ("libfoo", "libfoo.so.1", "1.0", "f1\nf2\nf3", "1"),
        ("libfoo", "libfoo.so.1", "2.0", "-f2\nf9", None),
        ("libfoo", "libfoo.so.1", "3.0", "f7", None),
        ("libfoo", "libfoo.so.1", "4.0", "shanchu", None),
        ("libfoo", "libfoo.so.1", "1.0", "-f1", None),   # version row at the base version: never read
        ("libbar", "libbar.so.2", "1.0", "b1\nb2", "1"),
        ("libbar", "libbar.so.2", "2.0", "b3", None),
        ("libdup", "libbar.so.2", "1.0", "", "1"),        # second source of the same file: not used
        ("lib'q", "libq.so.1", "1.0", "q1", "1"),
        ("libnobase", "libnobase.so.1", "2.0", "-n1", None),
    ]
    db = make_db(tmp_path / "sym.db", {"test1": (["source", "elf", "version", "symbol", "base"], rows)})
    return db


@pytest.mark.parametrize("elf,elf_sym,deb,version,expected", [
    ("libfoo.so.1", "f1\nf2", "libfoo", "1.0", False),     # base version: the base list, version row unread
    ("libfoo.so.1", "f1\nf2", "libfoo", "0.5", False),     # earlier: the base list
    ("libfoo.so.1", "f1\nf2", "libfoo", "2.0", True),      # the delta removes f2
    ("libfoo.so.1", "f1\nf3", "libfoo", "2.0", False),     # only removes what was never provided
    ("libfoo.so.1", "f1\nf2\nf3", "libfoo", "3.0", False),  # only adds
    ("libfoo.so.1", "f1\nf2", "libfoo", "2.5", False),     # no row of its own: the base list
    ("libfoo.so.1", "f1\nf2\nf3\nzz", "libfoo", "4.0", False),  # removed: not this check's finding
    ("libfoo.so.1", "f1\nextra", "libfoo", "1.0", True),   # provided more than the base list ever had
    ("libq.so.1", "q1", "lib'q", "1.0", False),            # quotes in values do not break the statement
    ("libq.so.1", "q2", "lib'q", "1.0", True),
])
def test_compare_symbol(sym_db, elf, elf_sym, deb, version, expected):
    import apt_pkg
    apt_pkg.init()
    comparer = la.DiffSymCompare(None, RecordingLog(), symbol_db=sym_db)
    assert comparer.compare_symbol(elf, elf_sym, deb, version) is expected


def test_symbol_database_check_reports_linking_packages(tmp_path, sym_db):
    syminfo = [("/usr/lib/libfoo.so.1", "libfoo.so.1", "f1\nf2"),
               ("/usr/lib/libbar.so.2", "libbar.so.2", "b1"),
               ("/opt/libbar.so.2", "libbar.so.2", "b1\nb9"),   # the later text counts, the first path links
               ("/usr/lib/libq.so.1", "libq.so.1", "q2"),
               ("/usr/lib/libnobase.so.1", "libnobase.so.1", "n1"),
               ("/usr/lib/libnone.so.1", "libnone.so.1", "x")]
    exeinfo = [("appa", "/usr/bin/a", "/usr/lib/libfoo.so.1", ""),
               ("appa", "/usr/bin/a2", "/usr/lib/libfoo.so.1", ""),
               ("appb", "/usr/bin/b", "/usr/lib/libbar.so.2", ""),
               ("appc", "/usr/bin/c", "/opt/libbar.so.2", ""),
               ("appq", "/usr/bin/q", "/usr/lib/libq.so.1", ""),
               ("appn", "/usr/bin/n", "/usr/lib/libnobase.so.1", "")]
    db = make_db(tmp_path / "result.db", {"SYMINFO": (["path", "elf", "provide"], syminfo),
                                          "EXEINFO": (["debname", "file", "ldd", "provide"], exeinfo)})
    log = RecordingLog()
    comparer = la.DiffSymCompare(db, log, {}, {"appa": "App A"}, sym_db,
                                 {"libfoo": "2.0", "libbar": "1.0", "lib'q": "1.0", "libnobase": "2.0"})
    comparer.compare_sys_sym_with_sym_db()
    assert la.DiffSymCompare.status == [
        ("App A ( appa )", "符号数据库符号兼容检测不通过", "libfoo.so.1"),
        ("appb ( appb )", "符号数据库符号兼容检测不通过", "libbar.so.2"),
        ("appq ( appq )", "符号数据库符号兼容检测不通过", "libq.so.1"),
    ]
    assert comparer.return_deb_set == {"appa", "appb", "appq"}
    assert log.lines == [
        ("error", "no base symbol list in the symbol database: libnobase.so.1 (libnobase)"),
        ("info", "symbol_incompatible uncompat package add:appa"),
        ("info", "symbol_incompatible uncompat package add:appb"),
        ("info", "symbol_incompatible uncompat package add:appq"),
    ]


# ---- installed libraries and the JSON list ------------------------------------------------


ELF_COLUMNS = ["debname", "file", "ldd_sys", "ldd_sys_provide", "ldd_sys_full_provide", "self_include", "type"]


@pytest.fixture(scope="module")
def libs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("libs")
    return {
        "A": str(library(folder, "libqa.so.1", ["a1", "a2"])),
        "B": str(library(folder, "libqb.so.1", ["b1"])),
        "S": str(library(folder, "libqs.so.1", ["s1"])),
        "missing": str(folder / "libgone.so.1"),
        "dangling": str(folder / "libdangling.so.1"),
    }


@pytest.fixture
def recorded(tmp_path, libs):
    os.symlink(str(tmp_path / "nowhere"), libs["dangling"]) if not os.path.lexists(libs["dangling"]) else None
    A, B, S, gone, dangling = libs["A"], libs["B"], libs["S"], libs["missing"], libs["dangling"]
    rows = [
        ("p1", "/x/lost_one", f"{A}\n{B}\n", "a1\na2\nb1\ngone_a\n", "", "", "exe"),
        ("p1", "/x/first_missing", f"{gone}\n{B}\n", "b1\ns1\nx1\n", "", f"{S} /opt/copy abc\n", "exe"),
        ("p1", "/x/second_missing", f"{A}\n{dangling}\n", "a1\nd1\n", "", "", "exe"),
        ("p2", "/x/empty_stored", f"{A}\n", "", "", "", "exe"),
        ("p2", "/x/null_stored", f"{A}\n", None, None, None, "exe"),
        ("p2", "/x/lib.so", "", "", "", "", "so"),
        ("p3", "/x/lost_one", f"{B}\n", "zz\n", "", "", "exe"),   # same file: the first row's cells
        ("p3", "/x/empty_line", f"{A}\n", "a1\n\n", "", "", "exe"),
    ]
    db = make_db(tmp_path / "result.db", {"ELFINFO": (ELF_COLUMNS, rows)})
    return db


class CountingCompare(la.DiffSymCompare):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = []

    def get_nm_provide_res(self, path):
        self.reads.append(path)
        return super().get_nm_provide_res(path)


def test_lookups_keep_first_cells_and_every_row(recorded, libs):
    comparer = la.DiffSymCompare(recorded, RecordingLog())
    comparer.get_lib_sym()
    assert comparer.deb_exe_file == {
        "p1": ["/x/lost_one", "/x/first_missing", "/x/second_missing"],
        "p2": ["/x/empty_stored", "/x/null_stored", "/x/lib.so"],
        "p3": ["/x/lost_one", "/x/empty_line"]}
    assert comparer.exe_file_sys_lib["/x/lost_one"] == [libs["A"], libs["B"]]
    assert comparer.exe_file_sys_lib["/x/lib.so"] == []
    assert comparer.exe_file_sys_sym["/x/null_stored"] is None
    assert comparer.exe_file_full_provide["/x/null_stored"] == comparer.exe_file_self_include["/x/null_stored"] == ""


def test_installed_library_check(recorded, libs):
    log = RecordingLog()
    comparer = CountingCompare(recorded, log, {}, {"p1": "P1"})
    comparer.compare_info()
    assert messages_sets(comparer) == [
        ("P1 ( p1 )", {"gone_a"}, "/x/lost_one"),
        # The first library is gone: B is not read, the self-included copy's
        # origin still provides s1.
        ("P1 ( p1 )", {"b1", "x1"}, "/x/first_missing"),
        ("P1 ( p1 )", {"d1"}, "/x/second_missing"),
        ("p3 ( p3 )", {"gone_a"}, "/x/lost_one"),
        ("p3 ( p3 )", {""}, "/x/empty_line"),
    ]
    assert [line for line in log.lines if line[0] == "error"] == [
        ("error", f"系统库缺失: {libs['missing']}"), ("error", f"系统库缺失: {libs['dangling']}")]
    assert [text for level, text in log.lines if level == "info"] == [risk for _, risk, _ in la.DiffSymCompare.status]
    # Each library is read once for the whole check.
    assert sorted(comparer.reads) == sorted([libs["A"], libs["B"], libs["S"]])


def test_json_list_check(recorded, libs):
    log = RecordingLog()
    listed = {libs["A"]: "a1\n", libs["missing"]: "b1\ns1\nx1", libs["dangling"] + "/": "d1"}
    comparer = CountingCompare(recorded, log, {}, {}, deb_json_dict=listed)
    comparer.compare_info()
    assert messages_sets(comparer) == [
        # Only the list's text counts for A, even though A is installed; the
        # list's break and the appended one give the empty symbol.
        ("p1 ( p1 )", {"a2", "gone_a"}, "/x/lost_one"),
        ("p1 ( p1 )", {"d1"}, "/x/second_missing"),
        ("p3 ( p3 )", {"a2", "gone_a"}, "/x/lost_one"),
    ]
    assert all(level == "info" for level, _ in log.lines)
    assert libs["A"] not in comparer.reads


def test_json_value_that_is_not_a_text_ends_the_check(recorded, libs):
    comparer = la.DiffSymCompare(recorded, RecordingLog(), deb_json_dict={libs["A"]: ["a1"]})
    with pytest.raises(TypeError):
        comparer.compare_info()


# ---- construction and the entry ------------------------------------------------------------


@pytest.mark.parametrize("target_source,list_path", SOURCE_LISTS)
def test_construction(monkeypatch, target_source, list_path):
    monkeypatch.setattr(la.DiffSymCompare, "target_source", target_source)
    comparer = la.DiffSymCompare(None, RecordingLog())
    assert comparer.source_list_path == list_path.replace("ROOT", str(BUILD_PYTHON.parent))
    cache = os.path.expanduser("~/.quend/Sulvane/cache/apt-cache")
    assert comparer.apt_conf.startswith(f" -o Dir::Etc::sourceparts={cache}/sourceparts  -o Dir::Etc::sourcelist=")
    assert comparer.apt_conf.endswith(f"  -o Dir::Cache={cache}  -o Dir::State::Lists={cache}/lists"
                                      f"  -c {cache}/private-index.conf")
    for name in ("deb_exe_file", "exe_file_sys_sym", "exe_file_sys_lib", "exe_file_self_include",
                 "exe_file_full_provide"):
        assert getattr(comparer, name) == {}


class ModeRecorder(la.DiffSymCompare):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []
        for name in ("get_deb_depends_dict", "download_deb_depends", "clean_current_path", "unzip_deb",
                     "compare_newosinfo_sys_sym", "get_lib_sym", "compare_json_sym", "compare_sys_sym"):
            setattr(self, name, lambda *args, _name=name: self.calls.append(_name) or {"d": []})


TARGET_STEPS = ["get_deb_depends_dict", "download_deb_depends", "clean_current_path", "unzip_deb",
                "compare_newosinfo_sys_sym"]


@pytest.mark.parametrize("database,flag_on,json_dict,expected", [
    (None, "base", {"l": "x"}, []),
    ("db", "base", {"l": "x"}, TARGET_STEPS),
    ("db", None, {"l": "x"}, ["get_lib_sym", "compare_json_sym"]),
    ("db", None, {}, ["get_lib_sym", "compare_sys_sym"]),
    ("db", None, None, ["get_lib_sym", "compare_sys_sym"]),
    ("db", "class", None, ["get_lib_sym", "compare_sys_sym"]),
    ("db", "object", None, ["get_lib_sym", "compare_sys_sym"]),
])
def test_entry_chooses_the_mode(monkeypatch, database, flag_on, json_dict, expected):
    if flag_on == "base":
        monkeypatch.setattr(BaseCompare, "compare_flag", True)
    if flag_on == "class":
        monkeypatch.setattr(ModeRecorder, "compare_flag", True, raising=False)
    comparer = ModeRecorder(database, RecordingLog(), deb_json_dict=json_dict)
    if flag_on == "object":
        comparer.compare_flag = True
    comparer.compare_info()
    assert comparer.calls == expected


# ---- target release -----------------------------------------------------------------------


LIBDIR = "/usr/lib/x86_64-linux-gnu"
# Where ldd names the libraries on a merged /usr.
ROOT_LIBDIR = LIBDIR[len("/usr"):]


def lists_snapshot():
    return sorted((str(p), p.stat().st_size, p.stat().st_mtime_ns)
                  for p in Path("/var/lib/apt/lists").rglob("*") if p.is_file())


def deb_with_link(work, package, version, files, links):
    """build_deb, then the package root repacked with symbolic links added."""
    build_deb(work, package, version, files=files)
    root = Path(work) / f"{package}_{version}_root"
    for link, target in links.items():
        dest = root / link.lstrip("/")
        dest.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, dest)
    out = Path(work) / f"{package}_{version}_amd64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(root), str(out)], check=True,
                   capture_output=True)
    return out


def versioned_library(folder, name, nodes):
    """A library whose functions carry versions: {version node: [names]};
    None as the node leaves its names unversioned."""
    body, script = "", []
    for node, symbols in nodes.items():
        body += "".join(f"int {s}(void) {{ return 0; }}\n" for s in symbols)
        if node:
            script.append(f"{node} {{ global: {'; '.join(symbols)}; }};")
    return compile_c(body, Path(folder) / name, shared=True, soname=name,
                     version_script="\n".join(script) + ("\n" if script else "") if script else None)


def point_at_release(mp, result_path, source_list):
    """The target-release classes pointed, through `mp`, at the release that
    `source_list` names and at the cache under `result_path`, and its
    private index built."""
    cache = Path(result_path) / "cache"
    mp.setattr(la, "result_path", str(result_path))
    mp.setattr(la.DiffSymCompare, "target_source", str(source_list))
    mp.setattr(la.DiffSymCompare, "apt_cache", str(cache / "apt-cache"))
    mp.setattr(la.DiffSymCompare, "deb_cache", str(cache / "deb-cache"))
    mp.setattr(hp.NewOsDebDepend, "target_source", str(source_list))
    mp.setattr(hp.NewOsDebDepend, "apt_cache", str(cache / "apt-cache"))
    mp.setattr(BaseCompare, "compare_flag", True)
    assert hp.NewOsDebDepend(None, RecordingLog()).apt_init()


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    """A target release in a flat file: repository, the recorded tables of the
    running system, and one target-release run of compare_info."""
    base = tmp_path_factory.mktemp("release")
    work, build = base / "work", base / "build"
    for folder in (work, build):
        folder.mkdir()
    # The new versions: libqsym (now under /usr/lib) lost lost_me and
    # lost_weak and gained moved_call, which libqsplit no longer defines;
    # libqlink (behind an absolute link) lost link_lost; libqold moved to
    # /lib; libqver dropped the version QV_1 of ver_dropped; libqplain's
    # plain_call got a version.
    new_sym = versioned_library(build / "sym", "libqsym.so.1", {None: ["keep_me"], "QM_1": ["moved_call"]})
    new_split = library(build / "split", "libqsplit.so.1", ["split_keep"])
    new_link = library(build / "link", "libqlink.so.1.2", ["link_keep"])
    new_old = library(build / "old", "libqold.so.1", ["old_keep"])
    new_ver = versioned_library(build / "ver", "libqver.so.1", {"QV_1": ["ver_kept"], "QV_2": ["ver_dropped"]})
    new_plain = versioned_library(build / "plain", "libqplain.so.1", {"QP_2": ["plain_call"]})
    debs = [
        build_deb(work, "libqsym1", "2.0", files={f"{LIBDIR}/libqsym.so.1": new_sym,
                                                 f"{LIBDIR}/libqsplit.so.1": new_split}),
        deb_with_link(work, "libqlink1", "2.0", {f"{LIBDIR}/libqlink.so.1.2": new_link},
                      {f"{LIBDIR}/libqlink.so.1": f"{LIBDIR}/libqlink.so.1.2"}),
        build_deb(work, "libqold1", "2.0", files={f"{ROOT_LIBDIR}/libqold.so.1": new_old}),
        # A renamed package that provides the old name.
        build_deb(work, "libqver1t64", "2.0", files={f"{LIBDIR}/libqver.so.1": new_ver,
                                                    f"{LIBDIR}/libqplain.so.1": new_plain},
                  extra_control={"Provides": "libqver1 (= 2.0)", "Replaces": "libqver1 (<< 2.0)"}),
        build_deb(work, "libqvanished", "1.0", files={"/usr/share/doc/libqvanished/x": "x\n"}),
    ]
    source_list = local_repository(base / "repo", debs)
    (base / "repo" / "libqvanished_1.0_amd64.deb").unlink()   # indexed, but its download fails

    # The running system's side: applications requiring the old symbols,
    # lost_weak only weakly, plain_call without a version.
    old_sym = library(build / "oldsym", "libqsym.so.1", ["keep_me", "lost_me", "lost_weak", "unused_gone"])
    old_split = versioned_library(build / "oldsplit", "libqsplit.so.1", {None: ["split_keep"], "QM_1": ["moved_call"]})
    old_link = library(build / "oldlink", "libqlink.so.1", ["link_keep", "link_lost"])
    old_old = library(build / "oldold", "libqold.so.1", ["old_keep", "old_gone"])
    old_ver = versioned_library(build / "oldver", "libqver.so.1", {"QV_1": ["ver_kept", "ver_dropped"]})
    old_plain = library(build / "oldplain", "libqplain.so.1", ["plain_call"])
    app = compile_c("""
        int keep_me(void); int lost_me(void); __attribute__((weak)) int lost_weak(void);
        int moved_call(void); int plain_call(void);
        int main(void) { return keep_me() + lost_me() + (lost_weak ? lost_weak() : 0) + moved_call() + plain_call(); }
        """, build / "app", libs=[str(old_sym), str(old_split), str(old_plain)])
    helper = compile_c("int link_lost(void); int main(void) { return link_lost(); }", build / "helper",
                       libs=[str(old_link)])
    oldlib = compile_c("int old_gone(void); int main(void) { return old_gone(); }", build / "oldlib",
                       libs=[str(old_old)])
    verapp = compile_c("int ver_kept(void); int ver_dropped(void); int main(void) { return ver_kept() + ver_dropped(); }",
                       build / "verapp", libs=[str(old_ver)])
    probe = la.DiffSymCompare(None, None)
    assert "lost_weak" in probe.get_nm_require_res(str(app)).split("\n")
    assert {"moved_call@QM_1", "plain_call"} <= set(probe.get_nm_require_res(str(app)).split("\n"))
    assert "ver_dropped@QV_1" in probe.get_nm_require_res(str(verapp)).split("\n")
    recorded = {f"{ROOT_LIBDIR}/libqsym.so.1": old_sym, f"{ROOT_LIBDIR}/libqsplit.so.1": old_split,
                f"{LIBDIR}/libqlink.so.1": old_link, f"{LIBDIR}/libqold.so.1": old_old,
                f"{ROOT_LIBDIR}/libqver.so.1": old_ver, f"{ROOT_LIBDIR}/libqplain.so.1": old_plain,
                f"{LIBDIR}/libqnowhere.so.1": None}
    links = {str(app): [f"{ROOT_LIBDIR}/libqsym.so.1", f"{ROOT_LIBDIR}/libqsplit.so.1", f"{ROOT_LIBDIR}/libqplain.so.1"],
             str(helper): [f"{LIBDIR}/libqlink.so.1"], str(oldlib): [f"{LIBDIR}/libqold.so.1"],
             str(verapp): [f"{ROOT_LIBDIR}/libqver.so.1"]}
    requires = [("qapp", str(app), probe.get_nm_require_res(str(app))),
                ("qapp", str(helper), probe.get_nm_require_res(str(helper))),
                ("qother", str(helper), "link_lost"),            # charged to qapp, its first package
                ("qold", str(oldlib), probe.get_nm_require_res(str(oldlib))),
                ("qver", str(verapp), probe.get_nm_require_res(str(verapp)))]
    owner = {str(app): "qapp", str(helper): "qapp", str(oldlib): "qold", str(verapp): "qver"}
    symbols = [(path, Path(path).name, Path(path).name, probe.get_nm_provide_res(str(lib)) if lib else "n1")
               for path, lib in recorded.items()]
    newosinfo = [(owner[file], file, lib, Path(lib).name, "") for file, libs in links.items() for lib in libs]
    depends = [("qapp", "libqsym1", "1", ">="), ("qother", "libqsym1", "1", ">="),
               ("qapp", "libqlink1", "", ""), ("qold", "libqold1", "", ""), ("qver", "libqver1", "1", ">="),
               ("qapp", "quend-absent", "", ""), ("qother", "quend-absent", "", ""), ("qapp", "libqvanished", "", "")]
    db = make_db(base / "result.db", {
        "NEWOSSYMINFO": (["path", "elf", "soname", "provide"], symbols),
        "NEWOSREQUIREINFO": (["debname", "file", "require"], requires),
        "NEWOSINFO": (["debname", "file", "ldd", "soname", "provide"], newosinfo),
        "NEWOSDEPENDINFO": (["deb_name", "depend_name", "version", "relation"], depends)})

    result_path = base / "result"
    cache = result_path / "cache"
    (cache / "deb-cache").mkdir(parents=True)
    (work / "stray_1.0_all.deb").write_text("not ours")
    work_before = sorted(os.listdir(work))
    before = lists_snapshot()
    mp = pytest.MonkeyPatch()
    try:
        point_at_release(mp, result_path, source_list)
        log = RecordingLog()
        comparer = la.DiffSymCompare(db, log, {}, {"qapp": "Q App"})
        cwd = os.getcwd()
        os.chdir(work)
        try:
            comparer.compare_info()
        finally:
            os.chdir(cwd)
    finally:
        mp.undo()
    return {"log": log.lines, "status": list(la.DiffSymCompare.status), "tree": f"{cache}/deb-cache/deb",
            "not_judged": getattr(comparer, "not_judged", None),
            "deb_cache": cache / "deb-cache", "work": work, "work_before": work_before,
            "lists_unchanged": before == lists_snapshot(),
            "app": str(app), "helper": str(helper), "oldlib": str(oldlib), "verapp": str(verapp)}


@needs_root
def test_release_download_reports_what_the_target_lacks(release):
    log = release["log"]
    # Each package that needs the missing dependency gets its own finding.
    for deb, label in (("qapp", "Q App ( qapp )"), ("qother", "qother ( qother )")):
        missing = f"在目标源中未找到包：{deb} 的 quend-absent 依赖"
        assert (label, "依赖库缺失", missing) in release["status"]
        assert ("error", missing) in log
    downloads = [text for level, text in log if text.startswith("apt download")]
    # What both packages need is fetched once; the renamed package stands in
    # for the name it provides.
    assert downloads == ["apt download libqsym1=2.0", "apt download libqlink1=2.0", "apt download libqvanished=1.0",
                         "apt download libqold1=2.0", "apt download libqver1t64=2.0"]
    failed = [text for level, text in log if text.startswith("下载 ")]
    assert len(failed) == 1 and failed[0].startswith("下载 qapp 的依赖 libqvanished 失败:") and len(failed[0]) > 25
    # What the release could not deliver is named for the summary.
    assert release["not_judged"] == {"libqvanished": "it could not be downloaded"}
    assert sorted(os.listdir(release["deb_cache"])) == sorted(
        ["deb", "download", "libqsym1_2.0_amd64.deb", "libqlink1_2.0_amd64.deb", "libqold1_2.0_amd64.deb",
         "libqver1t64_2.0_amd64.deb"])
    # The working folder is never written and its own archives stay put.
    assert sorted(os.listdir(release["work"])) == release["work_before"]
    assert release["lists_unchanged"]
    # The package cache is its owner's alone.
    assert os.stat(release["deb_cache"]).st_mode & 0o777 == 0o700


@needs_root
def test_release_symbols_lost_in_the_target(release):
    tree = release["tree"]
    findings = [f for f in release["status"] if f[1] == "符号缺失，存在兼容风险"]
    assert findings == [
        # Recorded under /lib, found under /usr/lib.
        ("Q App ( qapp )", "符号缺失，存在兼容风险", f"{tree}/{ROOT_LIBDIR}/libqsym.so.1"),
        # Found through the absolute link inside the tree.
        ("Q App ( qapp )", "符号缺失，存在兼容风险", f"{tree}/{LIBDIR}/libqlink.so.1"),
        # Recorded under /usr/lib, found under /lib.
        ("qold ( qold )", "符号缺失，存在兼容风险", f"{tree}/{LIBDIR}/libqold.so.1"),
        # The version the program needs is gone, although the name stays.
        ("qver ( qver )", "符号缺失，存在兼容风险", f"{tree}/{ROOT_LIBDIR}/libqver.so.1"),
    ]
    log = release["log"]
    lib = LIBDIR[len("/usr"):]
    assert ("info", f"['{release['app']}']: {tree}/{ROOT_LIBDIR}/libqsym.so.1 缺少lost_me") in log
    assert ("info", f"['{release['helper']}']: {tree}/{lib}/libqlink.so.1 缺少link_lost") in log
    assert ("info", f"['{release['oldlib']}']: {tree}/{lib}/libqold.so.1 缺少old_gone") in log
    assert ("info", f"['{release['verapp']}']: {tree}/{ROOT_LIBDIR}/libqver.so.1 缺少ver_dropped@QV_1") in log
    # A weak reference is no requirement; a symbol nobody requires is silent;
    # a symbol another library of the program still defines in the same
    # version, and an unversioned reference to a name still defined in some
    # version, are not lost.
    for quiet in ("lost_weak", "unused_gone", "moved_call", "plain_call"):
        assert not any(quiet in text for _, text in log), quiet
    assert ("info", f"not in the target tree: {LIBDIR}/libqnowhere.so.1") in log


LOADER32 = "/lib/ld-linux.so.2"
# What trixie's libc6-i386 runs instead of shipping the path programs name.
MAKES_THE_LOADER_PATH = """#!/bin/sh
set -e
if [ "$1" = configure ] && ! [ -h "$DPKG_ROOT/usr/lib/ld-linux.so.2" ]; then
    ln -s ../lib32/ld-linux.so.2 "$DPKG_ROOT/usr/lib/ld-linux.so.2"
fi
"""


@needs_root
@pytest.mark.parametrize("ships", [True, False], ids=["loader shipped elsewhere", "loader no longer shipped"])
def test_a_loader_path_the_release_makes_in_a_maintainer_script(tmp_path, ships):
    """A 32-bit file's trace names its program interpreter /lib/ld-linux.so.2,
    which the release's package that replaces its owner no longer ships
    under that name but makes in its postinst, beside the loader it ships
    where the path leads on this system: the loader is there after the
    upgrade, and its symbols are held against the release's copy. A release
    whose package no longer ships the loader at all takes it away."""
    owner = subprocess.run(["dpkg", "-S", LOADER32], capture_output=True, text=True).stdout.split(":")[0]
    if not owner:
        pytest.skip(f"no package of this system owns {LOADER32}")
    loader = os.path.realpath(LOADER32)
    work = tmp_path / "work"
    work.mkdir()
    files = {loader: Path(loader)} if ships else {f"/usr/share/doc/{owner}/README": "no loader\n"}
    source_list = local_repository(tmp_path / "repo", [
        build_deb(work, owner, "99.0", files=files, scripts={"postinst": MAKES_THE_LOADER_PATH})])
    probe = la.DiffSymCompare(None, None)
    provided = probe.get_nm_provide_res(loader)
    program = "/usr/lib/quend/tool-i386"
    db = make_db(tmp_path / "result.db", {
        "NEWOSSYMINFO": (["path", "elf", "soname", "provide"], [(LOADER32, "ld-linux.so.2", "ld-linux.so.2", provided)]),
        "NEWOSREQUIREINFO": (["debname", "file", "require"], [("q32", program, "_dl_argv@GLIBC_PRIVATE")]),
        "NEWOSINFO": (["debname", "file", "ldd", "soname", "provide"], [("q32", program, LOADER32, "ld-linux.so.2", "")]),
        "NEWOSDEPENDINFO": (["deb_name", "depend_name", "version", "relation"], [("q32", owner, "", "")])})
    (tmp_path / "result" / "cache" / "deb-cache").mkdir(parents=True)
    with pytest.MonkeyPatch.context() as mp:
        point_at_release(mp, tmp_path / "result", source_list)
        log = RecordingLog()
        la.DiffSymCompare(db, log).compare_info()
    assert ("info", f"apt download {owner}=99.0") in log.lines
    if ships:
        assert la.DiffSymCompare.status == []
        assert not any("缺少" in text or "not in the target tree" in text for text in log.texts())
    else:
        assert la.DiffSymCompare.status == [("q32 ( q32 )", "链接库缺失", LOADER32)]


def test_alternatives_are_one_entry_again(tmp_path):
    """The table holds one row per alternative; the installed package's
    Depends field (apt's here) tells which belong together. Rows it does not
    name, the owners of the package's libraries, stand alone."""
    declared = subprocess.run(["dpkg-query", "-W", "-f=${Depends}", "apt"], capture_output=True, text=True).stdout
    assert "gpgv | gpgv2 | gpgv1" in declared, "the rows below are this apt's"
    import apt_pkg
    apt_pkg.init()
    rows = [("apt", *alternative) for group in apt_pkg.parse_src_depends(declared) for alternative in group]
    rows += [("apt", "libzstd1", "", ""), ("quend-unknown", "libx", "1", ">="), ("quend-unknown", "liby", "", "")]
    db = make_db(tmp_path / "result.db", {"NEWOSDEPENDINFO": (["deb_name", "depend_name", "version", "relation"], rows)})
    depends = la.DiffSymCompare(db, RecordingLog()).get_deb_depends_dict()
    assert [[name for name, _, _ in entry] for entry in depends["apt"]][:3] == [
        ["adduser"], ["gpgv", "gpgv2", "gpgv1"], ["libapt-pkg6.0"]]
    assert depends["apt"][-1] == [("libzstd1", "", "")]
    assert depends["quend-unknown"] == [[("libx", "1", ">=")], [("liby", "", "")]]
