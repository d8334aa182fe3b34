"""The loader's one search (common/loader_search), walked by the trace worked
out from the files and by the dependency checker's reach of a package, held
against the real loader.

Each rule of the search gives the same file through the trace, the reach
and ldd. A package is then installed the way dpkg would lay it out (its
files over /usr and /etc in a private mount namespace, ldconfig run as its
trigger runs it), where the loader says what it maps, and the dependency
checker must say the same of the .deb file: a library the loader takes
from this system is that package's, whatever the package ships, and a
link to a file the loader refuses is a missing library.
"""
import glob
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from helpers import (RecordingLog, apt_file_stub, build_deb, compile_c, needs_32_bit_programs, prereq_command_line,
                     run_json, why_no_32_bit_program_runs)
from Orlitz import prereq_inspect as pi

LIBZ = "/lib/x86_64-linux-gnu/libz.so.1"
ADDRESS = re.compile(r"\(0x[0-9a-f]+\)")


def library(folder, soname, symbol="q", extra=()):
    return compile_c(f"int {symbol}(void) {{ return 1; }}", Path(folder) / soname, shared=True, soname=soname,
                     extra=list(extra))


def program(path, libraries, calls="q", **kwargs):
    return compile_c(f"int {calls}(void);\nint main(void) {{ return {calls}(); }}", path,
                     libs=[str(lib) for lib in libraries], **kwargs)


# ---- one search, two walkers ------------------------------------------------------------

RPATH = ["-Wl,--disable-new-dtags"]


@pytest.fixture(scope="module")
def searches(tmp_path_factory):
    """Programs that find a library by each rule of the search, and the
    loader's cache (as ldconfig writes it) that names a folder no program
    names. Each shape: the program, the files of its package (those the
    reach walks), the library asked for, and where the loader finds it."""
    root = tmp_path_factory.mktemp("search")
    lib = root / "lib"
    libq = library(lib, "libq.so.1")
    liba = compile_c("int q(void);\nint a(void) { return q(); }", lib / "liba.so.1", shared=True,
                     soname="liba.so.1", libs=[str(libq)])
    link = [f"-Wl,-rpath-link,{lib}"]
    shapes = {}

    def shape(name, prog, wanted, where, files=()):
        shapes[name] = {"program": str(prog), "files": [str(prog), *map(str, files)], "name": wanted,
                        "where": [str(path) for path in where]}

    shape("RPATH of the program", program(root / "bin/rpath", [libq], rpath="$ORIGIN/../lib", extra=RPATH),
          "libq.so.1", [libq])
    # liba names no folder: the loader takes the program's RPATH for it.
    shape("RPATH down the chain", program(root / "bin/chain", [liba], "a", rpath="$ORIGIN/../lib", extra=RPATH + link),
          "libq.so.1", [libq], [liba])
    shape("RUNPATH not down the chain", program(root / "bin/runpath", [liba], "a", rpath="$ORIGIN/../lib", extra=link),
          "libq.so.1", [], [liba])
    own_z = library(root / "zlib", "libz.so.1", "zlibVersion")
    shape("RUNPATH before the cache", program(root / "bin/own-z", [own_z], "zlibVersion", rpath="$ORIGIN/../zlib"),
          "libz.so.1", [own_z])
    level = root / "hw"
    plain = library(level, "libq.so.1")
    tuned = library(level / "glibc-hwcaps/x86-64-v2", "libq.so.1")
    # Which of the two, the processor decides.
    shape("CPU-level subfolder", program(root / "bin/level", [tuned], rpath="$ORIGIN/../hw"), "libq.so.1",
          [tuned, plain])
    try:
        library(root / "lib32", "libq.so.1", extra=["-m32", "-nostdlib"])
        shape("other class passed over",
              program(root / "bin/classes", [libq], rpath="$ORIGIN/../lib32:$ORIGIN/../lib"), "libq.so.1", [libq])
    except subprocess.CalledProcessError:
        pass
    local = library(root / "local", "libaccfoo.so.1", "accfoo")
    shape("cache", program(root / "bin/cached", [local], "accfoo"), "libaccfoo.so.1", [local])
    system = root / "system-folder"
    sysq = library(system, "libquendsysq.so.1")
    shape("system folder", program(root / "bin/system", [sysq]), "libquendsysq.so.1",
          ["/lib/x86_64-linux-gnu/libquendsysq.so.1"])
    nodeflib = compile_c("const char *zlibVersion(void); int accfoo(void);\n"
                         "int main(void) { return zlibVersion()[0] + accfoo(); }", root / "bin/nodeflib",
                         libs=[LIBZ, str(local)], extra=["-Wl,-z,nodefaultlib"])
    # The cache's entry in a system folder is not taken, one elsewhere is.
    shape("DF_1_NODEFLIB, system library", nodeflib, "libz.so.1", [])
    shape("DF_1_NODEFLIB, cache entry elsewhere", nodeflib, "libaccfoo.so.1", [local])
    conf = root / "ld.so.conf"
    conf.write_text(f"{local.parent}\n")
    cache = root / "ld.so.cache"
    subprocess.run(["ldconfig", "-X", "-C", str(cache), "-f", str(conf)], check=True, capture_output=True)
    answers = run_json(f"""
        import json, subprocess
        import quend_ldd_probe, quend_reach_probe
        answers = {{}}
        for name, shape in {shapes!r}.items():
            program = shape["program"]
            ldd = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
            trace = quend_ldd_probe.native_trace(program)
            reach = quend_reach_probe.place("", shape["files"], shape["files"], program, shape["name"])
            answers[name] = [ldd, trace and trace.decode(), list(reach)]
        print(json.dumps(answers))
    """, binds={"/etc/ld.so.cache": cache}, overlays={"/usr/lib/x86_64-linux-gnu": system}, timeout=120)
    return shapes, answers


