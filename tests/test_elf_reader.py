"""The native ELF reader behind groundwork's ELF helpers, on hostile input.

Damaged files are crafted here from gcc-built ones: a dynamic segment that
claims to be larger than the file, version records that point at
themselves, a file that shrinks while it is read, and a seeded run of
mutations. Every helper must answer at once, without an exception or a
signal, so each runs in its own interpreter under a time limit.
"""
import json
import random
import struct
import subprocess
import textwrap

import pytest

from helpers import PYTHON, compile_c, nm_symbols, python_env, symbol_set

HELPERS = ("parse_file_type", "parse_elf_file_type_new", "get_objdump_res", "get_so_name",
           "get_nm_provide_res", "get_nm_require_res", "get_strings_res", "is_elf")

SHT_PROGBITS, SHT_DYNAMIC, SHT_GNU_verneed = 1, 6, 0x6ffffffe
PT_DYNAMIC = 2


def ask_all(paths, timeout=20):
    """Every helper on every path in a fresh interpreter; their answers as
    JSON, or a failure naming how the interpreter ended."""
    snippet = textwrap.dedent(f"""
        import json, sys
        from Sulvane.groundwork import BaseCollect
        b = BaseCollect(None, None)
        answers = {{}}
        for path in {[str(p) for p in paths]!r}:
            # The strings are an iterable read on first use.
            answers[path] = {{name: getattr(b, name)(path) for name in {HELPERS!r}}}
            answers[path]["get_strings_res"] = list(answers[path]["get_strings_res"])
        json.dump(answers, sys.stdout)
    """)
    try:
        proc = subprocess.run([PYTHON, "-c", snippet], env=python_env(), capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the ELF helpers did not answer within {timeout} s for {paths}")
    assert proc.returncode == 0, f"ended with {proc.returncode} for {paths}:\n{proc.stderr[-2000:]}"
    return json.loads(proc.stdout)


class Elf64:
    """Header, program-header and section-header fields of a little-endian
    64-bit ELF file, patched in place."""

    def __init__(self, data):
        self.data = bytearray(data)
        assert self.data[:4] == b"\x7fELF" and self.data[4] == 2 and self.data[5] == 1

    def field(self, fmt, at):
        return struct.unpack_from("<" + fmt, self.data, at)[0]

    def set(self, fmt, at, value):
        struct.pack_into("<" + fmt, self.data, at, value)

    def segments(self):
        phoff, phentsize, phnum = self.field("Q", 32), self.field("H", 54), self.field("H", 56)
        return [phoff + i * phentsize for i in range(phnum)]

    def sections(self):
        shoff, shentsize, shnum = self.field("Q", 40), self.field("H", 58), self.field("H", 60)
        return [shoff + i * shentsize for i in range(shnum)]

    def section(self, sh_type):
        return next(at for at in self.sections() if self.field("I", at + 4) == sh_type)

    def segment(self, p_type):
        return next(at for at in self.segments() if self.field("I", at) == p_type)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """A program that needs two libraries and a library with version
    definitions and needs, as gcc makes them."""
    root = tmp_path_factory.mktemp("elfsrc")
    lib = compile_c("""
        #include <stdio.h>
        int foo_old(void) { return 1; }
        int foo_new(void) { return puts("new"); }
        __asm__(".symver foo_old, foo@VER_1");
        __asm__(".symver foo_new, foo@@VER_2");
    """, root / "libv.so.1", shared=True, soname="libv.so.1",
        version_script="VER_1 { global: foo; local: *; };\nVER_2 { global: foo; } VER_1;\n")
    prog = compile_c("""
        extern int foo(void);
        int main(void) { return foo(); }
    """, root / "prog", libs=[str(lib)])
    return {"lib": lib, "prog": prog}


def plain_names(text):
    return {line.split("@")[0] for line in text.split("\n") if line}


@pytest.mark.parametrize("hide_sections", ["no section headers", "dynamic section retyped"])
def test_dynamic_segment_larger_than_the_file(built, tmp_path, hide_sections):
    """A PT_DYNAMIC size of 2**63-1 is read as far as the file goes: the
    needed libraries still come from the intact entries."""
    elf = Elf64(built["prog"].read_bytes())
    elf.set("Q", elf.segment(PT_DYNAMIC) + 32, 2**63 - 1)
    if hide_sections == "no section headers":
        elf.set("Q", 40, 0)
        elf.set("H", 60, 0)
    else:
        elf.set("I", elf.section(SHT_DYNAMIC) + 4, SHT_PROGBITS)
    damaged = tmp_path / "prog"
    damaged.write_bytes(elf.data)

    original = ask_all([built["prog"]])[str(built["prog"])]
    answers = ask_all([damaged])[str(damaged)]
    assert answers["get_objdump_res"] == original["get_objdump_res"] == ["libv.so.1", "libc.so.6"]
    assert answers["parse_file_type"] == answers["parse_elf_file_type_new"] == "exe"
    assert answers["get_so_name"] == "prog"


def test_version_records_pointing_at_themselves(built, tmp_path):
    """A megabyte of need records, each claiming 65535 entries and linking
    to the next: bounded by the section, its record count and the offsets
    already met, the walk ends at once and the symbol tables stay intact."""
    elf = Elf64(built["lib"].read_bytes())
    records = len(elf.data)
    # vn_version 1, vn_cnt 0xffff, vn_file 0, vn_aux 16, vn_next 16.
    elf.data += struct.pack("<HHIII", 1, 0xFFFF, 0, 16, 16) * (1 << 16)
    verneed = elf.section(SHT_GNU_verneed)
    elf.set("Q", verneed + 24, records)
    elf.set("Q", verneed + 32, len(elf.data) - records)
    damaged = tmp_path / "libv.so.1"
    damaged.write_bytes(elf.data)

    answers = ask_all([built["lib"], damaged])
    original, hostile = answers[str(built["lib"])], answers[str(damaged)]
    # Definitions are intact; what is required loses only its version names.
    assert symbol_set(original["get_nm_provide_res"]) == nm_symbols(built["lib"], "defined")
    assert symbol_set(original["get_nm_require_res"]) == nm_symbols(built["lib"], "undefined")
    assert hostile["get_nm_provide_res"] == original["get_nm_provide_res"]
    assert {"foo@VER_1", "foo@VER_2"} <= symbol_set(original["get_nm_provide_res"])
    assert plain_names(hostile["get_nm_require_res"]) == plain_names(original["get_nm_require_res"])
    assert (hostile["get_objdump_res"], hostile["get_so_name"]) == (["libc.so.6"], "libv.so.1")


def test_file_shrinking_while_read_is_an_error_not_a_signal(built, tmp_path):
    """One thread keeps cutting the file down and growing it again while
    the helpers read it: each read of a shrunk file is an empty answer."""
    target = tmp_path / "libgrow.so"
    snippet = textwrap.dedent(f"""
        import os, shutil, threading
        from Sulvane.groundwork import BaseCollect
        path = {str(target)!r}
        shutil.copy({str(built["lib"])!r}, path)
        header = os.path.getsize(path)
        stop = threading.Event()

        def cut_and_grow():
            while not stop.is_set():
                os.truncate(path, 64 * 1024 * 1024)
                os.truncate(path, header // 2)
                os.truncate(path, header)

        worker = threading.Thread(target=cut_and_grow)
        worker.start()
        b = BaseCollect(None, None)
        try:
            for _ in range(300):
                assert all(isinstance(text, str) for text in b.get_strings_res(path))
                assert isinstance(b.get_nm_provide_res(path), str)
                assert isinstance(b.get_objdump_res(path), list)
        finally:
            stop.set()
            worker.join()
    """)
    proc = subprocess.run([PYTHON, "-c", snippet], env=python_env(), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"ended with {proc.returncode}:\n{proc.stderr[-2000:]}"


def mutate(data, rng, hot):
    """A copy of `data` with a few bytes or fields changed, mostly inside
    the structures the reader walks (`hot`: (offset, length) ranges)."""
    data = bytearray(data)
    for _ in range(rng.randrange(1, 6)):
        start, length = rng.choice(hot) if rng.random() < 0.85 else (0, len(data))
        at = start + rng.randrange(max(1, length))
        width = rng.choice((1, 2, 4, 8))
        if at + width > len(data):
            continue
        value = rng.choice((0, 1, 0xFF, 0xFFFF, 0xFFFFFFFF, 2**63 - 1, 2**64 - 1, rng.randrange(2**64)))
        data[at:at + width] = (value & ((1 << 8 * width) - 1)).to_bytes(width, "little")
    if rng.random() < 0.1:
        del data[rng.randrange(64, len(data)):]
    return bytes(data)


def walked_structures(elf):
    """The ELF header, program and section headers, and the dynamic,
    symbol, string and version tables: (offset, length) pairs."""
    hot = [(0, 64)]
    hot += [(at, elf.field("H", 54)) for at in elf.segments()]
    hot += [(at, elf.field("H", 58)) for at in elf.sections()]
    for at in elf.sections():
        if elf.field("I", at + 4) in (SHT_DYNAMIC, 11, 3, 0x6ffffffd, SHT_GNU_verneed, 0x6fffffff):
            offset, size = elf.field("Q", at + 24), elf.field("Q", at + 32)
            if size and offset + size <= len(elf.data):
                hot.append((offset, size))
    return hot


def test_seeded_mutations_get_an_answer_at_once(built, tmp_path):
    """A fixed-seed, bounded fuzz run over a program and a library; each
    mutant is asked by every helper in an interpreter of its own."""
    rng = random.Random(20240613)
    mutants = []
    for name in ("prog", "lib"):
        original = built[name].read_bytes()
        hot = walked_structures(Elf64(original))
        for i in range(60):
            path = tmp_path / f"{name}-{i}"
            path.write_bytes(mutate(original, rng, hot))
            mutants.append(path)
    for path in mutants:
        answers = ask_all([path], timeout=30)[str(path)]
        assert isinstance(answers["get_nm_provide_res"], str) and isinstance(answers["get_objdump_res"], list)
        assert answers["parse_file_type"] in ("lib", "exe", "") and answers["is_elf"] is True


def test_strings_equal_the_strings_tool_across_read_chunks(tmp_path):
    """Runs that start, end or lie across the 1 MiB pieces the reader reads,
    one longer than a piece, and one at each end of the file."""
    from Sulvane.groundwork import BaseCollect

    rng = random.Random(7)
    data = bytearray(rng.randrange(256) for _ in range(3 * 2**20 + 123))
    mib = 2**20
    runs = {0: b"at the start", mib - 3: b"across the first edge", 2 * mib - 16: b"ends on\tthe edge",
            2 * mib + 1: b"x" * (mib + 5), len(data) - 6: b"tail\t!"}
    for at, text in runs.items():
        data[at - 1 if at else 0:at] = b"\0" if at else b""
        data[at:at + len(text)] = text
        if at + len(text) < len(data):
            data[at + len(text)] = 0
    path = tmp_path / "blob"
    path.write_bytes(bytes(data))
    expected = subprocess.run(["strings", "-a", "-n", "4", str(path)], capture_output=True,
                              check=True).stdout.decode("ascii").split("\n")[:-1]
    found = BaseCollect(None, None).get_strings_res(str(path))
    assert found == expected
    assert [text.decode() for text in runs.values() if text.decode() not in found] == []
