"""ldd's answers without ldd: the native query against the ldd command.

Each answer (standard output, standard error, exit status) must be what
`ldd FILE` gives from the file's folder, byte for byte apart from load
addresses, which differ between any two runs. Fixtures are gcc-built; the
real packages are this machine's own.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from helpers import compile_c

import quend_ldd_probe as probe

ADDRESS = re.compile(rb"\(0x[0-9a-f]+\)")


def real_ldd(path):
    folder = os.path.dirname(path)
    done = subprocess.run(["ldd", path], cwd=folder or None, capture_output=True)
    return done.stdout, done.stderr, done.returncode


def without_addresses(answer):
    out, err, status = answer
    return ADDRESS.sub(b"(ADDR)", out), err, status


def assert_same_as_ldd(path):
    path = str(path)
    expected = without_addresses(real_ldd(path))
    assert without_addresses(probe.query(path, os.path.dirname(path))) == expected, path
    return expected


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    """Programs and libraries in the shapes ldd must tell apart."""
    root = tmp_path_factory.mktemp("lddq")
    files = {}
    lib = compile_c("int priv(void) { return 1; }", root / "app/lib/libpriv.so.1", shared=True,
                    soname="libpriv.so.1")
    files["shared library"] = lib
    main = "int priv(void);\nint main(void) { return priv(); }"
    files["RUNPATH $ORIGIN"] = compile_c(main, root / "app/bin/runpath", libs=[str(lib)], rpath="$ORIGIN/../lib")
    files["RPATH $ORIGIN"] = compile_c(main, root / "app/bin/rpath", libs=[str(lib)],
                                       extra=["-Wl,-rpath,$ORIGIN/../lib", "-Wl,--disable-new-dtags"])
    gone = compile_c("int gone(void) { return 1; }", root / "scratch/libgone.so", shared=True)
    files["missing library"] = compile_c("int gone(void);\nint main(void) { return gone(); }",
                                         root / "app/bin/missing", libs=[str(gone)])
    gone.unlink()
    files["static"] = compile_c("int main(void) { return 0; }", root / "app/bin/static", static=True)
    files["static-pie"] = compile_c("int main(void) { return 0; }", root / "app/bin/static-pie",
                                    extra=["-static-pie"])
    files["object file"] = root / "app/lib/object.o"
    subprocess.run(["gcc", "-c", "-x", "c", "-", "-o", str(files["object file"])], input=b"int x;", check=True)
    try:
        files["32-bit library"] = compile_c("int f(void) { return 1; }", root / "app/lib32/lib32.so", shared=True,
                                            extra=["-m32", "-nostdlib"])
        files["32-bit program"] = compile_c("int main(void) { return 0; }", root / "app/bin32/prog", extra=["-m32"])
    except subprocess.CalledProcessError:
        pass
    script = root / "app/bin/script"
    script.write_text("#!/bin/sh\necho hi\n")
    script.chmod(0o755)
    files["script"] = script
    no_exec = root / "app/bin/no-exec"
    shutil.copy(files["RUNPATH $ORIGIN"], no_exec)
    no_exec.chmod(0o644)
    files["no execute permission"] = no_exec
    odd = root / "it's my app; $(touch pwned) & more"
    shutil.copytree(root / "app", odd, symlinks=True)
    files["blanks and shell characters"] = odd / "bin/runpath"
    files["missing file"] = root / "app/bin/nothing-here"
    files["folder"] = root / "app/bin"
    files["root"] = root
    return files


SHAPES = ["shared library", "RUNPATH $ORIGIN", "RPATH $ORIGIN", "missing library", "static", "static-pie",
          "object file", "32-bit library", "32-bit program", "script", "no execute permission", "blanks and shell characters",
          "missing file", "folder"]


@pytest.mark.parametrize("shape", SHAPES)
def test_answers_agree_with_ldd(fixtures, shape):
    if shape not in fixtures:
        pytest.skip("gcc cannot build 32-bit files here")
    out, err, status = assert_same_as_ldd(fixtures[shape])
    if shape.endswith("$ORIGIN") or shape == "blanks and shell characters":
        assert b"libpriv.so.1 => " + str(fixtures[shape].parent.parent).encode() + b"/bin/../lib/libpriv.so.1" in out
    assert not (fixtures["root"] / "pwned").exists() and not Path("pwned").exists()


def test_relative_names_and_folders(fixtures, monkeypatch):
    """A bare name is looked up in the given folder, as ldd does with ./NAME;
    a folder that cannot be entered fails as starting ldd there would."""
    bin_dir = fixtures["RUNPATH $ORIGIN"].parent
    monkeypatch.chdir(bin_dir)
    expected = subprocess.run(["ldd", "runpath"], capture_output=True)
    answer = without_addresses(probe.query("runpath", str(bin_dir)))
    assert answer == without_addresses((expected.stdout, expected.stderr, expected.returncode))
    assert probe.query("nothing", str(bin_dir))[1] == b"ldd: ./nothing: No such file or directory\n"
    with pytest.raises(FileNotFoundError) as raised:
        probe.query("runpath", str(bin_dir / "gone"))
    assert raised.value.filename == str(bin_dir / "gone")


def package_elf_files(package):
    listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True).stdout.split("\n")
    files = []
    for path in listed:
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    files.append(path)
    return files


@pytest.mark.parametrize("package", ["coreutils", "bash", "dpkg", "libstdc++6"])
def test_every_elf_file_of_real_packages(package):
    files = package_elf_files(package)
    if not files:
        pytest.skip(f"{package} ships no ELF files here")
    pooled = probe.query_all(files)
    for path, answer in zip(files, pooled):
        expected = without_addresses(real_ldd(path))
        assert without_addresses(answer) == expected, path


def loader_for(path):
    with open(path, "rb") as f:
        head = f.read(5)
    return "/lib64/ld-linux-x86-64.so.2" if head[4:5] == b"\x02" else "/lib/ld-linux.so.2"


def real_verdict(path):
    """The loader's own verdict; None where this kernel cannot run it (no
    32-bit programs), which ldd then never asks."""
    try:
        done = subprocess.run([loader_for(path), "--verify", str(path)], capture_output=True)
    except OSError:
        return None
    return done.returncode, done.stdout


def patched(source, target, offset, data):
    """A copy of `source` with `data` written at `offset`."""
    content = bytearray(Path(source).read_bytes())
    content[offset:offset + len(data)] = data
    Path(target).write_bytes(bytes(content))
    return Path(target)


def program_header(path, kind):
    """The file offset of the first program header of that type (64-bit)."""
    data = Path(path).read_bytes()
    phoff, phentsize, phnum = (int.from_bytes(data[32:40], "little"), int.from_bytes(data[54:56], "little"),
                               int.from_bytes(data[56:58], "little"))
    for i in range(phnum):
        at = phoff + i * phentsize
        if int.from_bytes(data[at:at + 4], "little") == kind:
            return at
    raise LookupError(kind)


def test_the_loaders_verdict_is_known_without_a_run_only_where_the_headers_leave_no_doubt(fixtures, tmp_path):
    """Where the native reading gives a verdict, it is the loader's own: for
    the shapes ldd tells apart and the machine's own programs and libraries
    of both classes, all laid out the ordinary way, so that none needs a
    run; odd files are left to the loader."""
    runpath = fixtures["RUNPATH $ORIGIN"]
    truncated = tmp_path / "truncated"
    truncated.write_bytes(runpath.read_bytes()[:300])
    odd = {
        "executable stack": compile_c("int main(void) { return 0; }", tmp_path / "execstack",
                                      extra=["-z", "execstack"]),
        "truncated": truncated,
        "huge dynamic segment": patched(runpath, tmp_path / "huge-dynamic", program_header(runpath, 2) + 32,
                                        (2 ** 63 - 1).to_bytes(8, "little")),
        "unaligned load": patched(runpath, tmp_path / "unaligned", program_header(runpath, 1) + 48,
                                  (4097).to_bytes(8, "little")),
        "foreign OS ABI": patched(runpath, tmp_path / "osabi", 7, b"\x09"),
    }
    for name, path in odd.items():
        assert probe.loader_verdict(str(path)) is None, name
    shapes = [fixtures[name] for name in ("shared library", "RUNPATH $ORIGIN", "RPATH $ORIGIN", "missing library",
                                          "static", "static-pie", "object file", "32-bit library", "32-bit program")
              if name in fixtures]
    machine = [path for package in ("coreutils", "libc6", "libc6-i386", "libstdc++6", "python3.11-minimal",
                                    "libgtk-3-0", "openjdk-17-jre-headless")
               for path in package_elf_files(package)]
    for path in shapes + machine:
        verdict, real = probe.loader_verdict(str(path)), real_verdict(path)
        assert verdict is not None and (real is None or (verdict, b"") == real), path


@pytest.mark.parametrize("workers", [1, 3, 8])
def test_answers_run_ahead_match_the_fresh_ones(fixtures, workers):
    """Whether a worker got to a file first or the asker did, and in whatever
    order files are asked, each gets its own answer; what is no ELF file, or
    is gone, is left to a run at the time it is asked."""
    elf_files = [str(fixtures[name]) for name in
                 ("RUNPATH $ORIGIN", "static", "missing library", "shared library", "blanks and shell characters")]
    others = [str(fixtures["script"]), str(fixtures["root"] / "gone" / "t")]
    handed_in = elf_files + others + [elf_files[0]]
    asked = list(reversed(handed_in)) + ["/not/handed/in"]
    answers = probe.ahead(handed_in, workers, asked)
    fresh = {p: without_addresses(probe.query(p, os.path.dirname(p))) for p in elf_files}
    assert [without_addresses(a) if isinstance(a, tuple) else a for a in answers] == (
        [fresh[elf_files[0]], "skipped", "skipped"] + [fresh[p] for p in reversed(elf_files)] + [None])


# The loader's walk worked out from the files: each shape answered without a
# run must give the loader's own trace; the others are left to the loader.
NATIVE_WALKS = {
    "RPATH down the chain": True,
    "RUNPATH not inherited": True,
    "missing twice": True,
    "one file by two names": True,
    "CPU-level subfolder": True,
    "loader needed first": True,
    "other class passed over": True,
    "version the library lacks": False,
}


@pytest.fixture(scope="module")
def walks(tmp_path_factory):
    root = tmp_path_factory.mktemp("walks")
    lib = root / "lib"
    link = [f"-Wl,-rpath-link,{lib}"]
    rpath = ["-Wl,-rpath,$ORIGIN/../lib", "-Wl,--disable-new-dtags"]
    libb = compile_c("int b(void) { return 2; }", lib / "libb.so.1", shared=True, soname="libb.so.1")
    liba = compile_c("int b(void);\nint a(void) { return b(); }", lib / "liba.so.1", shared=True,
                     soname="liba.so.1", libs=[str(libb)])
    main = "int a(void);\nint main(void) { return a(); }"
    files = {
        "RPATH down the chain": compile_c(main, root / "bin/rpath", libs=[str(liba)], extra=link + rpath),
        "RUNPATH not inherited": compile_c(main, root / "bin/runpath", libs=[str(liba)], rpath="$ORIGIN/../lib",
                                           extra=link),
    }
    gone = compile_c("int gone(void) { return 1; }", lib / "libgone.so", shared=True, soname="libgone.so")
    also = compile_c("int gone(void);\nint also(void) { return gone(); }", lib / "libalso.so", shared=True,
                     soname="libalso.so", libs=[str(gone)])
    files["missing twice"] = compile_c("int gone(void);\nint also(void);\nint main(void) { return gone() + also(); }",
                                       root / "bin/missing", libs=[str(gone), str(also)], extra=link + rpath)
    gone.unlink()
    same = compile_c("int s(void) { return 3; }", lib / "libsame.so.1", shared=True)
    (lib / "libsame.so").symlink_to("libsame.so.1")
    compile_c("int s(void);\nint t(void) { return s(); }", lib / "libt.so", shared=True, soname="libt.so",
              extra=[f"-L{lib}", "-l:libsame.so.1"])
    files["one file by two names"] = compile_c("int s(void);\nint t(void);\nint main(void) { return s() + t(); }",
                                               root / "bin/same", extra=link + rpath + [f"-L{lib}", "-lsame", "-lt"])
    level = root / "hw/lib"
    compile_c("int a(void) { return 1; }", level / "liba.so.1", shared=True, soname="liba.so.1")
    shutil.copytree(level, level / "glibc-hwcaps/x86-64-v2")
    files["CPU-level subfolder"] = compile_c(main, root / "hw/bin/level", libs=[str(level / "liba.so.1")],
                                             rpath="$ORIGIN/../lib")
    files["loader needed first"] = compile_c("int main(void) { return 0; }", root / "bin/loader-first",
                                             extra=["-Wl,--no-as-needed"], libs=["/lib64/ld-linux-x86-64.so.2"])
    try:
        compile_c("int a(void) { return 1; }", root / "lib32/liba.so.1", shared=True, soname="liba.so.1",
                  extra=["-m32", "-nostdlib"])
        files["other class passed over"] = compile_c(
            main, root / "bin/classes", libs=[str(liba)],
            extra=link + ["-Wl,-rpath,$ORIGIN/../lib32:$ORIGIN/../lib", "-Wl,--disable-new-dtags"])
    except subprocess.CalledProcessError:
        pass
    versioned = compile_c("int v(void) { return 1; }", root / "v/libv.so.1", shared=True, soname="libv.so.1",
                          version_script="VERS_2 { global: v; local: *; };")
    files["version the library lacks"] = compile_c("int v(void);\nint main(void) { return v(); }", root / "v/prog",
                                                   libs=[str(versioned)], rpath="$ORIGIN")
    compile_c("int v(void) { return 1; }", versioned, shared=True, soname="libv.so.1",
              version_script="VERS_1 { global: v; local: *; };")
    return files


@pytest.mark.parametrize("shape", NATIVE_WALKS)
def test_the_loaders_walk_worked_out_from_the_files(walks, shape):
    if shape not in walks:
        pytest.skip("gcc cannot build 32-bit files here")
    path = str(walks[shape])
    expected = assert_same_as_ldd(path)
    native = probe.native_trace(path)
    if not NATIVE_WALKS[shape]:
        assert native is None
        return
    assert native is not None, shape
    assert without_addresses((native, b"", 0)) == expected


def test_a_steered_loader_is_left_to_itself(walks, monkeypatch):
    path = str(walks["RPATH down the chain"])
    assert probe.native_trace(path) is not None
    monkeypatch.setenv("LD_LIBRARY_PATH", str(walks["version the library lacks"].parent))
    assert probe.native_trace(path) is None