def found_in(trace, name):
    """Where a trace finds `name`: the normalised path, or None for "not found"."""
    for line in trace.splitlines():
        words = line.split()
        if words and words[0] == name:
            return None if words[2] == "not" else os.path.normpath(words[2])
    raise AssertionError(f"{name} not in {trace}")


@pytest.mark.parametrize("shape", ["RPATH of the program", "RPATH down the chain", "RUNPATH not down the chain",
                                   "RUNPATH before the cache", "CPU-level subfolder", "other class passed over",
                                   "cache", "system folder", "DF_1_NODEFLIB, system library",
                                   "DF_1_NODEFLIB, cache entry elsewhere"])
def test_the_trace_and_the_reach_find_the_same_file(searches, shape):
    shapes, answers = searches
    if shape not in shapes:
        pytest.skip("gcc cannot build 32-bit files here")
    ldd, trace, (kind, path) = answers[shape]
    assert trace is not None and ADDRESS.sub("(ADDR)", trace) == ADDRESS.sub("(ADDR)", ldd), shape
    wanted, where = shapes[shape]["name"], shapes[shape]["where"]
    loader_found = found_in(ldd, wanted)
    if where:
        # The package holds the program and the files it names: the library
        # found is this system's.
        assert loader_found in where and (kind, path) == ("system", loader_found)
    else:
        assert loader_found is None and (kind, path) == ("missing", "")


# ---- the package installed: what the loader maps, what the checker says -----------------


def installed(deb, folder, commands):
    """The output of the shell `commands` (their standard error merged in)
    with the package's files laid over the system as dpkg lays them out on a
    merged /usr, and ldconfig run as its trigger runs it."""
    tree = Path(folder) / "tree"
    tree.mkdir(parents=True)
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
    for top in ("lib", "bin", "sbin"):
        if (tree / top).exists():
            shutil.copytree(tree / top, tree / "usr" / top, symlinks=True, dirs_exist_ok=True)
            shutil.rmtree(tree / top)
    for top in ("usr", "etc"):
        (tree / top).mkdir(exist_ok=True)
    return run_json(f"""
        import json, subprocess
        subprocess.run(["ldconfig"], capture_output=True)
        done = subprocess.run(["sh", "-c", {commands!r}], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(json.dumps(done.stdout))
    """, overlays={"/usr": tree / "usr", "/etc": tree / "etc"}, timeout=120)


def check(deb, save):
    """The dependency checker's findings for the .deb: its owners and providers."""
    _, owners, providers = pi.main_for_collect((1, str(deb)), str(save), RecordingLog(), False)
    return owners, providers


