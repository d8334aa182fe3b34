"""The shared support layer: module set-up, class builder, runner, text helpers."""
import itertools
import os
import stat
import subprocess

import pytest

from helpers import AS_NOBODY, PYTHON, nobody_folder, python_env, run_fresh

import quend_support_probe as probe


@pytest.fixture(scope="module")
def Probe():
    class Base:
        def __init__(self, a=1, *, b=2):
            self.a, self.b = a, b

    probe.build_probe_class(Base)
    return probe.Probe


class TestClassBuilder:
    def test_behaves_like_a_python_class(self, Probe):
        obj = Probe(5, b=7)
        assert (obj.a, obj.b, obj.made_by) == (5, 7, "probe")
        assert obj.__dict__ == {"a": 5, "b": 7, "made_by": "probe"}
        assert Probe.__module__ == "quend_support_probe" and Probe.__qualname__ == "Probe"
        assert Probe.__doc__ == "A class made by the builder."
        assert Probe.greet.__doc__ == "Greets someone."
        assert obj.greet() == "probe:world" and obj.greet(who="you") == "probe:you"
        assert isinstance(Probe.make(), Probe)
        assert Probe.twice(21) == 42 and obj.twice(2) == 4
        bound = obj.greet
        assert bound.__self__ is obj

    def test_namespace_in_class_body_order(self, Probe):
        names = [n for n in vars(Probe) if not n.startswith("__") or n == "__init__"]
        assert names == ["kind", "counter", "__init__", "greet", "describe", "make", "twice"]

    def test_subclass_overrides_and_late_binding(self, Probe):
        class Sub(Probe):
            kind = "sub"

            def greet(self, who="x"):
                return "sub-" + super().greet(who)

        # describe() calls self.greet, so the override is seen from C++.
        assert Sub().describe() == "sub-sub:x"
        assert Sub.make().__class__ is Sub

    def test_class_attributes_assigned_from_outside(self, Probe):
        Probe.kind = "assigned"
        try:
            assert Probe().greet("a") == "assigned:a"
        finally:
            Probe.kind = "probe"

    def test_metaclass_comes_from_the_base(self):
        class Meta(type):
            pass

        class Base(metaclass=Meta):
            pass

        probe.build_probe_class(Base)
        assert type(probe.Probe) is Meta


