"""The shared support layer: module set-up, class builder, runner, text helpers."""
import subprocess
import sys

import pytest

from helpers import run_fresh

probe = pytest.importorskip("quend_support_probe")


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

    def test_python_semantics(self):
        assert probe.split("  a\tb \x0bc\n") == ["a", "b", "c"]
        assert probe.splitlines("a\r\nb\x1cc") == ["a", "b", "c"]
        weird = "/tmp/caf\udce9"
        assert probe.round_trip_path(weird) == weird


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