@pytest.mark.parametrize("where", ["/usr/lib/libz.so.1", "/lib/libz.so.1"])
def test_this_systems_library_found_before_the_packages_copy_is_a_dependency(tmp_path, where):
    """zlib1g's libz, which the cache names and the first system folder
    holds, is what the loader maps, though the package ships its own."""
    own = library(tmp_path / "own", "libz.so.1", "zlibVersion")
    prog = compile_c("const char *zlibVersion(void);\nint main(void) { return zlibVersion()[0]; }",
                     tmp_path / "zprog", libs=[LIBZ])
    deb = build_deb(tmp_path, "quend-ownz", files={"/usr/bin/quend-zprog": prog, where: own}, depends="libc6")
    with_cache = installed(deb, tmp_path / "cached", "ldd /usr/bin/quend-zprog")
    without = installed(deb, tmp_path / "uncached", "rm /etc/ld.so.cache; ldd /usr/bin/quend-zprog")
    for answer in (with_cache, without):
        assert f"libz.so.1 => {LIBZ} (" in answer
    assert check(deb, tmp_path / "save") == ({"zlib1g": [LIBZ]}, {})


def installed_libjli():
    """An installed Java runtime's lib/libjli.so, with its package; skips
    where none is installed."""
    for path in sorted(glob.glob("/usr/lib/jvm/*/lib/libjli.so")):
        path = os.path.realpath(path)
        owner = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True).stdout.split(":")[0]
        if owner:
            return path, owner
    pytest.skip("no Java runtime with lib/libjli.so is installed")


@pytest.mark.parametrize("dtags", ["--disable-new-dtags", "--enable-new-dtags"], ids=["RPATH", "RUNPATH"])
def test_origin_leading_out_of_the_package_finds_the_installed_library(path_stubs, tmp_path, dtags):
    """A program installed in a Java runtime's bin/ with $ORIGIN/../lib
    finds the runtime's libjli.so: its package is an undeclared
    dependency, and nothing is missing, so a run without apt-file data
    succeeds."""
    libjli, owner = installed_libjli()
    runtime = os.path.dirname(os.path.dirname(libjli))
    prog = compile_c("int JLI_Launch();\nint main(int argc, char **argv) { if (argc > 99) JLI_Launch(); return 0; }",
                     tmp_path / "jtool", libs=[libjli], extra=["-Wl,-rpath,$ORIGIN/../lib", f"-Wl,{dtags}"])
    deb = build_deb(tmp_path, "quend-jtool", files={f"{runtime}/bin/quend-jtool": prog}, depends="libc6")
    assert f"libjli.so => {runtime}/bin/../lib/libjli.so (" in installed(deb, tmp_path, f"ldd {runtime}/bin/quend-jtool")
    apt_file_stub(path_stubs, tmp_path / "searches.log", {}, 3, "E: The cache is empty.")
    proc = prereq_command_line(["--deb", str(deb)], path_stubs.folder, home=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-3:] == [f"{owner}: ['{libjli}']", " 包内文件的缺失依赖对应包 ", "无缺失或已写入control依赖"]


@pytest.mark.parametrize("target, said", [
    ("/etc/passwd", "invalid ELF header"),
    ("/proc/self/exe", "cannot dynamically load position-independent executable"),
    ("/usr/lib/x86_64-linux-gnu/libc.so", "invalid ELF header"),
])
def test_a_link_to_a_file_the_loader_refuses_is_a_missing_library(path_stubs, tmp_path, target, said):
    """The package's libaccfoo.so.1 in the loader's folders is only a link:
    to a text file, to the program itself, to libc6-dev's linker script.
    The installed program does not start; the library is missing, and the
    owner of what the link leads to is no dependency."""
    if not os.path.exists(target):
        pytest.skip(f"{target} is not on this system")
    stub = library(tmp_path / "build", "libaccfoo.so.1", "accfoo")
    prog = program(tmp_path / "accprog", [stub], "accfoo")

    def link(root):
        (root / "usr/lib/x86_64-linux-gnu").mkdir(parents=True)
        os.symlink(target, root / "usr/lib/x86_64-linux-gnu/libaccfoo.so.1")

    deb = build_deb(tmp_path, "quend-acc", files={"/usr/bin/quend-accprog": prog}, depends="libc6", before_pack=link)
    ran = installed(deb, tmp_path, "/usr/bin/quend-accprog; echo status $?")
    assert "error while loading shared libraries: " in ran and said in ran and ran.endswith("status 127\n")
    apt_file_stub(path_stubs, tmp_path / "searches.log", {})
    assert check(deb, tmp_path / "save") == ({}, {None: ["libaccfoo.so.1"]})