class TestRunner:
    def test_exit_status_and_both_streams(self):
        assert probe.run(["sh", "-c", "echo out; echo err >&2; exit 3"]) == (3, b"out\n", b"err\n")

    def test_large_outputs_on_both_streams_do_not_deadlock(self):
        code, out, err = probe.run("head -c 5000000 /dev/zero; head -c 3000000 /dev/zero >&2")
        assert (code, len(out), len(err)) == (0, 5000000, 3000000)

    def test_large_input_is_fed_while_output_is_read(self):
        data = bytes(range(256)) * 20000
        assert probe.run(["cat"], input=data)[1] == data

    def test_stderr_merged_and_discarded(self):
        assert probe.run("echo a; echo b >&2", stderr="merge")[1:] == (b"a\nb\n", b"")
        assert probe.run("echo a; echo b >&2", stderr="discard")[1:] == (b"a\n", b"")

    def test_killed_by_signal(self):
        assert probe.run("kill -9 $$")[0] == -9

    def test_time_limit(self):
        with pytest.raises(subprocess.TimeoutExpired) as info:
            probe.run("echo partial; sleep 10", timeout=0.3)
        assert info.value.timeout == 0.3 and info.value.cmd == "echo partial; sleep 10"

    def test_time_limit_holds_for_a_child_whose_output_is_not_read(self):
        # Nothing is left to read once the child closes its outputs: the
        # limit must still end the child, not wait for it.
        with pytest.raises(subprocess.TimeoutExpired):
            probe.run("exec >&- 2>&-; exec sleep 30", timeout=0.3)

    @pytest.mark.parametrize("line", [
        "md5sum '{dir}/a b.conf' '{dir}/it'\"'\"'s.conf'",
        "md5sum '{dir}/missing.conf'",
        "/bin/echo '' x\t'two  blanks'",
        "'/bin/echo' quoted program",
        "no-such-program-xyz arg",
        "{dir}/script-without-interpreter-line",
        "{dir}/not-executable",
        "echo 'a\\nb'",
        ": nothing",
        "A=1 env",
        "ls -d {dir} /nonexistent-folder",
        "cat < {dir}/it's.conf",
    ])
    def test_a_line_runs_as_the_shell_would_run_it(self, tmp_path, line):
        """Plain command lines start without a shell; every line must give
        what the shell gives, failures and builtins included."""
        (tmp_path / "a b.conf").write_text("a\n")
        (tmp_path / "it's.conf").write_text("b\n")
        script = tmp_path / "script-without-interpreter-line"
        script.write_text("echo from the script\n")
        script.chmod(0o755)
        (tmp_path / "not-executable").write_text("echo never\n")
        line = line.format(dir=tmp_path)
        shell = subprocess.run(["/bin/sh", "-c", line], capture_output=True, env={**os.environ, "A": "0"})
        assert probe.run(line, env={"A": "0"}) == (shell.returncode, shell.stdout, shell.stderr)

    def test_a_plain_line_finds_its_program_on_the_commands_own_path(self, tmp_path):
        tool = tmp_path / "md5sum"
        tool.write_text("#!/bin/sh\necho found on the given PATH\n")
        tool.chmod(0o755)
        assert probe.run("md5sum /dev/null", env={"PATH": f"{tmp_path}:/usr/bin:/bin"})[1] == \
            b"found on the given PATH\n"

    @pytest.mark.parametrize("kwargs, filename", [
        ({"cmd": ["true"], "cwd": "/nonexistent-folder"}, "/nonexistent-folder"),
        ({"cmd": ["no-such-program-here"]}, "no-such-program-here"),
    ])
    def test_failed_start_names_the_missing_file(self, kwargs, filename):
        with pytest.raises(FileNotFoundError) as info:
            probe.run(**kwargs)
        assert info.value.filename == filename

    def test_working_folder_environment_and_signals(self, tmp_path):
        assert probe.run(["pwd"], cwd=str(tmp_path))[1].decode().strip() == str(tmp_path)
        assert probe.run("echo $LC_ALL", env={"LC_ALL": "C"})[1] == b"C\n"
        # The interpreter ignores SIGPIPE; the child must not inherit that.
        assert probe.run("yes | head -n 1")[1] == b"y\n"
        ignored = int(probe.run(["grep", "SigIgn", "/proc/self/status"])[1].split()[1], 16)
        assert not ignored & (1 << (13 - 1))  # SIGPIPE

    def test_no_descriptor_leaks_into_the_child(self):
        with open(__file__) as held:
            fds = probe.run(["ls", "/proc/self/fd"])[1].split()
            assert str(held.fileno()).encode() not in fds

    def test_text_mode_output(self):
        assert probe.output_text("printf 'a\\r\\nb\\rc'") == "a\nb\nc"
        with pytest.raises(UnicodeDecodeError):
            probe.output_text("printf '\\377\\376'")


