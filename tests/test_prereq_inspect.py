"""Orlitz.prereq_inspect: the dependency check of one package (option
callback, collection run, declared, library, systemd and D-Bus dependencies,
file types, ELF facts and Python imports)."""
import json
import os
import re
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

from helpers import (AS_NOBODY, PYTHON, ROOT, RecordingLog, apt_file_stub, build_deb, compile_c, local_repository,
                     nobody_folder, prereq_command_line, prereq_env, python_env, run_fresh, run_in_namespace,
                     start_prereq_command_line)
from Orlitz import prereq_inspect as pi

LIBZ = "/lib/x86_64-linux-gnu/libz.so.1"
LIBC = "/lib/x86_64-linux-gnu/libc.so.6"


# ---- fixtures: a package of gcc-built files packed with dpkg-deb --------------------

PROGRAM = """
    #include <stdio.h>
    extern const char *zlibVersion(void);
    extern int missing_fn(void), gone_fn(void), shipped_fn(void);
    static const char *bus = "com.morvik.daemon.network";
    static const char *not_a_name = "com.morvik.daemon.network is used";
    int main(void) { puts(bus); puts(not_a_name);
                     return zlibVersion()[0] + missing_fn() + gone_fn() + shipped_fn(); }
"""

UNIT = """\
[Unit]
Description=app
Requires=network-online.target dbus.service
BindsTo=app-helper.service
Wants=ignored.service
After=ignored-too.service

[Service]
ExecStart=/usr/bin/app
"""

PYTHON_SOURCE = """\
import os
import sys as system
from collections import OrderedDict

def later():
    import json
"""

CONTROL_DEPENDS = "libc6 (>= 2.34), libfoo1 | libfoo2, adduser, python3:any, libc6"


@pytest.fixture(scope="module")
def libraries(tmp_path_factory):
    """Libraries linked against at build time; only libshipped goes into the package."""
    build = tmp_path_factory.mktemp("libs")
    for name, soname in (("missing", "libmissing.so.1"), ("gone", "libgone.so.2"), ("shipped", "libshipped.so.1")):
        compile_c(f"int {name}_fn(void) {{ return 0; }}", build / f"lib{name}.so", shared=True, soname=soname)
    return build


@pytest.fixture(scope="module")
def app_deb(tmp_path_factory, libraries):
    work = tmp_path_factory.mktemp("deb")
    libs = [LIBZ, "missing", "gone", "shipped"]
    program = compile_c(PROGRAM, work / "bin" / "app", libs=libs, lib_dirs=[libraries],
                        rpath="$ORIGIN/../lib/app")
    helper = compile_c("extern const char *zlibVersion(void); extern int missing_fn(void);\n"
                       "int main(void) { return zlibVersion()[0] + missing_fn(); }",
                       work / "bin" / "app-helper", libs=[LIBZ, "missing"], lib_dirs=[libraries])
    files = {
        "/usr/bin/app": program,
        "/usr/bin/app-helper": helper,
        "/usr/lib/app/libshipped.so.1": libraries / "libshipped.so",
        "/usr/lib/app/tool.py": PYTHON_SOURCE,
        "/lib/systemd/system/app.service": UNIT,
        "/usr/share/app/DEBIAN/notes.txt": "not a control file\n",
    }
    return build_deb(work, "app", files=files, depends=CONTROL_DEPENDS)


@pytest.fixture
def apt_file(path_stubs, tmp_path):
    """apt-file with a fixed index: each search is recorded in searches.log."""
    return apt_file_stub(path_stubs, tmp_path / "searches.log", {
        "libmissing.so.1": ["libmissing1: /usr/lib/x86_64-linux-gnu/libmissing.so.1.2",
                            "libmissing-dev: /usr/lib/x86_64-linux-gnu/libmissing.so.1"],
        "libdeclared.so.1": ["libdeclared1: /usr/lib/libdeclared.so.1"],
        "libsubstring.so.1": ["other: /usr/lib/libsubstring.so.1.0"]})


# ---- module set-up and console output ---------------------------------------------------


def test_namespace_order_and_second_initialisation():
    names = [n for n in vars(pi) if not n.startswith("__")]
    assert names == [
        "os", "apt", "click", "shutil", "apt_pkg", "subprocess", "ast", "ELFFile", "Dict", "List", "Tuple",
        "Optional", "defaultdict", "dbus_list_set", "path_mapping", "path_categories", "PathStandardChecker",
        "find_python_file", "extract_imports", "dpkg_r_deb_to_path", "get_control_file_info", "get_so_name",
        "parse_file_type", "get_deb_depend", "dpkg_S_file", "apt_file_search", "get_objdump_res",
        "get_elf_depends", "get_deb_elf_depend", "parse_service_field", "systemd_service_depend_check",
        "dbus_under_control", "red_print", "blue_print", "green_print", "install_or_deb_func", "main_for_collect"]
    assert pi.PathStandardChecker.__module__ == "Orlitz.prereq_inspect"
    assert pi.install_or_deb_func.__doc__ == (
        "\n    return:\n        (0, package): 系统内包\n        (1, package): .deb包\n"
        "        (2, package): 文件夹\n       -1: 失败\n    ")
    proc = run_fresh("""
        import ctypes, types
        import Orlitz.prereq_inspect as mod
        lib = ctypes.PyDLL(mod.__file__)
        lib.PyInit_prereq_inspect.restype = ctypes.c_void_p
        ctypes.pythonapi.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        try:
            ctypes.pythonapi.PyModule_ExecDef(types.ModuleType('other'), lib.PyInit_prereq_inspect())
        except RuntimeError as e:
            print(e)
        print(callable(mod.main_for_collect))
    """)
    assert proc.stdout.splitlines() == [
        "Module 'prereq_inspect' has already been imported. Re-initialisation is not supported.", "True"]


def test_console_lines_differ_only_in_colour(monkeypatch):
    calls = []

    class Click:
        @staticmethod
        def style(text, **kwargs):
            calls.append(("style", text, kwargs))
            return f"<{kwargs['fg']}>{text}"

        @staticmethod
        def echo(text):
            calls.append(("echo", text))

    monkeypatch.setattr(pi, "click", Click)
    for colour in ("red", "blue", "green"):
        assert getattr(pi, f"{colour}_print")("文本") is None
    assert calls == [item for colour in ("red", "blue", "green") for item in
                     (("style", "文本", {"fg": colour, "bold": True}), ("echo", f"<{colour}>文本"))]


# ---- the option callback ------------------------------------------------------------------


def test_option_callback_classifies_its_value(tmp_path, capsys, monkeypatch):
    (tmp_path / "folder.deb").mkdir()
    (tmp_path / "real.deb").write_bytes(b"")
    os.symlink(tmp_path / "nowhere.deb", tmp_path / "dangling.deb")
    caches = []
    real_cache = pi.apt.Cache

    class CountingApt:
        @staticmethod
        def Cache():
            caches.append(1)
            return real_cache()

    monkeypatch.setattr(pi, "apt", CountingApt)
    cases = [
        (None, None, []),
        ("", None, []),
        (str(tmp_path / "folder.deb"), (2, str(tmp_path / "folder.deb")), []),
        (str(tmp_path / "real.deb"), (1, str(tmp_path / "real.deb")), []),
        (str(tmp_path / "dangling.deb"), -1, [f"{tmp_path}/dangling.deb 软件包不存在，请检查路径是否正确！"]),
        ("bash", (0, "bash"), []),
        ("bash.DEB", -1, ["** bash.DEB ** 未在系统中找到", "请输入 .deb 结尾的软件包或已安装的软件包"]),
    ]
    for value, expected, printed in cases:
        assert pi.install_or_deb_func(None, None, value) == expected, value
        assert capsys.readouterr().out.splitlines() == printed, value
    # Only the two names were looked up in APT's package cache.
    assert len(caches) == 2


# ---- declared dependencies ------------------------------------------------------------------


def test_control_file_fields(tmp_path):
    control = tmp_path / "control"
    control.write_text("Source: app\nDepends: libc6 (>= 2.34), libfoo1 | libfoo2, adduser, libq [amd64], "
                       "libarm [armhf], libc6\n\nPackage: app-doc\nDepends: app, app\n\n"
                       "Package: app-empty\nDepends:\n")
    # Architecture restrictions count for this machine even before any APT
    # cache was opened in the process.
    proc = run_fresh(f"""
        from Orlitz.prereq_inspect import get_control_file_info
        print(get_control_file_info({str(control)!r}, "Depends"))
        print(get_control_file_info(control={str(control)!r}, field="Pre-Depends"))
    """)
    assert proc.stdout.splitlines() == [
        "['libc6', 'libfoo1', 'adduser', 'libq', 'libc6', 'app', 'app']", "[]"]


def test_control_file_variants_are_preferred(tmp_path):
    control = tmp_path / "control"
    for suffix, name in (("", "plain"), (".in", "dot-in"), ("-in", "dash-in")):
        Path(f"{control}{suffix}").write_text(f"Package: x\nDepends: {name}\n")
    assert pi.get_control_file_info(str(control), "Depends") == ["dash-in"]
    os.remove(f"{control}-in")
    os.mkdir(f"{control}-in")
    assert pi.get_control_file_info(str(control), "Depends") == ["dot-in"]
    os.remove(f"{control}.in")
    os.mkdir(f"{control}.in")
    assert pi.get_control_file_info(str(control), "Depends") == ["plain"]
    with pytest.raises(Exception):
        pi.get_control_file_info(str(tmp_path / "missing"), "Depends")


def test_installed_package_depends():
    """Pre-Depends are dependencies, named before Depends."""
    query = subprocess.run(["dpkg-query", "-W", "-f=${Pre-Depends} | ${Depends}", "bash"], capture_output=True,
                           text=True)
    assert query.stdout == ("libc6 (>= 2.36), libtinfo6 (>= 6) | base-files (>= 2.1.12), debianutils (>= 5.6-0.1)"), \
        "the names below are this bash's"
    assert pi.get_deb_depend("bash") == ["libc6", "libtinfo6", "base-files", "debianutils"]
    assert pi.get_deb_depend("no-such-package-here") == []


def test_package_of_several_architectures_takes_its_first_instance(path_stubs):
    path_stubs.add("dpkg-query", "printf 'libc6 (>= 2.34), libx1\\nlibc6, liby1\\n'\n")
    assert pi.get_deb_depend("libfoo") == ["libc6", "libx1"]


# ---- file types, ELF facts, Python imports ------------------------------------------------


