"""Sulvane.harvest_origins: the listed-package symbol collector with its
package list and database, on gcc-built libraries listed as a package in a
faked dpkg folder and on this machine's own packages."""
import json
import os
import platform
import subprocess
import tempfile
import textwrap
from pathlib import Path

import pytest

from helpers import RecordingLog, compile_c, fresh_layout, run_in_namespace
from Sulvane import harvest_origins as ho

ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
INFO = "/var/lib/dpkg/info"


class Bare(ho.SourcePackageInfo):
    """The helpers without the constructor's package list and database."""

    def __init__(self, arch=ARCH):
        self.log = RecordingLog()
        self.arch = arch


def test_module_namespace_and_class():
    layout = fresh_layout("Sulvane.harvest_origins")
    assert layout["names"] == ["platform", "os", "sqlite3", "subprocess", "get_desktop_in_sys", "run_command",
                               "BaseCollect", "SourcePackageInfo"]
    assert layout["classes"] == {"SourcePackageInfo": {
        "bases": ["builtins.object"],
        "body": ["__init__", "get_nm_provide_res", "get_file_list", "is_binary", "collect_info"]}}
    with pytest.raises(TypeError):
        ho.SourcePackageInfo(RecordingLog())


# ---- fixtures: libraries listed as installed packages ------------------------------


@pytest.fixture(scope="module")
def elf_files(tmp_path_factory):
    """gcc-built files: a versioned library with symbols holding % and @@,
    a C++ library, a PIE program, a static program and a text file."""
    root = tmp_path_factory.mktemp("origins")
    lib = compile_c("""
        int odd(void) __asm__("\\"odd%s%nname\\"");
        int odd(void) { return 1; }
        int plain(void) { return 2; }
        int zeta_data = 3;
    """, root / "usr/lib/libodd.so.1", shared=True, soname="libodd.so.1",
        version_script='V_1 { global: plain; zeta_data; "odd%s%nname"; local: *; };')
    cxx_src = root / "cxx.cc"
    cxx_src.write_text("namespace ns { int join(int a, char const *b) { return a + *b; } }\n")
    cxx = root / "usr/lib/libcxx.so"
    subprocess.run(["g++", "-shared", "-fPIC", "-o", str(cxx), str(cxx_src)], check=True)
    program = compile_c("int main(void) { return 0; }", root / "usr/bin/prog")
    static = compile_c("int main(void) { return 0; }", root / "usr/bin/static-prog", static=True)
    text = root / "usr/share/doc/readme.txt"
    text.parent.mkdir(parents=True)
    text.write_text("not elf\n")
    odd_name = root / "usr/lib/with blank; $(touch injected)"
    odd_name.mkdir()
    odd_copy = odd_name / "libodd.so.1"
    odd_copy.write_bytes(lib.read_bytes())
    return {"root": root, "lib": lib, "cxx": cxx, "program": program, "static": static, "text": text,
            "odd_copy": odd_copy}


def nm_listing(path):
    """What nm shows for the defined dynamic symbols of a file, as name words."""
    out = subprocess.run(["nm", "-C", "-D", "--with-symbol-versions", str(path)], capture_output=True,
                         text=True).stdout
    lines = [line.split()[2:] for line in out.splitlines() if line[:1].strip() and len(line.split()) > 2
             and line.split()[1] in "TDBRCWIiV"]
    return "".join(" ".join(words) + " \n" for words in lines)


def test_provided_symbols_are_printed_as_data(elf_files):
    probe = Bare()
    listing = probe.get_nm_provide_res(str(elf_files["lib"]))
    assert listing == nm_listing(elf_files["lib"])
    assert sorted(listing.split("\n")) == ["", "odd%s%nname@@V_1 ", "plain@@V_1 ", "zeta_data@@V_1 "]
    assert probe.get_nm_provide_res(str(elf_files["odd_copy"])) == listing
    assert not (elf_files["root"] / "injected").exists() and not os.path.exists("injected")
    assert "ns::join(int, char const*) \n" in probe.get_nm_provide_res(str(elf_files["cxx"])).splitlines(True)
    assert probe.get_nm_provide_res(str(elf_files["program"])) == nm_listing(elf_files["program"])
    for empty in ("static", "text"):
        assert probe.get_nm_provide_res(str(elf_files[empty])) == ""
    assert probe.get_nm_provide_res(str(elf_files["root"] / "absent")) == ""
    assert probe.log.lines == []


def test_elf_test_by_mime_type(elf_files):
    probe = Bare()
    verdicts = {name: probe.is_binary(str(elf_files[name]))
                for name in ("lib", "cxx", "program", "static", "text", "odd_copy")}
    assert verdicts == {"lib": True, "cxx": True, "program": True, "static": True, "text": False,
                        "odd_copy": True}
    assert probe.is_binary(str(elf_files["root"] / "absent")) is False
    assert probe.is_binary("bad\0path") is False
    assert probe.log.lines == [("error", "Error checking file type for bad\0path: embedded null byte")]