class TestText:
    @pytest.mark.parametrize("value, expected", [
        ("plain-name_1.0+dfsg:amd64", "plain-name_1.0+dfsg:amd64"),
        ("/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"),
        ("a b", "'a b'"),
        ("", "''"),
        ("$(reboot)", "'$(reboot)'"),
        ("it's", "'it'\"'\"'s'"),
    ])
    def test_shell_quote_only_when_needed(self, value, expected):
        assert probe.shell_quote(value) == expected

    def test_quoted_values_reach_the_command_unchanged(self):
        for value in ["a b", "$(echo x)", "it's", "`id`", "a;b", "tab\there"]:
            assert probe.run("printf %s " + probe.shell_quote(value))[1].decode() == value

    # What a person pastes: every value reads back as its very bytes in a
    # shell of that family, and the line holds only printable characters.
    @pytest.mark.parametrize("value, shown", [
        ("/usr/bin/foo", "/usr/bin/foo"),
        ("/usr/share/fonts/my font's.ttf", "'/usr/share/fonts/my font'\"'\"'s.ttf'"),
        ("/usr/bin/x\ntouch INJECTED", "/usr/bin/x$'\\x0a''touch INJECTED'"),
        ("/usr/bin/caf\udce9", "/usr/bin/caf$'\\xe9'"),
        ("\x1b[2K\rrm -rf ~ #", "$'\\x1b''[2K'$'\\x0d''rm -rf ~ #'"),
        ("sep\u2028", "sep$'\\xe2\\x80\\xa8'"),
        ("", "''"),
    ])
    def test_shown_quoting_reads_back_as_the_value(self, value, shown):
        assert probe.shell_quote_shown(value) == shown
        assert shown.isprintable()
        echoed = subprocess.run(["bash", "-c", "printf %s " + shown], capture_output=True).stdout
        assert echoed == os.fsencode(value)

    @pytest.mark.parametrize("text, shown", [
        ("plain 文件.txt", "plain 文件.txt"),
        ("x\ntouch INJECTED\r\t", "x\\ntouch INJECTED\\r\\t"),
        ("caf\udce9 \x1b[31m", "caf\\xe9 \\x1b[31m"),
        ("sep\u2028\U000e0001", "sep\\u2028\\U000e0001"),
    ])
    def test_printable_text_is_one_line(self, text, shown):
        assert probe.printable(text) == shown

    def test_python_semantics(self):
        assert probe.split("  a\tb \x0bc\n") == ["a", "b", "c"]
        assert probe.splitlines("a\r\nb\x1cc") == ["a", "b", "c"]
        weird = "/tmp/caf\udce9"
        assert probe.round_trip_path(weird) == weird

    @pytest.mark.parametrize("make", [
        lambda: ("a", "b", "c"), lambda: ["a", "b"], lambda: (1, 2, 3, 4), lambda: 5, lambda: None, lambda: "abc",
        lambda: {"k": 1, "l": 2, "m": 3}, lambda: itertools.count(), lambda: iter([1, 2]),
        lambda: (1 / (3 - n) for n in range(4)), lambda: RefusesIteration(),
    ], ids=["three", "two", "four", "int", "none", "str", "dict", "endless", "iterator", "failing", "refusing"])
    def test_unpacking_is_the_interpreters(self, make):
        """Three names bound from a value: the items, or the error the
        interpreter raises for the same statement, message included."""
        try:
            a, b, c = make()
            expected = (a, b, c)
        except Exception as error:
            expected = (type(error), str(error))
        try:
            got = probe.unpack(make(), 3)
        except Exception as error:
            got = (type(error), str(error))
        assert got == expected


class RefusesIteration:
    def __iter__(self):
        raise TypeError("not today")


class TestModuleSetup:
    def test_second_import_returns_the_same_module(self):
        run_fresh("""
            import sys
            import Orlitz.prereq_tables as first
            del sys.modules['Orlitz.prereq_tables']
            import Orlitz.prereq_tables as second
            assert first is second and second.dbus_list_set is first.dbus_list_set
        """)

    def test_initialising_another_module_object_is_refused(self):
        proc = run_fresh("""
            import ctypes, importlib.util, types
            import Orlitz.prereq_tables as mod
            lib = ctypes.PyDLL(mod.__file__)
            lib.PyInit_prereq_tables.restype = ctypes.c_void_p
            moddef = lib.PyInit_prereq_tables()
            ctypes.pythonapi.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
            try:
                ctypes.pythonapi.PyModule_ExecDef(types.ModuleType('other'), moddef)
            except RuntimeError as e:
                print(e)
        """)
        assert proc.stdout.strip() == (
            "Module 'prereq_tables' has already been imported. Re-initialisation is not supported.")

    def test_second_interpreter_is_refused(self):
        proc = run_fresh("""
            import _xxsubinterpreters as interpreters
            import Orlitz.prereq_tables
            sub = interpreters.create()
            try:
                interpreters.run_string(sub, 'import Orlitz.prereq_tables')
            except Exception as e:
                print(e)
        """)
        assert "Interpreter change detected - this module can only be loaded into one interpreter per process." \
            in proc.stdout

    def test_module_globals_are_looked_up_at_call_time(self):
        probe.replaced = "new value"
        assert probe.global_value("replaced") == "new value"