def test_file_type_by_the_files_own_header(tmp_path, path_stubs):
    """An ELF file is a library or a program by its header, whatever its
    name suggests, and nothing else is either."""
    path_stubs.add("gio", "exit 1\n")  # the content-type guess is not asked
    lib = compile_c("int f(void) { return 1; }", tmp_path / "libdemo.so.1.2", shared=True)
    exe = compile_c("int main(void) { return 0; }", tmp_path / "prog $(touch x)")
    static = compile_c("int main(void) { return 0; }", tmp_path / "static", static=True)
    subprocess.run(["gcc", "-c", "-x", "c", "-", "-o", str(tmp_path / "object.o")], input="int g;", text=True,
                   check=True)
    for source, name in ((exe, "install"), (exe, "notes.txt"), (lib, "picture.png")):
        shutil.copy(source, tmp_path / name)
    (tmp_path / "libc.so").write_text("/* GNU ld script */\nGROUP ( libc.so.6 )\n")
    (tmp_path / "short").write_bytes(b"\x7fEL")
    os.mkfifo(tmp_path / "fifo")
    expected = {lib: "lib", exe: "exe", static: "exe", tmp_path / "install": "exe", tmp_path / "notes.txt": "exe",
                tmp_path / "picture.png": "lib", tmp_path / "object.o": None, tmp_path / "libc.so": None,
                tmp_path / "short": None, tmp_path / "fifo": None, tmp_path: None, tmp_path / "none": None}
    assert {path: pi.parse_file_type(str(path)) for path in expected} == expected
    assert not (tmp_path / "x").exists()