# ---- the loader of the file's own class and machine ----------------------------------------

LOADER32, LOADER64 = "/lib/ld-linux.so.2", "/lib64/ld-linux-x86-64.so.2"


def bits32(source, output, **kwargs):
    """A 32-bit x86 file built with gcc -m32; skips where gcc cannot build
    for it."""
    try:
        return compile_c(source, output, **{**kwargs, "extra": ["-m32", *kwargs.get("extra", ())]})
    except subprocess.CalledProcessError:
        pytest.skip("gcc cannot build 32-bit files here")


def ldd_paths(path):
    """name -> the path ldd maps it from, for the file's libraries."""
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True).stdout
    return {words[0]: words[2] for words in map(str.split, out.splitlines()) if len(words) > 3 and words[1] == "=>"}


@pytest.fixture
def program32(tmp_path):
    """A 32-bit program that needs two libraries which a loader's cache
    lists for both classes or for plain ELF files (a library that links no C
    library), the 64-bit one of the same name first; the program, the
    cache, and the folders of each class."""
    lib32, lib64 = tmp_path / "lib32", tmp_path / "lib64"
    bits32("int q(void) { return 1; }", lib32 / "libquendc.so.1", shared=True, soname="libquendc.so.1")
    bits32("int b(void) { return 1; }", lib32 / "libquendbare.so.1", shared=True, soname="libquendbare.so.1",
           extra=["-nostdlib"])
    library(lib64, "libquendc.so.1")
    prog = bits32("int q(void), b(void);\nint main(void) { return q() + b(); }", tmp_path / "prog32",
                  libs=[str(lib32 / "libquendc.so.1"), str(lib32 / "libquendbare.so.1")])
    conf, cache = tmp_path / "ld.so.conf", tmp_path / "ld.so.cache"
    conf.write_text(f"{lib32}\n{lib64}\n")
    subprocess.run(["ldconfig", "-X", "-C", str(cache), "-f", str(conf)], check=True, capture_output=True)
    listed = subprocess.run(["ldconfig", "-C", str(cache), "-p"], capture_output=True, text=True).stdout
    assert f"libquendc.so.1 (libc6,x86-64) => {lib64}" in listed and f"libquendbare.so.1 (ELF) => {lib32}" in listed
    return prog, cache, lib32, lib64


def test_a_32_bit_file_searches_the_32_bit_loaders_places(program32):
    """Worked out from the files, on any machine: the 32-bit loader's search
    takes the cache's 32-bit and plain ELF entries, passing over the 64-bit
    library of the same name listed first, which the 64-bit loader's search
    takes."""
    from quend_ldd_probe import searched
    prog, cache, lib32, lib64 = program32
    for name in ("libquendc.so.1", "libquendbare.so.1"):
        assert searched(LOADER32, str(cache), str(prog), name) == str(lib32 / name)
    assert searched(LOADER64, str(cache), str(prog), "libquendc.so.1") == str(lib64 / "libquendc.so.1")
    assert searched(LOADER64, str(cache), str(prog), "libquendbare.so.1") == ""


def test_the_reach_of_a_32_bit_file_finds_what_its_loader_maps(program32):
    """The dependency checker's reach finds what the 32-bit loader maps:
    where a 32-bit program runs, the loader is there to say it."""
    needs_32_bit_programs()
    prog, cache, lib32, _ = program32
    found = run_json(f"""
        import json, subprocess
        import quend_reach_probe
        ldd = subprocess.run(["ldd", {str(prog)!r}], capture_output=True, text=True).stdout
        reach = {{name: list(quend_reach_probe.place("", [{str(prog)!r}], [{str(prog)!r}], {str(prog)!r}, name))
                 for name in ("libquendc.so.1", "libquendbare.so.1")}}
        print(json.dumps([ldd, reach]))
    """, binds={"/etc/ld.so.cache": cache}, timeout=120)
    ldd, reach = found
    for name in ("libquendc.so.1", "libquendbare.so.1"):
        assert found_in(ldd, name) == str(lib32 / name)
        assert reach[name] == ["system", str(lib32 / name)]