class TestTables:
    def test_create_and_insert_come_from_one_column_list(self):
        create, create_if_missing, insert = probe.table_texts(
            "DEBINFO", ["deb_name   TEXT    NOT NULL", "name        TEXT    NOT NULL", "file_list TEXT"], 4)
        assert create == ("\n    CREATE TABLE DEBINFO(\n    deb_name   TEXT    NOT NULL,\n"
                          "    name        TEXT    NOT NULL,\n    file_list TEXT);")
        assert create_if_missing.startswith("\n    CREATE TABLE IF NOT EXISTS DEBINFO(\n")
        assert insert == "INSERT INTO DEBINFO (deb_name,name,file_list) VALUES (?,?,?)"
        assert probe.table_texts("C", ["config   TEXT    NOT NULL"], 8)[0] == (
            "\n        CREATE TABLE C(\n        config   TEXT    NOT NULL);")

    def test_the_texts_make_a_working_table(self):
        import sqlite3
        create, _, insert = probe.table_texts("T", ["a TEXT NOT NULL", "b INTEGER"], 4)
        con = sqlite3.connect(":memory:")
        con.execute(create)
        con.execute(insert, ("x", 1))
        assert con.execute("SELECT a, b FROM T").fetchall() == [("x", 1)]

    @pytest.mark.parametrize("value, expected", [
        ("plain", "'plain'"), ("", "''"), ("it's", "'it''s'"), ("'; DROP TABLE T; --", "'''; DROP TABLE T; --'"),
    ])
    def test_sql_literal_doubles_single_quotes(self, value, expected):
        import sqlite3
        assert probe.sql_literal(value) == expected
        assert probe.sql_literal_bytes(value) == expected.encode()
        assert sqlite3.connect(":memory:").execute("SELECT " + probe.sql_literal(value)).fetchone() == (value,)


class TestShellLines:
    def test_own_words_stand_and_outside_values_are_quoted(self):
        assert probe.shell_line("dpkg-query -W -f='${Version}'", ["bash"], True) == \
            "dpkg-query -W -f='${Version}' -- bash"
        assert probe.shell_line("ls", ["a b", "$(id)", "plain"], False) == "ls 'a b' '$(id)' plain"

    def test_a_value_beginning_with_a_dash_stays_an_operand(self, tmp_path):
        (tmp_path / "-n").write_text("x")
        line = probe.shell_line(f"cd {tmp_path} && ls", ["-n"], True)
        assert probe.run(line)[1] == b"-n\n"

    @pytest.mark.parametrize("words, how, value, expected", [
        ("md5sum", "quoted", "/etc/a.conf", "md5sum '/etc/a.conf'"),
        ("md5sum", "quoted", "/etc/it's", "md5sum '/etc/it'\"'\"'s'"),
        ("md5sum", "quoted", "-n", "md5sum -- '-n'"),
        ("md5sum", "quoted", "", "md5sum ''"),
        ("which", "words", "env  FOO=1 prog %U", "which env  FOO=1 prog %U"),
        ("which", "words", "-v;touch X", "which -- '-v;touch' X"),
        ("which", "words", "a\t$(id) b", "which a\t'$(id)' b"),
        ("which", "words", "", "which "),
    ])
    def test_quoted_values_and_values_split_into_words(self, words, how, value, expected):
        assert probe.shell_line_with(words, how, value) == expected

    def test_split_values_reach_the_command_as_their_words(self):
        line = probe.shell_line_with("printf '[%s]'", "words", "a;b  `id` c'd")
        assert probe.run(line)[1] == b"[a;b][`id`][c'd]"
        assert probe.run(probe.shell_line_with("printf '[%s]'", "quoted", "x y;z"))[1] == b"[x y;z]"

    def test_run_text_decodes_both_streams(self):
        assert probe.run_text("printf 'a\\r\\nb'; printf e >&2; exit 2", False) == (2, "a\nb", "e")
        with pytest.raises(UnicodeDecodeError):
            probe.run_text("printf ok; printf '\\377' >&2", False)

    def test_paths_decode_with_surrogate_escapes(self):
        assert probe.run_text("printf 'caf\\351'; printf '\\377' >&2", True) == (0, "caf\udce9", "\udcff")


