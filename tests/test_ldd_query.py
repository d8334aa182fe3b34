"""ldd's answers without ldd: the native query against the ldd command.

Each answer (standard output, standard error, exit status) must be what
`ldd FILE` gives from the file's folder, byte for byte apart from load
addresses, which differ between any two runs. Fixtures are gcc-built; the
real packages are this machine's own.
"""
import json
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from helpers import compile_c, run_fresh, run_json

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


# ---- shapes the files alone do not settle -------------------------------------------------
#
# Each is held against ldd (and the loader itself): the native answer must be
# ldd's, and the trace worked out from the files must leave it to the loader
# (or say at once that the loader would wait for ever).

LOADER = "/lib64/ld-linux-x86-64.so.2"


def loader_trace(path):
    """The loader's own trace, its messages merged in, and its status."""
    done = subprocess.run([LOADER, str(path)], env=dict(os.environ, LD_TRACE_LOADED_OBJECTS="1"),
                          cwd=os.path.dirname(path), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return ADDRESS.sub(b"(ADDR)", done.stdout), done.returncode


def u(data, at, width):
    return int.from_bytes(data[at:at + width], "little")


def section_headers(data):
    shoff, entsize, count = u(data, 40, 8), u(data, 58, 2), u(data, 60, 2)
    return [{"at": shoff + i * entsize, "type": u(data, shoff + i * entsize + 4, 4),
             "offset": u(data, shoff + i * entsize + 24, 8), "size": u(data, shoff + i * entsize + 32, 8),
             "link": u(data, shoff + i * entsize + 40, 4)} for i in range(count)]


def section(data, kind):
    headers = section_headers(data)
    found = next(h for h in headers if h["type"] == kind)
    return found, headers[found["link"]]


def moved_section(data, kind, content):
    """Appends `content` and points the first section header of `kind` at it:
    the segments the loader reads stay as they are."""
    header, _ = section(data, kind)
    offset = (len(data) + 15) // 16 * 16
    data += bytes(offset - len(data)) + content
    data[header["at"] + 24:header["at"] + 32] = offset.to_bytes(8, "little")
    data[header["at"] + 32:header["at"] + 40] = len(content).to_bytes(8, "little")
    return data


def elf_hash(name):
    value = 0
    for byte in name.encode():
        value = (value << 4) + byte
        high = value & 0xf0000000
        if high:
            value ^= high >> 24
        value &= ~high & 0xffffffff
    return value


def dynamic_without_needed(path, name):
    """The .dynamic section header at a copy of the table without the
    DT_NEEDED entry of `name`."""
    data = bytearray(Path(path).read_bytes())
    dynamic, strings = section(data, 6)
    table = data[dynamic["offset"]:dynamic["offset"] + dynamic["size"]]
    kept = []
    for at in range(0, len(table), 16):
        tag, value = u(table, at, 8), u(table, at + 8, 8)
        text = data[strings["offset"] + value:].split(b"\0", 1)[0]
        if not (tag == 1 and text == name.encode()):
            kept.append(bytes(table[at:at + 16]))
    Path(path).write_bytes(moved_section(data, 6, b"".join(kept) + bytes(16)))


def first_version_need(data):
    need, strings = section(data, 0x6ffffffe)
    return need["offset"], strings["offset"]


def ask_for(data, aux, strings, version):
    """The version entry at `aux` asks for `version`, a name the file's
    strings hold; None keeps its name under another hash."""
    if version is None:
        data[aux:aux + 4] = (u(data, aux, 4) ^ 1).to_bytes(4, "little")
        return
    name_at = bytes(data[strings["offset"]:strings["offset"] + strings["size"]]).index(version.encode() + b"\0")
    data[aux:aux + 4] = elf_hash(version).to_bytes(4, "little")
    data[aux + 8:aux + 12] = name_at.to_bytes(4, "little")


def version_need_hidden(path, library, version):
    """The section header at an untouched copy of the version needs; the
    loader's own first need of `library` asks for `version` (a name the
    file's strings hold)."""
    data = bytearray(Path(path).read_bytes())
    need, strings = section(data, 0x6ffffffe)
    copy = bytes(data[need["offset"]:need["offset"] + need["size"]])
    at = need["offset"]
    while data[strings["offset"] + u(data, at + 4, 4):].split(b"\0", 1)[0] != library.encode():
        at += u(data, at + 12, 4)
    ask_for(data, at + u(data, at + 8, 4), strings, version)
    Path(path).write_bytes(moved_section(data, 0x6ffffffe, copy))


def version_count_of_first_need(path, count, version=None):
    """vn_cnt of the first need record says `count` while its chain of two
    versions stays: past a count of 1 the second asks for `version`."""
    data = bytearray(Path(path).read_bytes())
    need, strings = section(data, 0x6ffffffe)
    at = need["offset"]
    data[at + 2:at + 4] = count.to_bytes(2, "little")
    first = at + u(data, at + 8, 4)
    if count == 1:
        ask_for(data, first + u(data, first + 12, 4), strings, version)
    Path(path).write_bytes(bytes(data))


def version_needs_past_their_count(path):
    """DT_VERNEEDNUM and the section's count say 1 while a second need
    record follows, whose first version is asked for under another hash."""
    data = bytearray(Path(path).read_bytes())
    need, strings = section(data, 0x6ffffffe)
    data[need["at"] + 44:need["at"] + 48] = (1).to_bytes(4, "little")
    dynamic, _ = section(data, 6)
    for at in range(dynamic["offset"], dynamic["offset"] + dynamic["size"], 16):
        if u(data, at, 8) == 0x6fffffff:
            data[at + 8:at + 16] = (1).to_bytes(8, "little")
    second = need["offset"] + u(data, need["offset"] + 12, 4)
    ask_for(data, second + u(data, second + 8, 4), strings, None)
    Path(path).write_bytes(bytes(data))


def version_need_of_version(path, number):
    data = bytearray(Path(path).read_bytes())
    at, _ = first_version_need(data)
    data[at:at + 2] = number.to_bytes(2, "little")
    Path(path).write_bytes(bytes(data))


AUDIT_MODULE = r"""
    #define _GNU_SOURCE
    #include <link.h>
    #include <string.h>
    unsigned int la_version(unsigned int version) { return LAV_CURRENT; }
    char *la_objsearch(const char *name, uintptr_t *cookie, unsigned int flag) {
        return strcmp(name, "libpriv.so.1") == 0 ? (char *) "OTHER/libpriv.so.1" : (char *) name;
    }
"""


@pytest.fixture(scope="module")
def doubtful(tmp_path_factory):
    """Programs the files alone tell wrongly of, each named by its shape."""
    root = tmp_path_factory.mktemp("doubt")
    lib, bin_ = root / "lib", root / "bin"
    origin = {"rpath": "$ORIGIN/../lib"}
    priv = compile_c("int priv(void) { return 1; }", lib / "libpriv.so.1", shared=True, soname="libpriv.so.1")
    other = compile_c("int priv(void) { return 2; }", root / "other/libpriv.so.1", shared=True,
                      soname="libpriv.so.1")
    uses_priv = "int priv(void);\nint main(void) { return priv(); }"
    files = {}

    def filter_library(option, name):
        made = compile_c("int priv(void) { return 1; }", lib / f"lib{name}.so.1", shared=True,
                         soname=f"lib{name}.so.1", extra=[f"-Wl,{option}=lib{name}ee.so.1"])
        return compile_c(uses_priv, bin_ / name, libs=[str(made)], **origin)

    files["filter whose filtee is gone"] = filter_library("--filter", "filter")
    files["auxiliary filter whose filtee is gone"] = filter_library("--auxiliary", "aux")
    audit = compile_c(AUDIT_MODULE.replace("OTHER", str(other.parent)), lib / "libaudit.so.1", shared=True,
                      soname="libaudit.so.1")
    files["audit module handing over another copy"] = compile_c(
        uses_priv, bin_ / "audited", libs=[str(priv)], extra=[f"-Wl,--audit={audit}"], **origin)
    depaudit = compile_c("int dep(void) { return 1; }", lib / "libdep.so.1", shared=True, soname="libdep.so.1",
                         extra=[f"-Wl,--depaudit={audit}"])
    files["library with an audit module"] = compile_c(
        "int dep(void);\n" + uses_priv.replace("priv();", "priv() + dep();"), bin_ / "depaudited",
        libs=[str(priv), str(depaudit)], **origin)

    stub = compile_c("int myld(void) { return 1; }", lib / "libmyld.so", shared=True, soname="libmyld.so")
    files["the loader by another name"] = compile_c("int main(void) { return 0; }", bin_ / "myld",
                                                    libs=[str(stub)], extra=["-Wl,--no-as-needed"], **origin)
    stub.unlink()
    stub.symlink_to(LOADER)

    accfoo = compile_c("int accfoo(void) { return 1; }", root / "gone/libaccfoo.so.1", shared=True,
                       soname="libaccfoo.so.1")
    hidden = compile_c("int accfoo(void);\nint main(void) { return accfoo(); }", bin_ / "hidden-needed",
                       libs=[str(accfoo)], extra=["-Wl,--no-as-needed"])
    accfoo.unlink()
    dynamic_without_needed(hidden, "libaccfoo.so.1")
    files[".dynamic header at a copy without a needed library"] = hidden
    puts = '#include <stdio.h>\nint main(void) { return puts("x"); }'
    versioned = compile_c(puts, bin_ / "hidden-version", extra=["-Wl,-soname,GLIBC_2.99"])
    version_need_hidden(versioned, "libc.so.6", "GLIBC_2.99")
    files["version needs header at an untouched copy"] = versioned
    unknown = compile_c(puts, bin_ / "need-version-2")
    version_need_of_version(unknown, 2)
    files["version need record of version 2"] = unknown
    # The loader follows each chain of version records to a link of 0; the
    # tools stop at the counts.
    for shape, count, version in (("GLIBC_2.34 under another hash past vn_cnt", 1, None),
                                  ("GLIBC_2.99 past vn_cnt", 1, "GLIBC_2.99"),
                                  ("vn_cnt past the chain", 3, None)):
        chained = compile_c(puts, bin_ / shape.replace(" ", "-"), extra=["-Wl,-soname,GLIBC_2.99"])
        version_count_of_first_need(chained, count, version)
        files[shape] = chained
    libv = compile_c("int v(void) { return 1; }", lib / "libv.so.1", shared=True, soname="libv.so.1",
                     version_script="VERS_1 { global: v; local: *; };")
    two = compile_c('#include <stdio.h>\nint v(void);\nint main(void) { return puts("x") + v(); }',
                    bin_ / "past-verneednum", libs=[str(libv)], **origin)
    version_needs_past_their_count(two)
    files["need record past DT_VERNEEDNUM"] = two

    # A library of another machine is passed over whatever its e_ident
    # says; one of this machine with a bad byte order, version or OS ABI
    # stops the loader, and so does any with a file version other than 1.
    good = compile_c("int a(void) { return 1; }", root / "good/liba.so.1", shared=True, soname="liba.so.1")
    for shape, patches in {"other machine": {18: b"\xb7\x00"},
                           "other machine, OS ABI invalid": {18: b"\xb7\x00", 7: b"\x09"},
                           "other machine, big-endian": {18: b"\xb7\x00", 5: b"\x02"},
                           "OS ABI invalid": {7: b"\x09"},
                           "bad version ident": {6: b"\x02"},
                           "i386, file version 0": {18: b"\x03\x00", 20: bytes(4)},
                           "AArch64, file version 2": {18: b"\xb7\x00", 20: b"\x02\x00\x00\x00"}}.items():
        folder = root / shape.replace(" ", "-").replace(",", "")
        folder.mkdir()
        data = bytearray(good.read_bytes())
        for at, value in patches.items():
            data[at:at + len(value)] = value
        (folder / "liba.so.1").write_bytes(bytes(data))
        files[f"candidate of {shape}"] = compile_c(
            "int a(void);\nint main(void) { return a(); }", folder / "prog", libs=[str(good)],
            rpath=f"$ORIGIN:{good.parent}")
    files["$ORIGIN inside an entry"] = compile_c(uses_priv, bin_ / "origin-inside", libs=[str(priv)],
                                                 rpath="/${ORIGIN}/../lib")
    return files


# What the trace worked out from the files must say of each: "known" where it
# agrees with the loader, None where it must leave the answer to a run.
DOUBTFUL = {
    "filter whose filtee is gone": None,
    "auxiliary filter whose filtee is gone": None,
    "audit module handing over another copy": None,
    "library with an audit module": None,
    "the loader by another name": None,
    ".dynamic header at a copy without a needed library": None,
    "version needs header at an untouched copy": None,
    "version need record of version 2": None,
    "GLIBC_2.34 under another hash past vn_cnt": None,
    "GLIBC_2.99 past vn_cnt": None,
    "vn_cnt past the chain": None,
    "need record past DT_VERNEEDNUM": None,
    "candidate of other machine": "known",
    "candidate of other machine, OS ABI invalid": "known",
    "candidate of other machine, big-endian": "known",
    "candidate of OS ABI invalid": None,
    "candidate of bad version ident": None,
    "candidate of i386, file version 0": None,
    "candidate of AArch64, file version 2": None,
    "$ORIGIN inside an entry": "known",
}


@pytest.mark.parametrize("shape", DOUBTFUL)
def test_what_the_files_do_not_settle_is_the_loaders(doubtful, shape):
    path = doubtful[shape]
    out, err, status = assert_same_as_ldd(path)
    traced, loader_status = loader_trace(path)
    assert traced == out or loader_status != 0
    native = probe.native_trace(str(path))
    if DOUBTFUL[shape] is None:
        assert native is None
    else:
        assert without_addresses((native, b"", 0)) == (out, err, status)


def test_what_the_loader_finds_in_those_shapes(doubtful, capsys):
    """What the loader's answer holds that the files' headers hide, and what
    the collectors and the dependency checker make of it."""
    from Orlitz import prereq_inspect
    from Sulvane import harvest_packages
    out = {shape: assert_same_as_ldd(path)[0] for shape, path in doubtful.items()}
    assert b"libfilteree.so.1 => not found" in out["filter whose filtee is gone"]
    assert b"other/libpriv.so.1" in out["audit module handing over another copy"]
    assert b"/lib/libmyld.so (" in out["the loader by another name"]
    assert b"libaccfoo.so.1 => not found" in out[".dynamic header at a copy without a needed library"]
    assert b"version `GLIBC_2.99' not found" in out["version needs header at an untouched copy"]
    assert b"version `GLIBC_2.34' not found" in out["GLIBC_2.34 under another hash past vn_cnt"]
    assert b"version `GLIBC_2.99' not found" in out["GLIBC_2.99 past vn_cnt"]
    assert b"not found" not in out["vn_cnt past the chain"]
    assert b"version `GLIBC_2.2.5' not found" in out["need record past DT_VERNEEDNUM"]
    for shape in ("candidate of i386, file version 0", "candidate of AArch64, file version 2"):
        assert b"liba.so.1: ELF file version does not match current one" in out[shape], shape
    collector = harvest_packages.BaseDebInfo(None, None)
    for shape, missing in (("filter whose filtee is gone", "libfilteree.so.1"),
                           (".dynamic header at a copy without a needed library", "libaccfoo.so.1")):
        assert f"{missing} => not found" in collector.parse_ldd_res(str(doubtful[shape])), shape
    hidden = str(doubtful[".dynamic header at a copy without a needed library"])
    assert prereq_inspect.get_elf_depends(hidden, [])[1] == ["libaccfoo.so.1"]
    for shape, version in (("version needs header at an untouched copy", "GLIBC_2.99"),
                           ("GLIBC_2.34 under another hash past vn_cnt", "GLIBC_2.34")):
        prereq_inspect.get_elf_depends(str(doubtful[shape]), [])
        said = capsys.readouterr().out
        assert f"需要的符号版本 {version} 在本系统的 /lib/x86_64-linux-gnu/libc.so.6 中不存在" in said, shape


@pytest.fixture(scope="module")
def cached(tmp_path_factory):
    """A program whose library only the loader's cache names, and that cache
    as ldconfig writes it, of the other byte order, and with the library's
    entry out of the sorted order."""
    root = tmp_path_factory.mktemp("cache")
    lib = compile_c("int accfoo(void) { return 1; }", root / "local/libaccfoo.so.1", shared=True,
                    soname="libaccfoo.so.1")
    prog = compile_c("int accfoo(void);\nint main(void) { return accfoo(); }", root / "bin/prog", libs=[str(lib)])
    conf = root / "ld.so.conf"
    conf.write_text(f"{lib.parent}\n")
    written = root / "as-written.cache"
    subprocess.run(["ldconfig", "-X", "-C", str(written), "-f", str(conf)], check=True, capture_output=True)
    data = written.read_bytes()
    count = u(data, 20, 4)
    keys = [data[u(data, 48 + i * 24 + 4, 4):].split(b"\0", 1)[0] for i in range(count)]
    entry = 48 + keys.index(b"libaccfoo.so.1") * 24
    big_endian = bytearray(data)
    big_endian[28] = 3
    # The entry swapped with the first: the loader's binary search no longer
    # meets it.
    unsorted = bytearray(data)
    unsorted[48:72], unsorted[entry:entry + 24] = data[entry:entry + 24], data[48:72]
    caches = {"as written": written}
    for name, content in (("byte order flag 3", big_endian), ("an entry out of order", unsorted)):
        caches[name] = root / (name.replace(" ", "-") + ".cache")
        caches[name].write_bytes(bytes(content))
    return prog, caches, root / "bound.cache"


def test_a_cache_the_loader_passes_over_is_left_to_it(cached):
    prog, caches, bound = cached
    bound.write_bytes(caches["as written"].read_bytes())
    paths = {name: str(path) for name, path in caches.items()}
    answers = run_json(f"""
        import json, re, shutil, subprocess
        import quend_ldd_probe as probe
        address = re.compile(rb"\\(0x[0-9a-f]+\\)")
        mask = lambda out: address.sub(b"(ADDR)", out).decode()
        answers = {{}}
        for name, cache in {paths!r}.items():
            shutil.copyfile(cache, {str(bound)!r})
            ldd = subprocess.run(["ldd", {str(prog)!r}], cwd={str(prog.parent)!r}, capture_output=True)
            out, err, status = probe.query({str(prog)!r}, {str(prog.parent)!r})
            native = probe.native_trace({str(prog)!r})
            answers[name] = [mask(ldd.stdout), mask(out), ldd.returncode == status, native and mask(native)]
        print(json.dumps(answers))
    """, binds={"/etc/ld.so.cache": bound}, timeout=120)
    local = str(prog.parent.parent / "local/libaccfoo.so.1")
    ldd, mine, same_status, native = answers["as written"]
    assert f"libaccfoo.so.1 => {local} (ADDR)" in ldd and mine == ldd == native and same_status
    for name in ("byte order flag 3", "an entry out of order"):
        ldd, mine, same_status, native = answers[name]
        assert "libaccfoo.so.1 => not found" in ldd and mine == ldd and same_status and native is None, name


@pytest.fixture(scope="module")
def stalling(tmp_path_factory):
    """Programs whose library path is a FIFO: where a RUNPATH with $ORIGIN
    leads, and a NEEDED entry's absolute path."""
    root = tmp_path_factory.mktemp("fifo")
    lib = compile_c("int f(void) { return 1; }", root / "lib/libfifo.so.1", shared=True, soname="libfifo.so.1")
    absolute = compile_c("int g(void) { return 1; }", root / "abs/libabsolute.so", shared=True)
    files = {
        "RUNPATH $ORIGIN to a FIFO": compile_c("int f(void);\nint main(void) { return f(); }", root / "bin/runpath",
                                               libs=[str(lib)], rpath="$ORIGIN/../lib"),
        "absolute NEEDED path naming a FIFO": compile_c("int g(void);\nint main(void) { return g(); }",
                                                        root / "bin/absolute", libs=[str(absolute)]),
    }
    for path in (lib, absolute):
        path.unlink()
        os.mkfifo(path)
    return files


def bounded(snippet, timeout=60):
    """The JSON a snippet prints last, run in a fresh interpreter that may
    not outlast `timeout` seconds: a hang fails the test, never the suite."""
    try:
        done = run_fresh(snippet, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {timeout} s")
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_no_loader_run_waits_for_ever(stalling):
    programs = [str(path) for path in stalling.values()]
    # ldd's shells and the loader they start stay blocked on the FIFO: each
    # ldd runs in a session of its own, whose whole group ends with the test.
    ldd = [subprocess.Popen(["ldd", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True) for path in programs]
    try:
        answers = bounded(f"""
            import json, os
            import quend_ldd_probe as probe
            answers = []
            for path in {programs!r}:
                native = probe.native_trace(path)
                out, err, status = probe.query(path, os.path.dirname(path))
                answers.append([native, out.decode(), err.decode(), status])
            # Where the trace is left to the loader (an environment that
            # steers it), its run ends at the time limit.
            os.environ["LD_QUEND_STEERED"] = "1"
            answers.append([probe.native_trace({programs[0]!r}), *[value.decode() if isinstance(value, bytes)
                            else value for value in probe.query_within({programs[0]!r}, "/", 1.5)]])
            print(json.dumps(answers))
        """)
        # The loader itself waits: so does ldd.
        with pytest.raises(subprocess.TimeoutExpired):
            ldd[0].wait(timeout=1)
        assert all(run.poll() is None for run in ldd)
    finally:
        for run in ldd:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    for path, (native, out, err, status) in zip(programs, answers):
        assert (native, out, status) == ("stalls", "", 1)
        assert err == f"ldd: {path}: the loader would wait for ever on a FIFO among its libraries\n"
    assert answers[-1] == [None, "", f"ldd: {programs[0]}: the loader gave no answer within 1.5 s\n", 1, True]


def test_a_file_without_an_answer_is_logged_and_passed_over(stalling):
    program = str(stalling["RUNPATH $ORIGIN to a FIFO"])
    said = bounded(f"""
        import contextlib, io, json
        from helpers import RecordingLog
        from Orlitz import prereq_inspect
        from Sulvane import harvest_packages
        log = RecordingLog()
        read = harvest_packages.BaseDebInfo(None, log).parse_ldd_res({program!r})
        console = io.StringIO()
        with contextlib.redirect_stdout(console):
            depends = prereq_inspect.get_elf_depends({program!r}, [])
        print(json.dumps([read, log.lines, depends, console.getvalue()]))
    """)
    read, lines, depends, console = said
    assert read is None and depends == [[], []]
    assert lines == [["error", f"ldd: {program}: the loader would wait for ever on a FIFO among its libraries"]]
    assert f"查询{program}链接库名失败" in console