def owners_of(paths):
    """The package dpkg -S names for each path (file-system spellings tried
    as library_owner tries them)."""
    owners = {}
    for path in paths:
        for spelling in ("/usr" + path, path):
            said = subprocess.run(["dpkg", "-S", spelling], capture_output=True, text=True).stdout
            if said:
                owners.setdefault(said.split(":")[0], []).append(path)
                break
    return owners


@pytest.fixture
def both_classes(tmp_path):
    """A package that ships a 32-bit and a 64-bit library needing libraries
    of the same names (libm.so.6, libc.so.6): the two libraries, the names
    they need and the package."""
    source = "#include <math.h>\ndouble r(double x) { return floor(x); }\n"
    lib32 = bits32(source, tmp_path / "b32" / "libquendr.so.1", shared=True, soname="libquendr.so.1", libs=["m"])
    lib64 = compile_c(source, tmp_path / "b64" / "libquendr.so.1", shared=True, soname="libquendr.so.1", libs=["m"])
    needed = pi.get_objdump_res(str(lib64))
    assert "libm.so.6" in needed and pi.get_objdump_res(str(lib32)) == needed
    deb = build_deb(tmp_path, "quend-r", files={"/usr/lib32/libquendr.so.1": lib32,
                                                "/usr/lib/x86_64-linux-gnu/libquendr.so.1": lib64})
    return lib32, lib64, needed, deb


def owners_ldd_names(libraries, needed):
    """The owners of the files ldd maps for the libraries' needs."""
    expected = {}
    for lib in libraries:
        for owner, paths in owners_of([ldd_paths(lib)[name] for name in needed]).items():
            expected.setdefault(owner, []).extend(paths)
    return {owner: sorted(paths) for owner, paths in expected.items()}


def test_a_32_bit_library_beside_64_bit_ones_of_the_same_names(both_classes, tmp_path):
    """The owners named for each library are those of the files the loader
    of its class maps, as ldd says, never a library of the other class."""
    needs_32_bit_programs()
    lib32, lib64, needed, deb = both_classes
    expected = owners_ldd_names([lib32, lib64], needed)
    assert len(expected) == 2, expected  # libc6-i386 and libc6
    owners, providers = check(deb, tmp_path / "save")
    assert {owner: sorted(paths) for owner, paths in owners.items()} == expected and providers == {}


def test_where_no_32_bit_program_runs_32_bit_files_are_not_judged(both_classes, tmp_path, capsys):
    """On a kernel that runs no 32-bit code, the needs of the 32-bit library
    are not judged, and the console says so once; the 64-bit library is
    judged as ever."""
    if not why_no_32_bit_program_runs():
        pytest.skip("32-bit programs run here")
    _, lib64, needed, deb = both_classes
    owners, providers = check(deb, tmp_path / "save")
    assert {owner: sorted(paths) for owner, paths in owners.items()} == owners_ldd_names([lib64], needed)
    assert providers == {}
    said = [line for line in capsys.readouterr().out.splitlines() if "加载器" in line]
    assert said == [f"本系统没有能运行的32 位 i386文件加载器 {LOADER32}，这类文件所需的库未检查"]


def test_a_file_no_loader_here_runs_is_not_judged(tmp_path, capsys):
    """Files of a machine no loader of this system loads (an AArch64
    library, its header's machine changed) need libraries that no search
    here can judge: the console says so once, and the 64-bit library beside
    them is judged as ever."""
    native = compile_c("#include <math.h>\ndouble r(double x) { return floor(x); }\n", tmp_path / "libquendn.so.1",
                       shared=True, soname="libquendn.so.1", libs=["m"])
    foreign = bytearray(native.read_bytes())
    foreign[18:20] = (183).to_bytes(2, "little")  # e_machine: EM_AARCH64
    deb = build_deb(tmp_path, "quend-n", depends="libc6", files={
        "/usr/lib/x86_64-linux-gnu/libquendn.so.1": native, "/usr/lib/aarch64-linux-gnu/libquendn.so.1": bytes(foreign),
        "/usr/lib/aarch64-linux-gnu/libquendm.so.1": bytes(foreign)})
    assert check(deb, tmp_path / "save") == ({}, {})
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if "加载器" in line] == ["本系统没有 ELF64 机器类型 183 文件的加载器，这类文件所需的库未检查"]
    assert not any("失败" in line for line in out)