class TestDpkg:
    @pytest.mark.parametrize("path, expected", [
        ("/usr/bin/ls", "/usr/bin/ls"),
        ("/a/*.desktop", "/a/\\*.desktop"),
        ("/a/[pv]?.x", "/a/\\[pv\\]\\?.x"),
        ("/a\\b", "/a\\\\b"),
    ])
    def test_pattern_characters_are_escaped(self, path, expected):
        assert probe.dpkg_literal_pattern(path) == expected

    def test_owner_of_a_real_file_and_of_a_glob_that_nobody_owns(self):
        assert probe.dpkg_owner("/bin/ls")[:2] == (0, "coreutils")
        # Unescaped, "*" would match the files of some package.
        code, _, err = probe.dpkg_owner("/usr/share/doc/*")
        assert code != 0 and "/usr/share/doc/\\*" in err
        code, _, err = probe.dpkg_owner("/no/caf\udce9")
        assert code != 0 and "caf\udce9" in err

    def test_multi_arch_owner_keeps_its_arch_only_where_dpkg_names_files_by_it(self):
        # zlib1g is "Multi-Arch: same": dpkg prints and files it as zlib1g:ARCH.
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        libz = next(p for p in subprocess.run(["dpkg", "-L", "zlib1g"], capture_output=True, text=True).stdout.split()
                    if p.endswith("/libz.so.1"))
        code, owner, _ = probe.dpkg_owner(libz)
        assert (code, owner) == (0, f"zlib1g:{arch}")
        assert os.path.exists(f"/var/lib/dpkg/info/{owner}.list")
        assert probe.dpkg_owner_without_arch(f"{owner}: {libz}\n") == "zlib1g"
        assert probe.dpkg_owner_without_arch("a, b: /shared\n") == "a, b"
        # Both spellings of a path under a merged /usr find the bare package name.
        plain = libz[4:] if libz.startswith("/usr") else libz
        for path in (plain, "/usr" + plain):
            assert probe.dpkg_library_owner(path, ["libc6"]) == "zlib1g"
            assert probe.dpkg_library_owner(path, ["zlib1g"]) is None
        assert probe.dpkg_library_owner("/usr/lib/no-such-library.so.1", []) is None

    def test_field_and_listing_lines_end_options(self):
        assert probe.dpkg_field_line("Version", "--showformat=x") == "dpkg-query -W -f='${Version}' -- --showformat=x"
        assert probe.dpkg_listing_line(["bash", "a b"]) == "dpkg -l -- bash 'a b'"
        assert probe.run(probe.dpkg_field_line("Version", "--showformat=x"))[1] == b""

    @pytest.mark.parametrize("name, ok", [("bash", True), ("lib.x", True), ("../x", False), (".hidden", False),
                                          ("a/b", False)])
    def test_package_names(self, name, ok):
        assert probe.can_be_package_name(name) is ok

    def test_deb_fields_contents_and_unpacking(self, tmp_path):
        from helpers import build_deb
        deb = build_deb(tmp_path, "probe-pkg", "2.0", files={"/opt/probe/my file": b"x"}, depends="bash")
        code, text = probe.deb_fields(str(deb), "Depends")
        assert (code, text) == (0, "bash\n")
        assert "Package: probe-pkg\n" in probe.deb_fields(str(deb), "")[1]
        assert "./opt/probe/my file\n" in probe.deb_contents(str(deb))
        dash = tmp_path / "-x.deb"
        deb.rename(dash)
        assert probe.dpkg_unpack(str(dash), str(tmp_path / "out")) == 0
        assert (tmp_path / "out/opt/probe/my file").read_bytes() == b"x"