def test_files_whose_names_read_as_options_are_examined(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    compile_c("int f(void) { return 1; }", tmp_path / "-libdemo.so.1", shared=True)
    (tmp_path / "-tool.py").write_text("import os\n")
    assert pi.parse_file_type("-libdemo.so.1") == "lib"
    assert pi.find_python_file("-tool.py") is True
    assert pi.extract_imports(["-tool.py"]) == {"-tool.py": ["os"]}


def test_elf_facts(tmp_path):
    libs = [compile_c(f"int f{i}(void) {{ return {i}; }}", tmp_path / f"libn{i}.so", shared=True,
                      soname=f"libn{i}.so.1") for i in range(4)]
    five = compile_c("int g(void) { return 0; }", tmp_path / "libfive.so", shared=True, soname="libfive.so.7",
                     libs=[f"n{i}" for i in range(4)] + ["m"], lib_dirs=[tmp_path], extra=["-Wl,--no-as-needed"])
    plain = compile_c("#include <stdio.h>\nint h(void) { return puts(\"x\"); }", tmp_path / "libdemo.so.1.2",
                      shared=True)
    static = compile_c("int main(void) { return 0; }", tmp_path / "static", static=True)
    assert pi.get_objdump_res(str(plain)) == ["libc.so.6"]
    assert pi.get_objdump_res(str(five)) == ["libn0.so.1", "libn1.so.1", "libn2.so.1", "libn3.so.1", "libm.so.6",
                                             "libc.so.6"]
    assert pi.get_objdump_res(str(static)) == [] == pi.get_objdump_res(str(tmp_path / "missing"))
    assert pi.get_so_name(str(five)) == "libfive.so.7" and pi.get_so_name(str(libs[0])) == "libn0.so.1"
    assert pi.get_so_name(str(plain)) == "libdemo.so.1.2" and pi.get_so_name(str(static)) == "static"
    with pytest.raises(FileNotFoundError):
        pi.get_so_name(str(tmp_path / "missing"))


def test_python_imports(tmp_path):
    source = tmp_path / "tool.py"
    source.write_text(PYTHON_SOURCE + "from . import a\nfrom ..pkg import b\nimport os.path as p, json\n")
    no_imports = tmp_path / "plain.py"
    no_imports.write_text("print('hi')\n")
    script = tmp_path / "run.sh"
    script.write_text("#!/bin/sh\nimport os\n")
    files = [str(source), str(no_imports), str(script), "/usr/bin/true", str(tmp_path / "missing.py"), str(source)]
    assert pi.extract_imports(files) == {str(source): [
        "os", "sys", "collections.OrderedDict", "None.a", "pkg.b", "os.path", "json", "json"]}
    broken = tmp_path / "old.py"
    broken.write_text("import os\nprint 'old'\n")
    with pytest.raises(SyntaxError):
        pi.extract_imports([str(source), str(broken)])


# ---- systemd and controlled D-Bus use -------------------------------------------------------


def test_strong_unit_dependencies(tmp_path, capsys):
    unit = tmp_path / "a.service"
    unit.write_text("Requires=a.service b.service\n  BindsTo = c.service\nRequisite=d.service=x\n"
                    "Requires=a.service\nRequires=\n#Requires=no.service\nWants=no.service\n"
                    "RequiresMountsFor=/srv\nRequires\n")
    weak = tmp_path / "weak.service"
    weak.write_text("[Unit]\nWants=x.service\nAfter=y.service\nRequires=\n")
    assert sorted(pi.parse_service_field(str(unit))) == ["/srv", "a.service", "b.service", "c.service",
                                                         "d.service"]
    # The line without "=" was passed over with a note.
    assert capsys.readouterr().out == f"{unit} 中缺少 '=' 的依赖行已跳过: Requires\n"
    assert pi.parse_service_field(str(weak)) is None
    fifo = tmp_path / "fifo.service"
    os.mkfifo(fifo)
    assert pi.parse_service_field(str(fifo)) is None
    assert capsys.readouterr().out.startswith(f"{fifo} 无法读取，已跳过: ")


def test_units_are_read_as_the_upgrade_checker_reads_them(tmp_path):
    """Both checkers read hard dependencies one way: each word once, in the
    order first met; only here does a value end at a second "="."""
    from Sulvane.harvest_payload import SystemdStrongDependInfo

    unit = tmp_path / "x.service"
    unit.write_text("Requires=b.service a.service=x\n[Install]\nBindsTo=c.device\nRequires=b.service z.target\n")
    collected = SystemdStrongDependInfo(None, RecordingLog(), {}, {}).parse_service_field(str(unit))
    assert collected == ["b.service", "a.service=x", "c.device", "z.target"]
    assert pi.parse_service_field(str(unit)) == ["b.service", "a.service", "c.device", "z.target"]


def test_service_files_are_chosen_by_their_path(monkeypatch):
    parsed = []

    def fake_parse(path):
        parsed.append(path)
        return None if "none" in path else [path.rsplit("/", 1)[1]]

    monkeypatch.setattr(pi, "parse_service_field", fake_parse)
    paths = ["/usr/lib/systemd/system/a.service", "/work/tmp/lib/systemd/system/b.service",
             "/lib/systemd/system/x.service.d/override.conf", "/lib/systemd/system/c.socket",
             "/lib/systemd/system-x/y.service", "/lib/systemd/system/multi-user.target.wants/z.service",
             "/lib/systemd/system/none.service", "/lib/systemd/system-x/y.service"]
    assert pi.systemd_service_depend_check(paths) == {
        "/lib/systemd/system-x/y.service": ["y.service"],
        "/lib/systemd/system/multi-user.target.wants/z.service": ["z.service"]}
    assert parsed == paths[4:]
    for wrong in (tuple(paths), "x"):
        with pytest.raises(TypeError):
            pi.systemd_service_depend_check(wrong)


def test_controlled_bus_names_in_a_file(tmp_path):
    program = compile_c("""
        #include <stdio.h>
        const char *names[] = {"com.morvik.daemon.network", "org.morvik.update.manager", "com.other.service",
                               "/com/morvik/daemon/power", "com.morvik.daemon.power is here",
                               "com.morvik.daemon.audio ", "com.morvik.pkg-manager", "com.morvikos"};
        int main(void) { for (int i = 0; i < 8; i++) puts(names[i]); return 0; }
    """, tmp_path / "uses bus")
    assert pi.dbus_under_control(str(program)) == {"com.morvik.daemon.network", "org.morvik.update.manager"}
    assert pi.dbus_under_control("/usr/bin/true") is None
    assert pi.dbus_under_control(str(tmp_path / "missing")) is None


# ---- library dependencies -------------------------------------------------------------------


def test_owner_lookup():
    assert pi.dpkg_S_file(LIBZ, []) == "zlib1g"
    assert pi.dpkg_S_file("/usr" + LIBZ, ["libc6"]) == "zlib1g"
    assert pi.dpkg_S_file(LIBZ, ["zlib1g"]) is None
    assert pi.dpkg_S_file("/usr/lib/no-such-library.so.1", []) is None
    # Pattern characters are matched literally.
    assert pi.dpkg_S_file("/lib/x86_64-linux-gnu/libz.so.*", []) is None


@pytest.mark.parametrize("name,declared,expected,note", [
    ("libmissing.so.1", [], "libmissing-dev", False),
    ("libdeclared.so.1", ["libdeclared1"], None, False),
    ("libsubstring.so.1", [], "libsubstring.so.1", True),
    ("libunknown.so.3", [], "libunknown.so.3", True),
])
def test_apt_file_search(apt_file, capsys, name, declared, expected, note):
    assert pi.apt_file_search(name, declared) == expected
    assert capsys.readouterr().out == (f" 查询{name}对应包名失败,请检查apt-file状态或者手动核对\n" if note else "")


def test_ldd_lines_are_read_against_the_files_folder(tmp_path, capsys):
    """The loader prints the folders of a relative RUNPATH as written: they
    are taken from the file's own folder, where ldd starts."""
    bin_folder, lib_folder, spaced = tmp_path / "opt/app/bin", tmp_path / "opt/app/lib", tmp_path / "opt/my libs"
    (spaced / "x").mkdir(parents=True)
    # liba needs libindirect, which the program does not name itself.
    indirect = compile_c("int indirect_fn(void) { return 0; }", bin_folder / "libindirect.so.1", shared=True,
                         soname="libindirect.so.1")
    libs = {name: compile_c(f"int {name}_fn(void) {{ return 0; }}", folder / f"lib{name}.so.1", shared=True,
                            soname=f"lib{name}.so.1", libs=[str(indirect)] if name == "a" else [],
                            rpath="$ORIGIN" if name == "a" else None)
            for name, folder in (("a", bin_folder), ("b", lib_folder), ("d", spaced), ("shipped", bin_folder),
                                 ("gone", tmp_path / "build"))}
    program = compile_c("int a_fn(void), b_fn(void), d_fn(void), shipped_fn(void), gone_fn(void);\n"
                        "int main(void) { return a_fn() + b_fn() + d_fn() + shipped_fn() + gone_fn(); }",
                        bin_folder / "prog", libs=[str(libs[n]) for n in ("a", "b", "d", "shipped", "gone")],
                        rpath=f".:../lib:{spaced}//x/..")
    assert pi.get_elf_depends(str(program), ["prog", "libshipped.so.1"]) == (
        [f"{bin_folder}/liba.so.1", f"{lib_folder}/libb.so.1", f"{spaced}/libd.so.1", LIBC], ["libgone.so.1"])
    assert capsys.readouterr().out == ""


def test_failing_ldd_costs_only_that_file(tmp_path, monkeypatch, capsys):
    asked = []
    monkeypatch.setattr(pi, "get_objdump_res", lambda f: asked.append(f) or [])
    data = tmp_path / "data"
    data.write_text("not a program\n")
    assert pi.get_elf_depends(str(data), []) == ([], [])
    assert asked == [str(data)]
    assert capsys.readouterr().out == f"查询{data}链接库名失败,请检查手动核对\n"


def test_collection_looks_each_library_up_once(monkeypatch, capsys):
    """The module's functions are called as they stand at the time (here
    replacements): each library once, under either spelling of a merged
    /usr, each missing name once, also for a file whose every library is
    missing."""
    calls = []

    def record(name, result):
        def call(*args):
            calls.append((name,) + args[:1])
            return result(*args)
        return call

    depends = {"/p/a": (["/lib/x.so", "/lib/y.so"], ["libm1.so", "libm2.so"]),
               "/p/b": (["/usr/lib/x.so"], ["libm1.so"]),
               "/p/c": ([], ["libonly.so"])}
    monkeypatch.setattr(pi, "parse_file_type", lambda f: {"/p/a": "exe", "/p/b": "lib", "/p/c": "exe"}.get(f))
    monkeypatch.setattr(pi, "get_elf_depends", record("elf", lambda f, names: depends[f]))
    monkeypatch.setattr(pi, "dbus_under_control", record("dbus", lambda f: {"com.x.y"} if f in ("/p/b", "/lib/x.so")
                                                          else None))
    monkeypatch.setattr(pi, "dpkg_S_file", record("owner", lambda so, d: {"/lib/x.so": "libx"}.get(so)))
    monkeypatch.setattr(pi, "apt_file_search", record("apt", lambda so, d: None if so == "libm2.so" else "prov"))
    result = pi.get_deb_elf_depend(["dep"], ["/p/a", "/p/doc", "/p/b", "/p/c"])
    assert result == ({"libx": ["/lib/x.so"]},
                      {"deb": {"/p/b": {"com.x.y"}}, "depends": {"/lib/x.so": {"com.x.y"}}},
                      {"prov": ["libm1.so", "libonly.so"]})
    assert [c for c in calls if c[0] != "dbus"] == [
        ("elf", "/p/a"), ("elf", "/p/b"), ("elf", "/p/c"), ("owner", "/lib/x.so"), ("owner", "/lib/y.so"),
        ("apt", "libm1.so"), ("apt", "libm2.so"), ("apt", "libonly.so")]
    # A library many files need is scanned for bus names once.
    assert [c for c in calls if c[0] == "dbus"] == [
        ("dbus", "/p/a"), ("dbus", "/lib/x.so"), ("dbus", "/lib/y.so"), ("dbus", "/p/b"), ("dbus", "/usr/lib/x.so"),
        ("dbus", "/p/c")]
    assert capsys.readouterr().out.splitlines() == ["检查包内/p/a依赖...", "检查包内/p/b依赖...", "检查包内/p/c依赖..."]
    with pytest.raises(TypeError):
        pi.get_deb_elf_depend(("dep",), [])
    assert pi.get_deb_elf_depend([], ["/p/doc"]) == ({}, {"deb": {}, "depends": {}}, {})


# ---- what a package needs, told truthfully -------------------------------------------------------

ZLIB_USER = "extern const char *zlibVersion(void);\nint main(void) { return zlibVersion()[0]; }"


@pytest.mark.parametrize("pre_depends, depends, declared, owners", [
    # libc6 in Pre-Depends, zlib1g a second alternative, libgcc1 provided by
    # the owner of libgcc_s (libgcc-s1).
    ("libc6 (>= 2.34)", "libfoo-none | zlib1g, libgcc1", ["libc6", "libfoo-none", "libgcc1"], []),
    (None, "adduser", ["adduser"], ["libc6", "libgcc-s1", "zlib1g"]),
])
def test_pre_depends_alternatives_and_provided_names_are_declared(tmp_path, apt_file, pre_depends, depends,
                                                                  declared, owners):
    program = compile_c(ZLIB_USER, tmp_path / "build" / "prog", libs=[LIBZ, "gcc_s"], extra=["-Wl,--no-as-needed"])
    deb = build_deb(tmp_path, "declared", files={"/usr/bin/prog": program}, depends=depends,
                    extra_control={"Pre-Depends": pre_depends} if pre_depends else None)
    result = pi.main_for_collect((1, str(deb)), str(tmp_path / "save"), RecordingLog(), False)
    assert result[0] == declared
    assert sorted(result[1]) == owners and result[2] == {}


@pytest.fixture(scope="module")
def own_libraries_deb(tmp_path_factory):
    """A package whose programs need its own libraries (in the loader's
    folders through a link, below an absolute RUNPATH or RPATH, beside the
    program by $ORIGIN, also behind a leading slash), a library this system has in an older version and the
    package ships newer, and one whose version this system lacks; and a
    program named like a data file. `system` stands for this system's own
    libraries: the programs find them there through their RUNPATH."""
    work = tmp_path_factory.mktemp("own")
    system, build = work / "system", work / "build"

    def library(name, folder, version=None, calls="0", **kwargs):
        return compile_c(f"int quendsys_fn(void);\nint {name}_fn(void) {{ return {calls}; }}",
                         folder / f"lib{name}.so.1", shared=True,
                         soname=f"lib{name}.so.1", version_script=f"{version} {{ global: {name}_fn; }};"
                         if version else None, **kwargs)

    def program(name, needs, rpath=None, libs=(), extra=()):
        calls = " + ".join(f"{need}_fn()" for need in needs)
        source = "".join(f"int {need}_fn(void);\n" for need in needs) + f"int main(void) {{ return {calls}; }}"
        # Linked against the newer libquendsys that libquendmid was built with.
        return compile_c(source, build / name, libs=list(libs), rpath=rpath,
                         extra=["-Wl,--no-as-needed", f"-Wl,-rpath-link,{build / 'new'}", *extra])

    new_sys, new_ver = library("quendsys", build / "new", "QV_2"), library("quendver", build / "new", "QV_2")
    library("quendsys", system, "QV_1")
    library("quendver", system, "QV_1")
    mid = library("quendmid", build, calls="quendsys_fn()", libs=[str(new_sys)], rpath=str(system))
    own, priv, old_style = library("quendown", build), library("quendpriv", build), library("quendrp", build)
    missing = compile_c("int quendmissing_fn(void) { return 0; }", build / "libquendmissing.so.7", shared=True,
                        soname="libquendmissing.so.7")
    files = {
        "/usr/lib/x86_64-linux-gnu/libquendown.so.1.0": own,
        "/opt/quend/lib/libquendpriv.so.1": priv,
        "/opt/quend/lib/libquendver.so.1": new_ver,
        "/usr/lib/quend/libquendmid.so.1": mid,
        "/usr/bin/prog-a": program("prog-a", ["quendmid", "quendown"], "$ORIGIN/../lib/quend:/usr/lib/x86_64-linux-gnu",
                                   [str(mid), str(own), LIBZ]),
        "/usr/bin/prog-b": program("prog-b", ["quendmid"], "$ORIGIN/../lib/quend", [str(mid), LIBZ]),
        # "//usr/bin/../lib/quend" once installed: the loader opens it as any folder.
        "/usr/bin/prog-f": program("prog-f", ["quendmid"], "/$ORIGIN/../lib/quend", [str(mid), LIBZ]),
        "/usr/bin/install": program("install", ["quendpriv", "quendver", "quendmissing"], f"/opt/quend/lib:{system}",
                                    [str(priv), str(new_ver), str(missing)]),
        "/usr/bin/prog-d": program("prog-d", ["quendpriv"], None, [str(priv)]),
        "/opt/quend/rpath/libquendrp.so.1": old_style,
        "/usr/bin/prog-e": program("prog-e", ["quendrp"], None, [str(old_style)],
                                   ["-Wl,-rpath,/opt/quend/rpath", "-Wl,--disable-new-dtags"]),
    }
    link = lambda root: os.symlink("libquendown.so.1.0", root / "usr/lib/x86_64-linux-gnu/libquendown.so.1")
    return build_deb(work, "own", files=files, extra_control={"Pre-Depends": "libc6 (>= 2.34)"},
                     before_pack=link), system


def test_what_the_package_ships_itself_is_there(own_libraries_deb, path_stubs, tmp_path, capsys):
    deb, system = own_libraries_deb
    searches = apt_file_stub(path_stubs, tmp_path / "searches.log", {
        "libquendmissing.so.7": ["quend-missing7: /usr/lib/x86_64-linux-gnu/libquendmissing.so.7"]})
    dpkg_runs = tmp_path / "dpkg.log"
    path_stubs.add("dpkg", f'echo "$1" >> {dpkg_runs}\nexec /usr/bin/dpkg "$@"\n')
    save = tmp_path / "save"
    declared, owners, providers = pi.main_for_collect((1, str(deb)), str(save), RecordingLog(), False)
    assert declared == ["libc6"]
    # The one library this system has for it, said once though the two
    # programs find it under both spellings of a merged /usr.
    assert list(owners) == ["zlib1g"] and len(owners["zlib1g"]) == 1 and owners["zlib1g"][0] in (LIBZ, "/usr" + LIBZ)
    # /usr/bin/install is checked; libquendpriv is missing for the program
    # whose RUNPATH does not name its folder, for none else.
    assert providers == {"quend-missing7": ["libquendmissing.so.7"], None: ["libquendpriv.so.1"]}
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if "符号版本" in line] == [
        f"{save}/tmp/usr/lib/quend/libquendmid.so.1 需要的符号版本 QV_2 在本系统的 {system}/libquendsys.so.1 中不存在"]
    assert f"检查包内{save}/tmp/usr/bin/install依赖..." in out
    # One owner query and one search for the whole package, for the piece
    # both names share.
    assert dpkg_runs.read_text().splitlines() == ["-S"]
    assert searches.read_text().splitlines() == ["search -- .so.", "  .so."]