@pytest.mark.parametrize("printed, verdict", [
    ("x: application/x-sharedlib\n", True),
    ("a:b:c: application/x-executable", True),
    ("application/x-pie-executable", True),
    ("x: application/x-object", False),
    ("", False),
])
def test_elf_test_reads_the_last_piece(path_stubs, tmp_path, printed, verdict):
    (tmp_path / "printed").write_text(printed)
    path_stubs.add("file", f"cat {tmp_path}/printed\nexit 3\n")
    probe = Bare()
    assert probe.is_binary("/any") is verdict and probe.log.lines == []


def test_elf_test_without_the_tool_logs(path_stubs, monkeypatch):
    monkeypatch.setenv("PATH", str(path_stubs.folder))
    probe = Bare()
    assert probe.is_binary("/bin/sh") is False
    level, text = probe.log.lines[0]
    assert level == "error" and text.startswith("Error checking file type for /bin/sh: [Errno 2]")


def test_file_lists_of_this_machines_packages():
    probe = Bare()
    files = probe.get_file_list("dpkg")
    with open(f"{INFO}/dpkg.list") as listed:
        expected = [line for line in listed.read().strip().splitlines() if os.path.isfile(line)]
    assert files == expected and "/usr/bin/dpkg" in files
    multiarch = "libc6" if not os.path.exists(f"{INFO}/libc6.list") else None
    if multiarch:
        assert probe.get_file_list(f"libc6:{ARCH}") == probe.get_file_list("libc6") != []
    assert probe.log.lines == []


def namespaced(tmp_path, snippet, lists=None, package_list=None, env=None):
    """Runs `snippet` with dpkg's info folder holding the given lists
    (name -> text) and /opt/quend/Sulvane/extra_lib.conf holding
    `package_list` (bytes; None: no file)."""
    info = tmp_path / "info-upper"
    info.mkdir(exist_ok=True)
    tmp_path = Path(tempfile.mkdtemp(dir=tmp_path))
    for name, text in (lists or {}).items():
        (info / f"{name}.list").write_text(text)
    opt = tmp_path / "opt-upper"
    (opt / "quend/Sulvane").mkdir(parents=True)
    if package_list is not None:
        (opt / "quend/Sulvane/extra_lib.conf").write_bytes(package_list)
    out = run_in_namespace("import json, sqlite3\nfrom helpers import RecordingLog\n"
                           "from Sulvane import harvest_origins as ho\n" + textwrap.dedent(snippet),
                           overlays={INFO: info, "/opt": opt}, env=env)
    return json.loads(out.stdout)


def test_file_lists_from_a_faked_dpkg_folder(tmp_path, elf_files):
    lib, text = str(elf_files["lib"]), str(elf_files["text"])
    link = tmp_path / "link.so"
    link.symlink_to(lib)
    dangling = tmp_path / "dangling.so"
    dangling.symlink_to(tmp_path / "absent")
    lists = {
        "plain": f"/.\n{elf_files['root']}\n{lib}\n\n{link}\n{dangling}\n{tmp_path}/gone\n{lib}\n\n",
        f"plain:{ARCH}": f"{text}\n",
        f"qualified:{ARCH}": f"{lib}\n",
        "foreign:armhf": f"{lib}\n",
    }
    (tmp_path / "info-upper").mkdir()
    (tmp_path / "info-upper" / "folder.list").mkdir()
    info = namespaced(tmp_path, f"""
        class Bare(ho.SourcePackageInfo):
            def __init__(self):
                self.log = RecordingLog()
                self.arch = {ARCH!r}
        probe = Bare()
        names = ["plain", "qualified", "qualified:{ARCH}", "foreign", "folder", "../../../etc/passwd"]
        print(json.dumps({{"lists": [probe.get_file_list(n) for n in names], "log": probe.log.lines}}))
    """, lists=lists)
    assert info["lists"] == [[lib, str(link), lib], [lib], [lib], [], [], []]
    assert info["log"] == [["error", f" {INFO}/{name}.list 文件不存在, 请检查"]
                           for name in ("foreign", "folder", "../../../etc/passwd")]


COLLECT = """
    db = {db!r}
    log = RecordingLog()
    try:
        collector = ho.SourcePackageInfo(log, db)
    except Exception as error:
        print(json.dumps({{"raised": type(error).__name__, "log": log.lines, "db": __import__("os").path.exists(db)}}))
        raise SystemExit
    facts = {{"extra_lib": collector.extra_lib, "arch": collector.arch, "db_path": collector.db_path,
              "schema": [r[0] for r in sqlite3.connect(db).execute("SELECT sql FROM sqlite_master WHERE type='table'")]}}
    {before}
    collector.collect_info()
    try:
        facts["rows"] = sqlite3.connect(db).execute("SELECT * FROM symbols ORDER BY rowid").fetchall()
    except sqlite3.OperationalError:
        facts["rows"] = None
    facts["log"] = log.lines
    print(json.dumps(facts))
"""