class TestFiles:
    @pytest.fixture
    def odd_folder(self, tmp_path):
        (tmp_path / "file").write_text("text")
        (tmp_path / "folder").mkdir()
        os.mkfifo(tmp_path / "fifo")
        (tmp_path / "dangling").symlink_to(tmp_path / "missing")
        (tmp_path / "loop").symlink_to(tmp_path / "loop")
        (tmp_path / "link").symlink_to(tmp_path / "file")
        return tmp_path

    def test_regular_files_keep_their_order(self, odd_folder):
        names = ["link", "fifo", "folder", "dangling", "file", "loop", "missing", "nul\x00"]
        paths = [str(odd_folder / n) if "\x00" not in n else n for n in names]
        assert probe.regular_files(paths) == [str(odd_folder / "link"), str(odd_folder / "file")]

    @pytest.mark.parametrize("name, follow, error", [
        ("fifo", True, "EINVAL"), ("folder", True, "EISDIR"), ("dangling", True, "ENOENT"),
        ("loop", True, "ELOOP"), ("link", False, "ELOOP"),
    ])
    def test_only_regular_files_open_and_nothing_blocks(self, odd_folder, name, follow, error):
        import errno
        with pytest.raises(OSError) as info:
            probe.read_regular(str(odd_folder / name), follow)
        assert info.value.errno == getattr(errno, error)
        assert info.value.filename == str(odd_folder / name)

    def test_a_failed_open_closes_its_descriptor_once(self, tmp_path):
        # A second close of a descriptor number may close a file another
        # thread has opened under it meanwhile; the shim reports every close
        # of a descriptor that was not open.
        from helpers import compile_c
        shim = compile_c(r"""
            #define _GNU_SOURCE
            #include <dlfcn.h>
            #include <errno.h>
            #include <unistd.h>
            int close(int fd) {
                static int (*real_close)(int);
                if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
                int r = real_close(fd), saved = errno;
                if (r != 0 && saved == EBADF) write(2, "EBADF\n", 6);
                errno = saved;
                return r;
            }
        """, tmp_path / "badf.so", shared=True)
        (tmp_path / "file").write_text("text")
        proc = run_fresh(f"""
            import quend_support_probe as probe
            for _ in range(3):
                try:
                    probe.read_regular({str(tmp_path / "file")!r}, encoding="no-such-codec")
                except LookupError:
                    pass
            print(probe.read_regular({str(tmp_path / "file")!r}, encoding="utf-8"))
        """, env={"LD_PRELOAD": str(shim)})
        assert (proc.stdout, proc.stderr) == ("text\n", "")

    def test_regular_files_read_through_links(self, odd_folder):
        assert probe.read_regular(str(odd_folder / "link")) == "text"
        with pytest.raises(OSError):
            probe.read_regular("/dev/zero")

    def test_walk_stays_off_links_in_folder_order(self, tmp_path):
        (tmp_path / "b").mkdir()
        (tmp_path / "b" / "inner").write_text("")
        (tmp_path / "a").write_text("")
        (tmp_path / "c").symlink_to(tmp_path / "b")
        seen = probe.walk_tree(str(tmp_path))
        assert sorted(seen[:3]) == [("a", "f"), ("b", "d"), ("c", "l")]
        assert seen[3:] == [("b/inner", "f")]
        assert probe.walk_tree(str(tmp_path / "a")) == []

    @pytest.mark.parametrize("path, expected", [
        ("{root}/x", True), ("{root}", True), ("{root}/x/../y", True), ("{root}/../x", False),
        ("{root}x", False), ("{root}/out/escape", False), ("/etc/passwd", False),
    ])
    def test_inside(self, tmp_path, path, expected):
        root = tmp_path / "root"
        (root / "out").mkdir(parents=True)
        (root / "out").rmdir()
        (root / "out").symlink_to(tmp_path)
        assert probe.inside(str(root), path.format(root=root)) is expected

    @pytest.mark.parametrize("path", ["/", "/tmp", "/usr", "/tmp/../etc", "//"])
    def test_removal_refuses_the_root_and_top_level_folders(self, path):
        assert probe.remove_tree(path) is False

    def test_removal_of_a_tree_leaves_link_targets(self, tmp_path):
        keep = tmp_path / "keep"
        keep.mkdir()
        (keep / "f").write_text("x")
        tree = tmp_path / "tree"
        (tree / "sub").mkdir(parents=True)
        (tree / "sub" / "link").symlink_to(keep)
        assert probe.remove_tree(str(tree)) is True
        assert not tree.exists() and (keep / "f").exists()

    @pytest.mark.parametrize("name", ["tmp", "tmp/", "tmp//"])
    def test_removal_of_a_link_leaves_its_target(self, tmp_path, name):
        keep = tmp_path / "keep"
        keep.mkdir()
        (keep / "f").write_text("x")
        (tmp_path / "tmp").symlink_to("keep")
        assert probe.remove_tree(str(tmp_path / name)) is True
        assert not os.path.lexists(tmp_path / "tmp") and (keep / "f").read_text() == "x"

    def test_removal_without_privileges_opens_read_only_folders(self):
        with nobody_folder() as top:
            tree = top / "tree"
            (tree / "ro" / "none").mkdir(parents=True)
            (tree / "wx").mkdir()
            for folder in ("ro", "ro/none", "wx"):
                (tree / folder / "file").write_text("x")
            subprocess.run(["chown", "-R", "65534:65534", str(tree)], check=True)
            for folder, mode in (("ro/none", 0o000), ("ro", 0o555), ("wx", 0o300)):
                (tree / folder).chmod(mode)
            proc = subprocess.run([*AS_NOBODY, PYTHON, "-c",
                                   f"import quend_support_probe as p; print(p.remove_tree({str(tree)!r}))"],
                                  env=python_env(), capture_output=True, text=True, timeout=60)
            assert (proc.returncode, proc.stdout) == (0, "True\n"), proc.stderr
            assert os.listdir(top) == []

    def test_inert_tree_has_no_set_id_bits_or_devices(self, tmp_path):
        (tmp_path / "bin").mkdir(mode=0o755)
        (tmp_path / "bin").chmod(0o2755)
        for name, mode in (("suid", 0o4755), ("sgid", 0o2711), ("plain", 0o755)):
            (tmp_path / "bin" / name).write_text("x")
            (tmp_path / "bin" / name).chmod(mode)
        os.mknod(tmp_path / "bin" / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mkfifo(tmp_path / "bin" / "fifo")
        (tmp_path / "bin" / "link").symlink_to("/usr/bin/passwd")
        probe.make_inert(str(tmp_path))
        modes = {p.name: p.lstat().st_mode for p in (tmp_path / "bin").iterdir()}
        assert sorted(modes) == ["fifo", "link", "plain", "sgid", "suid"]
        assert {name: stat.S_IMODE(mode) for name, mode in modes.items() if name != "link"} == {
            "suid": 0o755, "sgid": 0o711, "plain": 0o755, "fifo": stat.S_IMODE(modes["fifo"])}
        assert stat.S_IMODE((tmp_path / "bin").stat().st_mode) == 0o755
        assert stat.S_IMODE(os.stat("/usr/bin/passwd").st_mode) & stat.S_ISUID

    def test_replace_file_writes_whole_files_with_their_mode(self, tmp_path):
        target = tmp_path / "conf"
        target.write_text("old")
        probe.replace_file(str(target), b"new\x00bytes", 0o640)
        assert target.read_bytes() == b"new\x00bytes"
        assert target.stat().st_mode & 0o7777 == 0o640
        assert os.listdir(tmp_path) == ["conf"]

    def test_replace_file_failure_is_an_oserror_and_leaves_nothing(self, tmp_path):
        with pytest.raises(FileNotFoundError) as info:
            probe.replace_file(str(tmp_path / "missing" / "conf"), b"x", 0o644)
        assert info.value.filename == str(tmp_path / "missing" / "conf")
        (tmp_path / "dir").mkdir()
        with pytest.raises(IsADirectoryError):
            probe.replace_file(str(tmp_path / "dir"), b"x", 0o644)
        assert os.listdir(tmp_path) == ["dir"]


class TestWorkers:
    def test_results_in_input_order(self):
        import time

        def slow_first(x):
            time.sleep(0.05 if x == 0 else 0)
            return x * 10

        assert probe.map_python(slow_first, range(20), 4) == [x * 10 for x in range(20)]
        assert probe.map_python(str, [], 4) == []
        assert probe.squares_natively(list(range(1000)), -1) == [x * x for x in range(1000)]

    def test_calls_run_side_by_side(self):
        import threading
        barrier = threading.Barrier(3, timeout=10)
        # Three calls that each wait for the other two can only finish in parallel.
        assert probe.map_python(lambda x: barrier.wait() is not None and x, [1, 2, 3], 3) == [1, 2, 3]

    def test_first_failure_in_input_order_is_raised(self):
        def fail_on_odd(x):
            if x % 2:
                raise ValueError(x)
            return x

        with pytest.raises(ValueError) as info:
            probe.map_python(fail_on_odd, range(10), 4)
        assert info.value.args == (1,)
        with pytest.raises(FileNotFoundError) as info:
            probe.squares_natively([1, 2, 3], 2)
        assert info.value.filename == "/no/such/2"


    @pytest.mark.parametrize("pool", ["squares_natively(items, -1)", "squares_ahead(items, 8)"])
    def test_threads_that_cannot_start_leave_the_work_to_those_that_did(self, pool):
        """Under an address-space limit that leaves room for a few thread
        stacks or none, each pool finishes the work with the threads that
        started, the calling one if need be, and joins them: a pool that
        left one unjoined would abort the process. Each limit in a process
        of its own, as the C library keeps the stacks of ended threads."""
        for room in range(1, 40, 3):
            proc = run_fresh(f"""
                import resource
                import quend_support_probe as probe
                items = list(range(200))
                expected = [x * x for x in items]
                with open("/proc/self/status") as status:
                    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
                resource.setrlimit(resource.RLIMIT_AS, (size + ({room} << 20), resource.RLIM_INFINITY))
                print(probe.{pool} == expected)
            """, check=False)
            assert (proc.returncode, proc.stdout) == (0, "True\n"), (room, proc.stderr)

    def test_under_an_address_space_limit_thread_stacks_take_a_quarter_of_it_at_most(self):
        """Started under ulimit -v (1 GiB, stacks of 8 MiB), the pools start
        no more threads at once than a quarter of the limit holds stacks of,
        however many workers they ask for, and a pool's threads make room
        for the next once it is done. Without the bound the C library's
        reservations for them left no room for the check's data."""
        snippet = "import quend_support_probe as p; print(*(p.most_jobs_on_pool_threads(400, 64, 0.02) for _ in 'ab'))"
        proc = subprocess.run(["prlimit", f"--as={1 << 30}", f"--stack={8 << 20}", PYTHON, "-c", snippet],
                              capture_output=True, text=True, timeout=300, env=python_env())
        bound = (1 << 30) // 4 // (8 << 20)
        assert [8 <= most <= bound for most in map(int, proc.stdout.split())] == [True, True], proc.stderr

    def test_a_job_ahead_that_throws_fails_the_wait_not_the_process(self):
        """Memory running out in a job on a background thread is raised to
        the one who waits for it."""
        proc = run_fresh("""
            import quend_support_probe as probe
            try:
                probe.squares_ahead(list(range(100)), 4, fail_at=50, head_start=0.2)
            except MemoryError:
                print("MemoryError")
            print(probe.squares_ahead([1, 2, 3], 4) == [1, 4, 9])
        """, check=False)
        assert (proc.returncode, proc.stdout) == (0, "MemoryError\nTrue\n"), proc.stderr


class TestErrors:
    def test_failed_system_calls_are_oserrors_with_their_errno(self):
        import errno
        with pytest.raises(PermissionError) as info:
            probe.fail_system_call(errno.EACCES, "/x")
        assert (info.value.errno, info.value.filename) == (errno.EACCES, "/x")
        with pytest.raises(OSError) as info:
            probe.fail_plain_system_error(errno.EBADF)
        assert info.value.errno == errno.EBADF and not isinstance(info.value, RuntimeError)


class TestCollectorClass:
    def test_preamble_and_constructor_handed_to_the_base(self):
        class Base:
            def __init__(self, a, *, b=2):
                self.a, self.b = a, b

        probe.build_collector_class(Base)
        cls = probe.Collector
        body = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
        assert body == ["name", "description", "table", "__init__"]
        assert (cls.name, cls.description) == ("probe", "A probe collector.")
        assert cls.table == "\n    CREATE TABLE PROBE(\n    a   TEXT    NOT NULL,\n    b TEXT);"
        obj = cls(1, b=3)
        assert (obj.a, obj.b, obj.ready) == (1, 3, True)


@pytest.mark.parametrize("recent, joined", [
    (0, [True, True, False, True, False, False]),
    # Two keys held: each ask makes its key the most recent, so "a" stays
    # over "b"'s ask, "b" is gone when "c" comes, "a" when "b" comes back.
    (2, [True, True, False, True, True, True]),
    (3, [True, True, False, True, False, False]),
], ids=["every-key", "two-keys", "three-keys"])
def test_shared_texts_hold_every_key_or_the_ones_asked_last(recent, joined):
    keys = ["a", "b", "a", "c", "b", "a"]
    assert probe.shared_texts_joined(recent, keys) == [(key + "!", fresh) for key, fresh in zip(keys, joined)]


def test_substring_index_answers_as_a_plain_search():
    """Needles shorter than the index's window, at both ends of the text,
    across NUL separators, absent but sharing windows with the text, and a
    text of many repeats where every window falls in a few buckets."""
    import random

    rng = random.Random(11)
    paths = [f"/usr/lib/python3/dist-packages/{rng.choice(['gi', 'six', 'yaml', 'apt'])}/"
             f"{''.join(rng.choice('abcdef/_') for _ in range(rng.randrange(1, 12)))}.py" for _ in range(3000)]
    text = "\0".join(paths) + "\0"
    needles = ["", "g", "gi", "six", "/usr", "usr/lib", text[:9], text[-7:-1], "py\0/usr", "yaml/ab",
               "apt/zz", "gi/repository", "dist-packages/six/a", "six/moves", "abcdefab", "\0"]
    needles += [text[i:i + rng.randrange(1, 30)] for i in rng.sample(range(len(text) - 30), 300)]
    needles += ["".join(rng.choice("abcdef/_") for _ in range(rng.randrange(4, 10))) for _ in range(300)]
    assert probe.substring_index_contains(text, needles) == [needle in text for needle in needles]
    repeats = "ab" * 50000
    for text, needles in ((repeats, ["abab", "baba", "abba", repeats[1:], "b" + repeats[:-1], repeats + "a"]),
                          ("abc", ["abc", "abcd", "c", ""])):
        assert probe.substring_index_contains(text, needles) == [needle in text for needle in needles]