@pytest.fixture(scope="module")
def linked_libraries_deb(tmp_path_factory):
    """A package whose program finds, through its RUNPATH, links where its
    libraries would be: an absolute one that leads nowhere, and relative
    ones that climb out of the package, past `/` as the kernel allows, to
    this system's libz and to nothing."""
    work = tmp_path_factory.mktemp("linked")
    stubs = [compile_c(f"int {name}_fn(void) {{ return 0; }}", work / f"lib{name}.so.1", shared=True,
                       soname=f"lib{name}.so.1") for name in ("quenddangle", "quendclimb")]
    program = compile_c("extern const char *zlibVersion(void); int quenddangle_fn(void), quendclimb_fn(void);\n"
                        "int main(void) { return zlibVersion()[0] + quenddangle_fn() + quendclimb_fn(); }",
                        work / "tool", libs=[LIBZ, *map(str, stubs)], rpath="$ORIGIN/../lib")

    def links(root):
        lib = root / "opt/quend/lib"
        lib.mkdir(parents=True)
        (lib / "libz.so.1").symlink_to("../" * 12 + LIBZ.lstrip("/"))
        (lib / "libquenddangle.so.1").symlink_to("/nonexistent/quend/libquenddangle.so.1")
        (lib / "libquendclimb.so.1").symlink_to("../" * 12 + "nonexistent/libquendclimb.so.1")

    return build_deb(work, "linked", files={"/opt/quend/bin/tool": program}, depends="libc6", before_pack=links)


def test_links_at_a_librarys_place_resolve_as_installed(linked_libraries_deb, path_stubs, tmp_path):
    apt_file_stub(path_stubs, tmp_path / "searches.log", {})
    _, owners, providers = pi.main_for_collect((1, str(linked_libraries_deb)), str(tmp_path / "save"),
                                               RecordingLog(), False)
    assert owners == {"zlib1g": [LIBZ]}
    assert providers == {None: ["libquenddangle.so.1", "libquendclimb.so.1"]}


# Two packages that both ship libq.so.1 where the loader looks.
SHARED_LIBQ = ["libq1: /usr/lib/x86_64-linux-gnu/libq.so.1", "libq1-extra: /usr/lib/x86_64-linux-gnu/libq.so.1"]


@pytest.mark.parametrize("lines, declared, provider", [
    (["chromium-common: /usr/lib/chromium/libq.so.1", "libq1: /usr/lib/x86_64-linux-gnu/libq.so.1"], [], "libq1"),
    (["389-ds-base-libs: /usr/lib/x86_64-linux-gnu/dirsrv/lib/libq.so.1", "libq1: /lib/x86_64-linux-gnu/libq.so.1"],
     [], "libq1"),
    (["a: /opt/a/libq.so.1", "b: /usr/lib/libq.so.1", "c: /lib/libq.so.1"], [], "b"),
    (["a: /opt/a/libq.so.1", "b: /opt/b/libq.so.1"], [], "a"),
    (["libq-dev: /usr/lib/x86_64-linux-gnu/libq.so.1.2", "b: /opt/b/libq.so.1"], [], "b"),
    # Several packages ship it where the loader looks: any declared one
    # provides it, whichever apt-file names first; none declared, the first.
    (SHARED_LIBQ, ["libq1-extra"], None),
    (SHARED_LIBQ[::-1], ["libq1-extra"], None),
    (SHARED_LIBQ, ["libother"], "libq1"),
    (SHARED_LIBQ[::-1], [], "libq1-extra"),
    # Only private copies: any of them counts.
    (["a: /opt/a/libq.so.1", "b: /opt/b/libq.so.1"], ["b"], None),
    # A private copy serves its own program only, declared or not.
    (["a: /opt/a/libq.so.1", "b: /usr/lib/libq.so.1"], ["a"], "b"),
])
def test_the_provider_ships_the_library_where_the_loader_looks(path_stubs, tmp_path, lines, declared, provider):
    searches = apt_file_stub(path_stubs, tmp_path / "searches.log", {
        "libq.so.1": lines, "libr.so.2": [line.replace("libq.so.1", "libr.so.2") for line in lines]})
    assert pi.apt_file_search("libq.so.1", declared) == provider
    program = compile_c("int q(void), r(void);\nint main(void) { return q() + r(); }", tmp_path / "prog",
                        libs=[str(compile_c(f"int {n}(void) {{ return 0; }}", tmp_path / "build" / f"lib{n}.so",
                                            shared=True, soname=name)) for n, name in (("q", "libq.so.1"),
                                                                                      ("r", "libr.so.2"))])
    # The same choice in the one search for all the libraries a package lacks.
    assert pi.get_deb_elf_depend(declared, [str(program)])[2] == (
        {provider: ["libq.so.1", "libr.so.2"]} if provider else {})
    assert searches.read_text().splitlines()[-2:] == ["search -- .so.", "  .so."]


def test_a_provider_a_later_alternative_names_covers_the_library(path_stubs, tmp_path):
    apt_file_stub(path_stubs, tmp_path / "searches.log", {"libq.so.1": SHARED_LIBQ})
    program = compile_c("int q(void);\nint main(void) { return q(); }", tmp_path / "build" / "prog",
                        libs=[str(compile_c("int q(void) { return 0; }", tmp_path / "build" / "libq.so",
                                            shared=True, soname="libq.so.1"))])
    deb = build_deb(tmp_path, "q-user", files={"/usr/bin/q-user": program}, depends="libc6, libq-none | libq1-extra")
    assert pi.main_for_collect((1, str(deb)), str(tmp_path / "save"), RecordingLog(), False)[2] == {}


# Contents data of a local repository: files of exactly the libraries'
# names, in the loader's folders and elsewhere, beside many paths that hold
# the names as substrings, which a substring search would all print.
CONTENTS = "".join([
    "usr/lib/x86_64-linux-gnu/libggg.so.1                   libs/wrong-pattern\n",
    "usr/lib/x86_64-linux-gnu/libg++.so.1                   libs/libgpp1\n",
    "opt/tool/lib/libreal.so.7                              misc/tool\n",
    "usr/lib/x86_64-linux-gnu/libreal.so.7.1                libs/libreal7-extra\n",
    "usr/lib/x86_64-linux-gnu/libreal.so.7                  libs/libreal7\n",
    "usr/share/doc/c/README                                 doc/cdoc\n",
    *(f"usr/share/snippets/c-mode/snippet{i}                 editors/snippets{i}\n" for i in range(2000)),
])