def collect(tmp_path, package_list, lists=None, before="", env=None):
    return namespaced(tmp_path, COLLECT.format(db=str(tmp_path / "symbols.db"), before=before), lists=lists,
                      package_list=package_list, env=env)


def test_listed_packages_are_scanned_in_order(tmp_path, elf_files):
    lib, cxx = str(elf_files["lib"]), str(elf_files["cxx"])
    lists = {
        "libs": f"{lib}\n{elf_files['static']}\n{elf_files['text']}\n{cxx}\n",
        "docs": f"{elf_files['text']}\n",
    }
    facts = collect(tmp_path, b"  libs\n\tdocs missing\n libs\n", lists)
    assert facts["extra_lib"] == ["libs", "docs", "missing", "libs"]
    assert facts["arch"] == ARCH and facts["db_path"] == str(tmp_path / "symbols.db")
    assert facts["schema"] == [
        "CREATE TABLE symbols (\n            deb_name TEXT,\n            lib_name TEXT,\n            symbol TEXT,\n"
        "            PRIMARY KEY (deb_name, lib_name,symbol)\n        )",
        "CREATE TABLE symbols_differences (\n            lib_name TEXT,\n            version1 TEXT,\n"
        "            version2 TEXT,\n            symbol TEXT,\n            type TEXT,\n"
        "            PRIMARY KEY (lib_name, version1, version2)\n        )"]
    cxx_symbols = sorted(nm_listing(cxx).split("\n"))
    assert facts["rows"] == [
        ["libs", lib, " odd%s%nname@@V_1  plain@@V_1  zeta_data@@V_1 "],
        ["libs", cxx, " ".join(cxx_symbols)],
    ]
    assert facts["log"] == [
        ["info", "待检测包共4个"],
        ["info", "完成libs包扫描[1/4]"],
        ["info", "完成docs包扫描[2/4]"],
        ["error", f" {INFO}/missing.list 文件不存在, 请检查"],
        ["info", "完成missing包扫描[3/4]"],
        ["info", "完成libs包扫描[4/4]"],
    ]


def test_an_existing_database_keeps_its_rows(tmp_path, elf_files):
    lists = {"libs": f"{elf_files['lib']}\n"}
    first = collect(tmp_path, b"libs", lists)
    second = collect(tmp_path, b"libs", lists)
    assert second["rows"] == first["rows"] and len(first["rows"]) == 1


def test_refused_inserts_are_logged_per_file(tmp_path, elf_files):
    lists = {"libs": f"{elf_files['lib']}\n{elf_files['cxx']}\n"}
    facts = collect(tmp_path, b"libs", lists, before="collector.cursor.execute('DROP TABLE symbols')")
    assert facts["rows"] is None
    assert facts["log"] == [["info", "待检测包共1个"], ["error", "libs入库失败: no such table: symbols"],
                            ["error", "libs入库失败: no such table: symbols"], ["info", "完成libs包扫描[1/1]"]]


def test_an_undecodable_listing_is_logged_and_the_scan_goes_on(tmp_path, elf_files):
    source = tmp_path / "bad.c"
    source.write_bytes(b'int bad(void) __asm__("\\"bad\xff\\""); int bad(void) { return 1; }\n')
    bad = tmp_path / "libbad.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(bad), str(source)], check=True)
    lists = {"libs": f"{bad}\n{elf_files['lib']}\n"}
    # In the C locale grep passes the line on and nm's bytes reach the decoding.
    facts = collect(tmp_path, b"libs", lists, env={"LC_ALL": "C"})
    assert [row[1] for row in facts["rows"]] == [str(elf_files["lib"])]
    assert facts["log"][1][0] == "error" and facts["log"][1][1].startswith("libs入库失败: 'utf-8' codec can't decode")


def test_an_empty_package_list(tmp_path):
    facts = collect(tmp_path, b" \n\t ")
    assert facts["extra_lib"] == [] and facts["rows"] == [] and facts["log"] == [["info", "待检测包共0个"]]


def test_a_missing_package_list_stops_construction(tmp_path):
    facts = collect(tmp_path, None)
    assert facts == {"raised": "FileNotFoundError", "log": [], "db": False}


def test_a_real_package_of_this_machine(tmp_path):
    """zlib1g: symbols with version suffixes, files listed under the
    architecture-qualified list where the package is multi-arch."""
    facts = collect(tmp_path, b"zlib1g")
    # The library file itself; its link libz.so.1 is passed over.
    library = f"/lib/{platform.machine()}-linux-gnu/libz.so.1.2.13"
    assert [row[:2] for row in facts["rows"]] == [["zlib1g", library]]
    symbols = facts["rows"][0][2]
    assert symbols == " ".join(sorted(nm_listing(library).split("\n")))
    assert symbols.startswith(" ") and symbols.endswith(" ") and "  deflate  " in symbols
    assert facts["log"] == [["info", "待检测包共1个"], ["info", "完成zlib1g包扫描[1/1]"]]