@pytest.fixture(scope="module")
def contents_config(tmp_path_factory):
    """A private APT state (its APT_CONFIG file) whose apt-file data is
    CONTENTS, updated from a local repository."""
    base = tmp_path_factory.mktemp("contents")
    source_list = local_repository(base / "repo", [], listed={"Contents-amd64": CONTENTS})
    state = base / "state"
    for sub in ("lists/partial", "cache/archives/partial", "parts"):
        (state / sub).mkdir(parents=True)
    config = base / "apt.conf"
    config.write_text(f'Dir::State::Lists "{state}/lists";\nDir::Cache "{state}/cache";\n'
                      f'Dir::Etc::SourceList "{source_list}";\nDir::Etc::SourceParts "{state}/parts";\n'
                      "#clear APT::Update::Pre-Invoke;\n#clear APT::Update::Post-Invoke;\n"
                      "#clear APT::Update::Post-Invoke-Success;\n")
    subprocess.run(["apt-get", "update", "-qq"], env=dict(os.environ, APT_CONFIG=str(config)), check=True,
                   capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
    return config


def test_libraries_are_looked_up_by_their_exact_file_names(contents_config, path_stubs, tmp_path, monkeypatch):
    """Libraries are files of exactly their names, whether the name holds
    pattern characters ("libg++.so.1") or is a short one ("c") that nearly
    every path holds: apt-file prints the few other paths of shared objects
    that a plain search for the names' common piece finds, and never the
    thousands of paths that hold "c"."""
    monkeypatch.setenv("APT_CONFIG", str(contents_config))
    printed = tmp_path / "printed"
    printed.mkdir()
    path_stubs.add("apt-file", f'out=$(mktemp -p {printed}); /usr/bin/apt-file "$@" > "$out"; status=$?\n'
                               'cat "$out"; exit $status\n')
    libraries = [compile_c(f"int f{i}(void) {{ return 0; }}", tmp_path / "build" / f"lib{i}.so", shared=True,
                           soname=name) for i, name in enumerate(["c", "libg++.so.1", "libreal.so.7"])]
    program = compile_c("int f0(void), f1(void), f2(void);\nint main(void) { return f0() + f1() + f2(); }",
                        tmp_path / "prog", libs=[str(library) for library in libraries])
    assert pi.get_deb_elf_depend([], [str(program)])[2] == {
        None: ["c"], "libgpp1": ["libg++.so.1"], "libreal7": ["libreal.so.7"]}
    lines = sorted(line for output in printed.iterdir() for line in output.read_text().splitlines())
    assert lines == [
        "libgpp1: /usr/lib/x86_64-linux-gnu/libg++.so.1", "libreal7-extra: /usr/lib/x86_64-linux-gnu/libreal.so.7.1",
        "libreal7: /usr/lib/x86_64-linux-gnu/libreal.so.7", "tool: /opt/tool/lib/libreal.so.7",
        "wrong-pattern: /usr/lib/x86_64-linux-gnu/libggg.so.1"]


@pytest.mark.parametrize("status, said, failed, statement", [
    (3, 'E: The cache is empty. You need to run "apt-file update" first.', True,
     "apt-file 没有数据，本系统缺少的库由哪些软件包提供无从查询；请以 root 运行 apt-file update 后重新检查"),
    (2, "E: Conflicting options", True,
     "apt-file 查询失败 (退出状态 2: E: Conflicting options)，本系统缺少的库由哪些软件包提供无从查询；"
     "请检查apt-file状态或者手动核对"),
    (None, "", False, None),
])
def test_missing_libraries_without_known_providers(app_deb, path_stubs, tmp_path, status, said, failed, statement):
    """Without apt-file's answer the missing libraries are listed as they
    are, the reason is said once and the run fails: its answer is
    incomplete. A search without results is a complete answer."""
    apt_file_stub(path_stubs, tmp_path / "searches.log", {}, status, said)
    proc = prereq_command_line(["--deb", str(app_deb)], path_stubs.folder, home=tmp_path)
    assert proc.returncode == (1 if failed else 0), proc.stderr
    assert proc.stdout.splitlines()[-1] == "未找到对应包: ['libmissing.so.1', 'libgone.so.2']"
    assert "查询" not in proc.stdout
    assert [line for line in proc.stderr.splitlines() if "apt-file" in line] == ([statement] if statement else [])


# ---- the collection run ----------------------------------------------------------------------

EXPECTED_DEPENDS = ["libc6", "libfoo1", "adduser", "python3", "libc6"]


def app_deb_log(deb_name):
    """The report lines of the check of the application package."""
    return [f" 软件包: {deb_name}", " control 文件内依赖", " libc6", " libfoo1", " adduser", " python3", " libc6",
            " 包内文件的一级依赖 ", f"zlib1g: ['{LIBZ}']",
            " 包内文件的缺失依赖对应包 ", "libmissing-dev: ['libmissing.so.1']", "未找到对应包: ['libgone.so.2']"]


def test_check_of_a_deb_file(app_deb, apt_file, tmp_path, capsys, monkeypatch):
    seen = {}
    real_check = pi.systemd_service_depend_check
    monkeypatch.setattr(pi, "systemd_service_depend_check", lambda files: seen.setdefault("files", files)
                        and real_check(files))
    save = tmp_path / "save"
    log = RecordingLog()
    result = pi.main_for_collect((1, str(app_deb)), str(save), log)
    missing = {"zlib1g": [LIBZ]}
    apt = {"libmissing-dev": ["libmissing.so.1"], None: ["libgone.so.2"]}
    assert result == (EXPECTED_DEPENDS, missing, apt)
    assert log.lines == [("info", line) for line in app_deb_log(app_deb.name)]
    tmp = f"{save}/tmp/"
    assert sorted(seen["files"]) == sorted(tmp + p for p in (
        "usr/bin/app", "usr/bin/app-helper", "usr/lib/app/libshipped.so.1", "usr/lib/app/tool.py",
        "lib/systemd/system/app.service", "usr/share/app/DEBIAN/notes.txt"))
    out = capsys.readouterr().out.splitlines()
    # Unpacked in a private folder beside the work folder, then moved into place.
    assert out[0] == f"Run dpkg-deb -R -- {app_deb} {save}/tmp.unpacking/tmp"
    assert sorted(out[1:]) == sorted(
        [f"检查包内{tmp}{p}依赖..." for p in ("usr/bin/app", "usr/bin/app-helper", "usr/lib/app/libshipped.so.1")])
    # One search for all the missing names, by the piece they share.
    assert apt_file.read_text().splitlines() == ["search -- .so.", "  .so."]

    # The unpacked files: the D-Bus name of the program, the unit's strong
    # dependencies, the Python imports.
    deb_dbus = pi.get_deb_elf_depend([], [tmp + "usr/bin/app"])[1]
    assert deb_dbus == {"deb": {tmp + "usr/bin/app": {"com.morvik.daemon.network"}}, "depends": {}}
    assert sorted(pi.parse_service_field(tmp + "lib/systemd/system/app.service")) == [
        "app-helper.service", "dbus.service", "network-online.target"]
    assert pi.extract_imports(seen["files"]) == {tmp + "usr/lib/app/tool.py": [
        "os", "sys", "collections.OrderedDict", "json"]}


def test_check_of_an_installed_package_by_name(tmp_path, apt_file):
    """dash links libc alone, which its Pre-Depends declare."""
    declared = subprocess.run(["dpkg-query", "-W", "-f=${Pre-Depends} | ${Depends}", "dash"], capture_output=True,
                              text=True).stdout
    assert declared == "libc6 (>= 2.34) | debianutils (>= 5.6-0.1), dpkg (>= 1.19.1)", "the names below are dash's"
    log = RecordingLog()
    result = pi.main_for_collect((0, "dash"), str(tmp_path / "save"), log)
    assert result == (["libc6", "debianutils", "dpkg"], {}, {})
    assert log.texts() == [" 软件包: dash", " control 文件内依赖", " libc6", " debianutils", " dpkg",
                           " 包内文件的一级依赖 ", "已写入control依赖", " 包内文件的缺失依赖对应包 ", "无缺失或已写入control依赖"]
    assert os.listdir(tmp_path / "save" / "tmp") == []


def test_refused_value_and_quiet_run(app_deb, apt_file, tmp_path, capsys):
    save = tmp_path / "a" / "b"
    log = RecordingLog()
    assert pi.main_for_collect(-1, str(save), log) is None
    assert os.listdir(save / "tmp") == [] and log.lines == []
    (save / "tmp" / "old").write_text("x")
    assert pi.main_for_collect(-1, str(save), log) is None
    assert os.listdir(save / "tmp") == []
    assert log.lines == [("debug", f"已删除工作目录 {save}/tmp/")]
    quiet = RecordingLog()
    assert pi.main_for_collect((1, str(app_deb)), str(tmp_path / "quiet"), quiet, False)[0] == EXPECTED_DEPENDS
    assert quiet.lines == []
    with pytest.raises(TypeError):
        pi.main_for_collect(None, str(save), log)
    with pytest.raises(ValueError):
        pi.main_for_collect((1, str(app_deb), 3), str(save), log)


def test_a_relative_save_path_is_made_absolute(app_deb, apt_file, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    result = pi.main_for_collect((1, str(app_deb)), "rel", RecordingLog(), False)
    assert result[0] == EXPECTED_DEPENDS
    assert capsys.readouterr().out.splitlines()[0] == f"Run dpkg-deb -R -- {app_deb} {tmp_path}/rel/tmp.unpacking/tmp"


def test_work_folder_outside_the_save_path_is_not_removed(tmp_path):
    outside = tmp_path / "precious"
    outside.mkdir()
    (outside / "keep").write_text("x")
    save = tmp_path / "save"
    save.mkdir()
    os.symlink(outside, save / "tmp")
    log = RecordingLog()
    with pytest.raises(PermissionError):
        pi.main_for_collect(-1, str(save), log)
    assert (outside / "keep").exists()
    assert log.lines[0][0] == "error" and str(save / "tmp") in log.lines[0][1]


def test_save_path_of_the_root_never_removes_tmp():
    proc = run_in_namespace("""
        import os
        open('/tmp/keep', 'w').close()
        from helpers import RecordingLog
        from Orlitz.prereq_inspect import main_for_collect
        try:
            main_for_collect(-1, '/', RecordingLog())
        except PermissionError as e:
            print('refused')
        print(os.path.exists('/tmp/keep'))
    """, tmpfs=["/tmp"])
    assert proc.stdout.split() == ["refused", "True"]


@pytest.mark.parametrize("link", ["keep", ".", "missing"])
def test_work_folder_that_is_a_link_inside_the_save_path_is_removed_itself(tmp_path, link):
    save = tmp_path / "save"
    (save / "keep").mkdir(parents=True)
    (save / "keep" / "f").write_text("x")
    (save / "top").write_text("y")
    (save / "tmp").symlink_to(link)
    assert pi.main_for_collect(-1, str(save), RecordingLog()) is None
    assert (save / "keep" / "f").read_text() == "x" and (save / "top").read_text() == "y"
    assert not (save / "tmp").is_symlink() and os.listdir(save / "tmp") == []


# ---- unpacking packages that are odd or hostile -------------------------------------------------

ODD_CONTROL = b"Package: odd\nVersion: 1\nArchitecture: all\nMaintainer: T <t@example.invalid>\nDescription: d\n"


def tar_member(name, kind="file", content=b"", target=""):
    """A tar member as (TarInfo, data) for hand_packed_deb."""
    import tarfile
    info = tarfile.TarInfo(name)
    info.type = {"file": tarfile.REGTYPE, "folder": tarfile.DIRTYPE, "hardlink": tarfile.LNKTYPE,
                 "link": tarfile.SYMTYPE, "fifo": tarfile.FIFOTYPE}[kind]
    info.mode, info.linkname = 0o755 if kind == "folder" else 0o644, target
    info.size = len(content) if kind == "file" else 0
    return info, content


def hand_packed_deb(path, data, control=None):
    """A .deb packed by hand from tar members, for archives dpkg-deb refuses
    to build (".." members, links out of the tree); `control` defaults to a
    plain control file."""
    import io
    import tarfile

    def tarball(members):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
            for info, content in [tar_member("./", "folder"), *members]:
                tar.addfile(info, io.BytesIO(content) if info.isfile() else None)
        return buffer.getvalue()

    archive = b"!<arch>\n"
    for name, content in (("debian-binary", b"2.0\n"),
                          ("control.tar.gz", tarball(control or [tar_member("./control", content=ODD_CONTROL)])),
                          ("data.tar.gz", tarball(data))):
        archive += f"{name:<16}{0:<12}{0:<6}{0:<6}{100644:<8}{len(content):<10}`\n".encode() + content
        archive += b"\n" * (len(content) % 2)
    Path(path).write_bytes(archive)
    return Path(path)


def refused_archive(folder, case):
    files = [tar_member("./usr/", "folder"), tar_member("./usr/f", content=b"x" * 4096)]
    deb = folder / f"{case.replace(' ', '-')}.deb"
    if case == "a .. member":
        return hand_packed_deb(deb, files + [tar_member("./../escape", content=b"x")])
    if case == "a hard link out of the tree":
        return hand_packed_deb(deb, files + [tar_member("./passwd", "hardlink", target="../../../etc/passwd")])
    if case == "a bad member after the control file":
        return hand_packed_deb(deb, files, [tar_member("./control", content=ODD_CONTROL),
                                            tar_member("./../x", content=b"x")])
    if case == "a truncated archive":
        whole = hand_packed_deb(deb, files).read_bytes()
        deb.write_bytes(whole[:-40])
        return deb
    deb.write_text("not a package\n")
    return deb


@pytest.mark.parametrize("case, reason", [
    ("a .. member", "Member name contains '..'"),
    ("a hard link out of the tree", "Cannot hard link"),
    ("a bad member after the control file", "Member name contains '..'"),
    ("a truncated archive", "unexpected end of file"),
    ("a text file", "is not a Debian format archive"),
])
def test_an_archive_dpkg_deb_refuses_ends_the_check_with_its_reason(tmp_path, capsys, case, reason):
    deb = refused_archive(tmp_path, case)
    save = tmp_path / "save"
    with pytest.raises(ValueError) as info:
        pi.main_for_collect((1, str(deb)), str(save), RecordingLog())
    assert str(info.value).startswith(f"dpkg-deb could not unpack {deb}: ") and reason in str(info.value)
    # Nothing of a partial tree is left to be taken for the package.
    assert os.listdir(save) == ["tmp"] and os.listdir(save / "tmp") == []
    assert not os.path.exists(tmp_path / "escape") and not os.path.exists(tmp_path / "x")


@pytest.mark.parametrize("value", [b"caf\xe9", b"((((", b"libc6 (>= 1.0", b"a,,b"])
def test_a_malformed_depends_field_is_named(tmp_path, value):
    control = tmp_path / "control"
    control.write_bytes(b"Package: x\nDepends: " + value + b"\n")
    with pytest.raises(ValueError, match=f"^malformed Depends field in {control}: "):
        pi.get_control_file_info(str(control), "Depends")


def test_unpacked_package_is_reachable_by_its_owner_only(tmp_path, path_stubs):
    def special_files(root):
        for name, mode in (("usr/bin/su-like", 0o4755), ("usr/bin/sg-like", 0o2755)):
            (root / name).chmod(mode)
        (root / "dev").mkdir()
        os.mknod(root / "dev" / "null-like", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        root.chmod(0o755)

    deb = build_deb(tmp_path, "setid", files={"/usr/bin/su-like": "x", "/usr/bin/sg-like": "x"},
                    before_pack=special_files)
    # What the folder that holds the unpack target allows while dpkg-deb runs.
    modes = tmp_path / "modes"
    path_stubs.add("dpkg-deb", f'/usr/bin/dpkg-deb "$@"; status=$?\n'
                               f'stat -c %a "$(dirname "$4")" >> {modes}; exit $status\n')
    save = tmp_path / "save"
    pi.main_for_collect((1, str(deb)), str(save), RecordingLog(), False)
    tmp = save / "tmp"
    assert modes.read_text() == "700\n"
    assert stat.S_IMODE(tmp.stat().st_mode) == 0o700
    assert {p.name: stat.S_IMODE(p.stat().st_mode) for p in (tmp / "usr" / "bin").iterdir()} == {
        "su-like": 0o755, "sg-like": 0o755}
    assert os.listdir(tmp / "dev") == [] and os.listdir(save) == ["tmp"]


def test_control_variants_that_are_no_regular_file_of_the_package(tmp_path):
    # In a fresh interpreter with a time limit: a FIFO read would never end.
    proc = run_fresh(f"""
        import os
        from pathlib import Path
        from Orlitz.prereq_inspect import get_control_file_info
        outside = Path({str(tmp_path)!r}) / "outside"
        outside.write_text("Package: o\\nDepends: outside\\n")
        variants = {{"fifo": os.mkfifo, "status": lambda p: os.symlink("/var/lib/dpkg/status", p),
                     "zero": lambda p: os.symlink("/dev/zero", p), "outside": lambda p: os.symlink(outside, p),
                     "sibling": lambda p: os.symlink("control.real", p)}}
        for suffix in ("-in", ".in"):
            for kind, make in variants.items():
                folder = Path({str(tmp_path)!r}) / (kind + suffix) / "DEBIAN"
                folder.mkdir(parents=True)
                (folder / "control").write_text("Package: p\\nDepends: plain\\n")
                (folder / "control.real").write_text("Package: p\\nDepends: sibling\\n")
                make(str(folder / "control") + suffix)
                print(kind + suffix, get_control_file_info(str(folder / "control"), "Depends"))
            for kind in ("fifo", "status", "zero"):
                folder = Path({str(tmp_path)!r}) / ("plain-" + kind + suffix) / "DEBIAN"
                folder.mkdir(parents=True)
                variants[kind](str(folder / "control"))
                try:
                    get_control_file_info(str(folder / "control"), "Depends")
                except ValueError as error:
                    print(error)
    """, timeout=60)
    expected = []
    for suffix in ("-in", ".in"):
        expected += [f"{kind}{suffix} ['plain']" for kind in ("fifo", "status", "zero", "outside")]
        expected += [f"sibling{suffix} ['sibling']"]
        expected += [f"no control file: {tmp_path}/plain-{kind}{suffix}/DEBIAN/control is missing or not a regular "
                     "file of its folder" for kind in ("fifo", "status", "zero")]
    assert proc.stdout.splitlines() == expected


def test_package_with_odd_control_variants(tmp_path):
    def odd_variants(root):
        os.mkfifo(root / "DEBIAN" / "control-in")
        os.symlink("/var/lib/dpkg/status", root / "DEBIAN" / "control.in")

    deb = build_deb(tmp_path, "odd-control", depends="adduser", before_pack=odd_variants)
    proc = run_fresh(f"""
        from helpers import RecordingLog
        from Orlitz.prereq_inspect import main_for_collect
        print(main_for_collect((1, {str(deb)!r}), {str(tmp_path / "save")!r}, RecordingLog(), False))
    """, timeout=120)
    assert proc.stdout.splitlines()[-1] == "(['adduser'], {}, {})"


def test_file_name_that_is_not_utf8_is_checked(tmp_path, capsys):
    program = compile_c("extern const char *zlibVersion(void); int main(void) { return zlibVersion()[0]; }",
                        tmp_path / "build" / "zuser", libs=[LIBZ])
    deb = build_deb(tmp_path, "odd-name", files={"/usr/bin/zu\udce9ser": program}, depends="libc6")
    save = tmp_path / "save"
    assert pi.main_for_collect((1, str(deb)), str(save), RecordingLog(), False) == (["libc6"], {"zlib1g": [LIBZ]}, {})
    assert f"检查包内{save}/tmp/usr/bin/zu\\xe9ser依赖..." in capsys.readouterr().out.splitlines()


# ---- the command line --------------------------------------------------------------------------


def test_command_line_checks_a_deb_file(app_deb, apt_file, tmp_path):
    proc = prereq_command_line(["--deb", str(app_deb)], apt_file.parent / "stubs", home=tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == f"Run dpkg-deb -R -- {app_deb} {tmp_path}/.quend/Orlitz/tmp.unpacking/tmp"
    assert lines[-12:] == app_deb_log(app_deb.name)


def test_command_line_refusals(tmp_path):
    proc = prereq_command_line(["--deb", str(tmp_path / "missing.deb")], home=tmp_path)
    assert proc.returncode == 1 and proc.stdout == f"{tmp_path}/missing.deb 软件包不存在，请检查路径是否正确！\n"
    proc = prereq_command_line([], home=tmp_path)
    assert proc.returncode == 2 and "--deb" in proc.stderr



def test_command_line_reports_an_unusable_package_and_fails(tmp_path):
    malformed = hand_packed_deb(tmp_path / "malformed.deb", [], [
        tar_member("./control", content=ODD_CONTROL + b"Depends: libc6 (>= 1.0\n")])
    for deb, message in ((refused_archive(tmp_path, "a text file"), "dpkg-deb could not unpack"),
                         (malformed, "malformed Depends field in")):
        proc = prereq_command_line(["--deb", str(deb)], home=tmp_path)
        assert proc.returncode == 1 and f"prereq: {message} " in proc.stderr, proc.stderr
        assert "Traceback" not in proc.stderr


@pytest.mark.parametrize("field, separator", [("Pre-Depends", " | "), ("Depends", ", ")])
def test_command_line_names_a_control_file_too_large_for_the_parser(tmp_path, field, separator):
    """dpkg-deb builds and reads a control file of a megabyte and more (here
    100,000 alternatives, or or-groups); the parser of its fields does not."""
    value = separator.join(f"libname{i}" for i in range(100_000))
    deb = build_deb(tmp_path, "large", extra_control={field: value})
    proc = prereq_command_line(["--deb", str(deb)], home=tmp_path)
    assert proc.returncode == 1
    assert re.fullmatch(f"prereq: control file {tmp_path}/.quend/Orlitz/tmp/+DEBIAN/control cannot be read: .+\n",
                        proc.stderr), proc.stderr


def test_command_line_refuses_a_save_path_of_the_root_with_a_message():
    proc = run_in_namespace(f"""
        import os, subprocess
        open('/tmp/keep', 'w').close()
        proc = subprocess.run([{PYTHON!r}, {str(ROOT / "driver" / "prereq.py")!r}, "--deb", "bash", "--save-path", "/"],
                              capture_output=True, text=True)
        print(proc.returncode, os.path.exists('/tmp/keep'))
        print(proc.stderr)
    """, tmpfs=["/tmp"])
    status, stderr = proc.stdout.split("\n", 1)
    assert status == "1 True"
    assert "prereq: refusing to remove the work folder //tmp/: it resolves to /tmp" in stderr
    assert "Traceback" not in stderr


@pytest.fixture
def two_packages(tmp_path, path_stubs):
    """Two packages, each a program needing a library of its own that this
    system lacks, and apt-file naming their providers. A run whose
    environment names a file in HOLD_UNTIL has its apt-file search, which
    comes after the unpack, wait until that file exists (having made
    HOLD_UNTIL.asked)."""
    debs, index = {}, {}
    for name in ("alpha", "beta"):
        lib = compile_c(f"int {name}_fn(void) {{ return 0; }}", tmp_path / "build" / f"lib{name}.so", shared=True,
                        soname=f"lib{name}.so.1")
        program = compile_c(f"int {name}_fn(void);\nint main(void) {{ return {name}_fn(); }}",
                            tmp_path / "build" / name, libs=[str(lib)])
        debs[name] = build_deb(tmp_path, name, files={f"/usr/bin/{name}": program, f"/usr/share/{name}/data": name})
        index[f"lib{name}.so.1"] = [f"lib{name}1: /usr/lib/x86_64-linux-gnu/lib{name}.so.1"]
    apt_file_stub(path_stubs, tmp_path / "searches.log", index)
    (path_stubs.folder / "apt-file").rename(path_stubs.folder / "apt-file-index")
    path_stubs.add("apt-file", f"""\
        if [ -n "$HOLD_UNTIL" ]; then
          touch "$HOLD_UNTIL.asked"
          while [ ! -e "$HOLD_UNTIL" ]; do sleep 0.05; done
        fi
        exec {path_stubs.folder}/apt-file-index "$@"
    """)
    return debs


def started_and_held(deb, save, stubs, home, gate):
    """A run of `deb` that has unpacked it and waits at its apt-file search
    until `gate` exists."""
    run = start_prereq_command_line(["--deb", str(deb), "--save-path", str(save)], stubs, home,
                                    {"HOLD_UNTIL": str(gate)})
    asked = Path(f"{gate}.asked")
    for _ in range(6000):
        if asked.exists() or run.poll() is not None:
            break
        time.sleep(0.05)
    assert asked.exists(), run.communicate()
    return run


def finished(run):
    try:
        out, err = run.communicate(timeout=300)
    finally:
        run.kill()
    return run.returncode, out, err


def test_runs_with_one_save_path_take_turns(two_packages, path_stubs, tmp_path):
    """A second run with the same save path waits for the first, which has
    unpacked its package there, saying for which run; each then gives the
    answer it gives alone."""
    save, gate = tmp_path / "save", tmp_path / "go"
    (save / "tmp").mkdir(parents=True)
    alone = {name: prereq_command_line(["--deb", str(deb), "--save-path", str(save)], path_stubs.folder, tmp_path)
             for name, deb in two_packages.items()}
    assert [(proc.returncode, proc.stderr) for proc in alone.values()] == [(0, f"已删除工作目录 {save}/tmp/\n")] * 2
    assert "libalpha1: ['libalpha.so.1']" in alone["alpha"].stdout.splitlines()
    first = started_and_held(two_packages["alpha"], save, path_stubs.folder, tmp_path, gate)
    second = start_prereq_command_line(["--deb", str(two_packages["beta"]), "--save-path", str(save)],
                                       path_stubs.folder, tmp_path)
    try:
        said = second.stderr.readline()
    finally:
        gate.touch()
    assert said == f"prereq: waiting for the check (PID {first.pid}) that holds {save}\n"
    assert finished(first) == (0, alone["alpha"].stdout, alone["alpha"].stderr)
    assert finished(second) == (0, alone["beta"].stdout, alone["beta"].stderr)


def test_runs_with_two_save_paths_do_not_wait(two_packages, path_stubs, tmp_path):
    gate = tmp_path / "go"
    first = started_and_held(two_packages["alpha"], tmp_path / "one", path_stubs.folder, tmp_path, gate)
    try:
        other = prereq_command_line(["--deb", str(two_packages["beta"]), "--save-path", str(tmp_path / "two")],
                                    path_stubs.folder, tmp_path)
        assert first.poll() is None
    finally:
        gate.touch()
    assert (other.returncode, other.stderr) == (0, "")
    assert "libbeta1: ['libbeta.so.1']" in other.stdout.splitlines()
    assert finished(first)[0] == 0


def test_a_save_path_that_cannot_be_written_ends_the_run_as_before(two_packages):
    """Nothing can be unpacked there, so nothing is held: the collection's
    own message ends the run. A link standing at the lock file's path is
    never followed."""
    with nobody_folder() as home:
        shutil.copy(two_packages["alpha"], home / "alpha.deb")
        (home / "root-owned").mkdir()
        (home / "file").write_text("")
        for save, reason in (("root-owned", "[Errno 13] Permission denied: '{home}/root-owned/tmp/'"),
                             ("root-owned/sub", "[Errno 13] Permission denied: '{home}/root-owned/sub'"),
                             ("file/x", "[Errno 20] Not a directory: '{home}/file/x'")):
            proc = subprocess.run([*AS_NOBODY, PYTHON, str(ROOT / "driver" / "prereq.py"), "--deb",
                                   str(home / "alpha.deb"), "--save-path", str(home / save)],
                                  env=python_env({"HOME": str(home)}), capture_output=True, text=True, timeout=300)
            assert (proc.returncode, proc.stderr) == (1, f"prereq: {reason.format(home=home)}\n")
    save = two_packages["alpha"].parent / "save"
    save.mkdir()
    (save / "check.lock").symlink_to(save.parent / "elsewhere")
    proc = prereq_command_line(["--deb", str(two_packages["alpha"]), "--save-path", str(save)])
    assert (proc.returncode, proc.stderr) == (
        1, f"prereq: cannot lock {save}/check.lock: a symbolic link stands there\n")
    assert sorted(os.listdir(save)) == ["check.lock"] and not (save.parent / "elsewhere").exists()


def test_a_save_path_spelled_through_a_missing_folder_is_made_and_used(two_packages, path_stubs, tmp_path):
    """The spelling "new/../save" names save beside a folder new that does
    not exist yet: the run makes both and answers as with the plain name."""
    deb = str(two_packages["alpha"])
    plain = prereq_command_line(["--deb", deb, "--save-path", str(tmp_path / "plain")], path_stubs.folder, tmp_path)
    spelled = prereq_command_line(["--deb", deb, "--save-path", f"{tmp_path}/new/../save"], path_stubs.folder,
                                  tmp_path)
    assert (spelled.returncode, spelled.stderr) == (0, "")
    assert spelled.stdout.replace("/new/../save/", "/save/").replace("/save/", "/plain/") == plain.stdout


def test_an_empty_save_path_ends_the_run_leaving_nothing_behind(two_packages, path_stubs, tmp_path):
    """An empty save path names no folder: the run ends with the message it
    always gave, and writes nothing in the working folder."""
    here = tmp_path / "here"
    here.mkdir()
    proc = subprocess.run([PYTHON, str(ROOT / "driver" / "prereq.py"), "--deb", str(two_packages["alpha"]),
                           "--save-path", ""], env=prereq_env(path_stubs.folder, tmp_path), cwd=here,
                          capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stderr) == (1, "prereq: [Errno 2] No such file or directory: ''\n")
    assert os.listdir(here) == []


def test_second_run_without_privileges_removes_read_only_folders(tmp_path):
    deb = build_deb(tmp_path, "read-only", files={"/usr/share/ro/a": "x", "/usr/share/ro/sub/b": "y"},
                    before_pack=lambda root: [(root / f).chmod(0o555) for f in ("usr/share/ro/sub", "usr/share/ro")])
    with nobody_folder() as home:
        shutil.copy(deb, home)
        for run in range(2):
            proc = subprocess.run([*AS_NOBODY, PYTHON, str(ROOT / "driver" / "prereq.py"), "--deb",
                                   str(home / deb.name), "--save-path", str(home / "save")],
                                  env=python_env({"HOME": str(home)}), capture_output=True, text=True, timeout=300)
            assert proc.returncode == 0, (run, proc.stderr)
        assert (home / "save" / "tmp" / "usr" / "share" / "ro" / "sub" / "b").read_text() == "y"

# ---- the path standard ---------------------------------------------------------------------------


@pytest.mark.parametrize("path,suggestion", [
    ("/usr/share/morvik-greeter/bg.png", "/opt/system/resource/morvik/morvik-greeter/bg.png"),
    ("/home/u/usr/share/morvik-x/a", "/opt/system/resource/morvik/morvik-x/a"),
    ("/usr/share/doc/usr/share/morvik-x", "/opt/system/resource/morvik/doc"),
    ("/usr/lib/x/usr/share/morvik-y", "/opt/system/resource/morvik/morvik-y"),
    ("/usr/share/zelta-panel/panel.conf", "/opt/system/resource/zelta/zelta-panel/panel.conf"),
    ("/usr/lib/libfoo.so.1", "/opt/system/lib/libfoo.so.1"),
    ("/usr/lib/", "/opt/system/lib/"),
    ("/usr/lib/python3/dist-packages/x.py", "/opt/system/lib/python3/dist-packages/x.py"),
    ("/usr/lib/x86_64-linux-gnu/libfoo.so.1", "/opt/system/lib/shared-libs/x86_64-linux-gnu/libfoo.so.1"),
    ("/usr/lib/x86_64-linux-gnu/sane/libsane-x.so.1", "/opt/system/lib/sane/libsane-x.so.1"),
    ("/usr/lib/x86_64-linux-gnu/zelta-control-center/p.so", "/opt/system/lib/zelta-control-center/p.so"),
    ("/usr/lib/systemd/system/a.service", "/opt/system/lib/systemd/system/a.service"),
    ("/usr/lib/firmware-extra/a.bin", "/opt/system/lib/firmware/-extra/a.bin"),
    ("/usr/lib/modules-load.d/a.conf", "/opt/system/lib/shared-libs/modules-load.d/a.conf"),
    ("/usr/lib/cups/filter/x", "/opt/system/lib/shared-libs/cups/filter/x"),
    ("/usr/bin/foo", "/opt/system/bin/foo"),
    ("/var/log/foo.log", "/opt/system/log/foo.log"),
    ("/tmp/x", "/opt/system/tmp/x"),
    ("/usr/share/fonts/", "/opt/system/resource/fonts/"),
    ("/usr/share/applications/a.desktop", "/opt/system/resource/applications/a.desktop"),
    ("/etc/xdg/autostart/a.desktop", "/opt/system/conf/xdg/autostart/a.desktop"),
    ("/opt/share/ppd/x.ppd", "/opt/system/resource/ppd/x.ppd"),
    ("/opt/foo/bin/x", ""),
    ("/etc/foo.conf", ""),
    ("/lib/systemd/system/a.service", ""),
    ("/usr/share/foo/a", ""),
    ("relative/usr/lib/x", ""),
])
def test_path_rules(path, suggestion):
    assert pi.PathStandardChecker().check_single_file(path) == (bool(suggestion), path, suggestion)


@pytest.mark.parametrize("path,category", [
    ("/etc/xdg/autostart/a.desktop", "config"),
    ("/usr/lib/systemd/system/a.service", "libraries"),
    ("/usr/lib/firmware/a.bin", "libraries"),
    ("/usr/share/icons/hicolor/a.png", "icons"),
    ("/usr/share/dbus-1/services/a.service", "dbus"),
    ("/usr/share/cups/model/x", "cups"),
    ("/usr/bin/foo", "binaries"),
    ("/usr/share/morvik-x/a", "other"),
    ("/usr/share/foo/a", "other"),
])
def test_path_categories(path, category):
    assert pi.PathStandardChecker()._classify_path(path) == category


def test_each_checker_has_its_own_tables():
    first, second = pi.PathStandardChecker(), pi.PathStandardChecker()
    assert first.path_mapping == pi.path_mapping and first.path_mapping is not pi.path_mapping
    assert list(first.path_categories) == list(pi.path_categories)
    first.path_mapping.clear()
    assert first.check_single_file("/usr/lib/libx.so") == (True, "/usr/lib/libx.so", "/opt/system/lib/libx.so")
    assert first.check_single_file("/usr/bin/foo") == (False, "/usr/bin/foo", "")
    assert second.check_single_file("/usr/bin/foo")[0] and len(pi.path_mapping) == 89
    for method in (first.check_single_file, first._classify_path):
        with pytest.raises(TypeError):
            method(b"/usr/bin/foo")
    with pytest.raises(TypeError):
        first.check_package_files(b"name", [])


def test_package_check_report_and_fix_commands(tmp_path):
    checker = pi.PathStandardChecker()
    files = ["/usr/bin/foo", "/opt/app/x", "/usr/share/fonts/my font's.ttf", "/usr/bin/foo", "/usr/lib/"]
    result = checker.check_package_files("app", files)
    violation = {"file_path": "/usr/bin/foo", "suggested_path": "/opt/system/bin/foo", "category": "binaries",
                 "message": "文件 '/usr/bin/foo' 应该放在 '/opt/system/bin/foo'"}
    assert list(result) == ["package_name", "total_files", "violation_count", "compliant_count", "violations",
                            "compliant_files"]
    assert result["violations"][0] == violation and list(violation) == list(result["violations"][0])
    assert (result["total_files"], result["violation_count"], result["compliant_count"]) == (5, 4, 1)
    assert result["compliant_files"] == ["/opt/app/x"]
    report = tmp_path / "report.txt"
    report.write_text("old content that is longer than the report " * 20)
    text = checker.generate_report(result, str(report))
    assert text == "\n".join([
        "", "软件包: app", "总文件数: 5", "合规文件: 1", "违规文件: 4", "", "违规文件列表:",
        "  ✗ 文件 '/usr/bin/foo' 应该放在 '/opt/system/bin/foo'",
        "  ✗ 文件 '/usr/share/fonts/my font's.ttf' 应该放在 '/opt/system/resource/fonts/my font's.ttf'",
        "  ✗ 文件 '/usr/bin/foo' 应该放在 '/opt/system/bin/foo'",
        "  ✗ 文件 '/usr/lib/' 应该放在 '/opt/system/lib/'"])
    assert report.read_text(encoding="utf-8") == text
    commands = checker.get_suggested_fix_commands(result)
    assert commands == [
        "# 移动 foo", "mkdir -p /opt/system/bin", "mv /usr/bin/foo /opt/system/bin/foo", "",
        "# 移动 my font's.ttf", "mkdir -p /opt/system/resource/fonts",
        "mv '/usr/share/fonts/my font'\"'\"'s.ttf' '/opt/system/resource/fonts/my font'\"'\"'s.ttf'", "",
        "# 移动 foo", "mkdir -p /opt/system/bin", "mv /usr/bin/foo /opt/system/bin/foo", "",
        # A folder is created at its new place; its files move on their own lines.
        "# 移动 ", "mkdir -p /opt/system/lib", ""]
    # The quoted lines are what a shell gives back as the two paths.
    echo = subprocess.run(["sh", "-c", "printf '%s\\n' " + commands[6][3:]], capture_output=True, text=True)
    assert echo.stdout.splitlines() == [files[2], "/opt/system/resource/fonts/my font's.ttf"]
    empty = checker.check_package_files("none", [])
    assert checker.generate_report(empty) == "\n软件包: none\n总文件数: 0\n合规文件: 0\n违规文件: 0\n\n✓ 所有文件路径符合规范"
    assert checker.get_suggested_fix_commands(empty) == []
    with pytest.raises(TypeError):
        checker.check_package_files("once", iter(["/usr/bin/x"]))


def test_pasted_fix_commands_run_only_the_fixes(tmp_path):
    names = ["/usr/bin/x\ntouch INJECTED1", "/usr/bin/y\rtouch INJECTED2", "/usr/bin/$(touch INJECTED3)",
             "/usr/bin/`touch INJECTED4`; touch INJECTED5", "/usr/bin/caf\udce9",
             "/usr/bin/\x1b[2K\rtouch INJECTED6 #", "-x/usr/share/morvik-y"]
    checker = pi.PathStandardChecker()
    result = checker.check_package_files("odd", names)
    block = "\n" + "\n".join(checker.get_suggested_fix_commands(result))
    # On screen the block is what runs: one line per command, nothing a terminal acts on.
    assert all(line.isprintable() for line in block.split("\n"))
    assert [line for line in block.split("\n") if line.startswith("#")] == [
        "# 移动 x\\ntouch INJECTED1", "# 移动 y\\rtouch INJECTED2", "# 移动 $(touch INJECTED3)",
        "# 移动 `touch INJECTED4`; touch INJECTED5", "# 移动 caf\\xe9", "# 移动 \\x1b[2K\\rtouch INJECTED6 #",
        "# 移动 morvik-y"]
    # Pasted into a shell whose every command is a stand-in that records its arguments.
    stubs, calls = tmp_path / "stubs", tmp_path / "calls"
    stubs.mkdir()
    for tool in ("mkdir", "mv", "touch"):
        (stubs / tool).write_text(f"#!{PYTHON}\nimport json, os, sys\n"
                                  f"open({str(calls)!r}, 'a').write(json.dumps([os.path.basename(sys.argv[0]), "
                                  "*sys.argv[1:]]) + '\\n')\n")
        (stubs / tool).chmod(0o755)
    subprocess.run(["/bin/bash"], input=os.fsencode(block), cwd=tmp_path, env={"PATH": str(stubs)}, check=True)
    expected = []
    for name, violation in zip(names, result["violations"]):
        suggested = violation["suggested_path"]
        expected += [["mkdir", "-p", os.path.dirname(suggested)],
                     ["mv", *(["--"] if name.startswith("-") else []), name, suggested]]
    assert [json.loads(line) for line in calls.read_text().splitlines()] == expected
    assert not list(tmp_path.glob("INJECTED*"))


def test_batch_check_and_report(tmp_path):
    checker = pi.PathStandardChecker()
    empty = checker.batch_check_packages({})
    assert empty == {"summary": {"total_packages": 0, "total_files": 0, "total_violations": 0,
                                 "packages_with_violations": 0, "violations_by_category": {}}, "packages": {}}
    rule = "=" * 60
    assert checker.generate_report(empty).split("\n") == [
        rule, "文件路径规范检查报告", rule, "总软件包数: 0", "有违规的软件包: 0", "总文件数: 0", "总违规数: 0", "",
        "违规按类别统计:", "", rule, "详细违规信息:", rule]
    packages = {"zed": ["/usr/share/foo/x", "/usr/lib/libz.so"], "clean": ["/opt/app/x"],
                "abc": ["/usr/bin/a", "/usr/share/fonts/f.ttf", "/usr/share/morvik-x/a", "/usr/bin/b"]}
    batch = checker.batch_check_packages(packages)
    assert batch["summary"] == {"total_packages": 3, "total_files": 7, "total_violations": 5,
                                "packages_with_violations": 2,
                                "violations_by_category": {"libraries": 1, "binaries": 2, "fonts": 1, "other": 1}}
    assert list(batch["summary"]["violations_by_category"]) == ["libraries", "binaries", "fonts", "other"]
    assert list(batch["packages"]) == ["zed", "clean", "abc"]
    assert batch["packages"]["abc"] == checker.check_package_files("abc", packages["abc"])
    text = checker.generate_report(batch, str(tmp_path / "batch.txt"))
    assert text.split("\n")[7:] == [
        "", "违规按类别统计:", "  binaries: 2", "  fonts: 1", "  libraries: 1", "  other: 1", "", rule, "详细违规信息:",
        rule, "", "软件包: zed", "违规文件数: 1/2", "  ✗ 文件 '/usr/lib/libz.so' 应该放在 '/opt/system/lib/libz.so'",
        "", "软件包: abc", "违规文件数: 4/4",
        "  ✗ 文件 '/usr/bin/a' 应该放在 '/opt/system/bin/a'",
        "  ✗ 文件 '/usr/share/fonts/f.ttf' 应该放在 '/opt/system/resource/fonts/f.ttf'",
        "  ✗ 文件 '/usr/share/morvik-x/a' 应该放在 '/opt/system/resource/morvik/morvik-x/a'",
        "  ✗ 文件 '/usr/bin/b' 应该放在 '/opt/system/bin/b'"]
    assert (tmp_path / "batch.txt").read_text() == text
    # A package result from the batch gives the package form and the same commands.
    assert checker.generate_report(batch["packages"]["abc"]).startswith("\n软件包: abc\n总文件数: 4")
    assert checker.get_suggested_fix_commands(batch["packages"]["abc"]) == checker.get_suggested_fix_commands(
        checker.check_package_files("abc", packages["abc"]))
    with pytest.raises(KeyError):
        checker.get_suggested_fix_commands(batch)


def test_command_line_path_standard(app_deb, apt_file, tmp_path):
    proc = prereq_command_line(["--deb", str(app_deb), "--path-standard"], apt_file.parent / "stubs", home=tmp_path)
    assert proc.returncode == 0, proc.stderr
    report = proc.stdout.split(" 包内文件的缺失依赖对应包 \n", 1)[1].split("\n")
    assert report[2:7] == ["", "软件包: app_1.0_amd64.deb", "总文件数: 16", "合规文件: 9", "违规文件: 7"]
    assert "mv /usr/bin/app /opt/system/bin/app" in report
    assert "mv /usr/bin/ /opt/system/bin/" not in report and "mkdir -p /opt/system/bin" in report


def program_needing_a_newer_version(tmp_path):
    """A program linked against libquendver.so.1 with version QV_2, beside
    it the library as this system has it, with QV_1 only."""
    folder = tmp_path / "app"
    lib = folder / "libquendver.so.1"
    compile_c("int ver_new(void) { return 2; }", lib, shared=True, soname="libquendver.so.1",
              version_script="QV_2 { global: ver_new; };")
    program = compile_c("int ver_new(void);\nint main(void) { return ver_new(); }", folder / "prog", libs=[str(lib)],
                        rpath="$ORIGIN")
    compile_c("int ver_old(void) { return 1; }", lib, shared=True, soname="libquendver.so.1",
              version_script="QV_1 { global: ver_old; };")
    return program, lib


def test_a_missing_symbol_version_is_no_missing_library(tmp_path, monkeypatch, capsys):
    """A program built against a newer libquendver.so.1 than this system
    has: ldd says which version the library lacks, and that is what the
    check says; the library is there, so nothing is to be installed."""
    program, lib = program_needing_a_newer_version(tmp_path)
    monkeypatch.setattr(pi, "get_objdump_res", lambda f: ["libquendver.so.1", "libc.so.6"])
    found, not_found = pi.get_elf_depends(str(program), ["prog"])
    assert not_found == []
    assert str(lib) in found
    assert capsys.readouterr().out.splitlines() == [
        f"{program} 需要的符号版本 QV_2 在本系统的 {lib} 中不存在"]


def test_collectors_take_a_library_lacking_a_version_as_linked(tmp_path):
    """The collectors' reading of ldd keeps such a library as the one the
    file links against, not as a missing one."""
    from Sulvane import groundwork

    program, lib = program_needing_a_newer_version(tmp_path)
    linked = groundwork.BaseCollect(None, None).get_elf_depends(str(program), ["prog"])
    assert str(lib) in linked and not any("not found" in entry for entry in linked)
