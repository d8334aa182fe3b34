"""Sulvane.toolbelt: folder constants, command helpers, processor data, the
virtual-runtime classifier and the system desktop-entry scan."""
import os
import shutil
import subprocess

import pytest

from helpers import (PYTHON, RecordingLog, Untruthful, desktop_entry, fake_dpkg_admin, lay_out, lscpu_model_name,
                     python_env, run_fresh, run_in_namespace, run_json)

from Sulvane import toolbelt


# ---- constants -------------------------------------------------------------

def test_constants_and_namespace_order():
    names = [n for n in vars(toolbelt) if not n.startswith("__")]
    assert names == ["user_home_dir", "result_path", "opt_path", "status_file_path", "cpu_info_path",
                     "get_cpu_info", "get_cpu_model_name", "run_command", "get_package_version",
                     "get_desktop_in_sys", "desktop_whitelist", "ignore_lib", "VIRTUAL_APP_TYPES",
                     "is_virtual_app"]
    assert toolbelt.opt_path == "/opt/quend/Sulvane"
    assert toolbelt.status_file_path == "/var/lib/dpkg/status"
    assert toolbelt.cpu_info_path == "/proc/cpuinfo"
    assert toolbelt.ignore_lib == ["libc.so.6", "libdl.so.2", "libm.so.6", "librt.so.1", "librt.so.1",
                                   "libpthread.so.0", "libutil.so.1", "libstdc++.so.6", "libgcc_s.so.1"]
    assert list(toolbelt.VIRTUAL_APP_TYPES.items()) == [
        ("WINE", "Wine应用"), ("ELECTRON", "Electron应用"), ("WEB_APP", "Web应用"),
        ("JAVA", "Java应用"), ("DOCKER", "Docker应用"), ("ANDROID", "Android应用")]
    whitelist = toolbelt.desktop_whitelist
    assert whitelist and all(name.endswith(".desktop") and "/" not in name for name in whitelist)


def test_result_path_follows_home_at_import_only():
    proc = run_fresh("""
        import os
        import Sulvane.toolbelt as t
        os.environ["HOME"] = "/elsewhere"
        import Sulvane.toolbelt as again
        print(t.user_home_dir, t.result_path, again.result_path)
    """, env={"HOME": "/srv/h"})
    assert proc.stdout.split() == ["/srv/h", "/srv/h/.quend/Sulvane", "/srv/h/.quend/Sulvane"]


def test_result_path_stays_relative_without_a_home():
    # No HOME and a user id without a passwd entry: "~" cannot be expanded.
    env = python_env()
    env.pop("HOME", None)
    proc = subprocess.run(["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", PYTHON, "-c",
                           "import Sulvane.toolbelt as t; print(t.user_home_dir, t.result_path)"],
                          env=env, capture_output=True, text=True, cwd="/")
    if proc.returncode != 0 and "setpriv" in proc.stderr:
        pytest.skip("cannot change user id here")
    assert proc.stdout.split() == ["~", "~/.quend/Sulvane"]


# ---- run_command and get_package_version ---------------------------------------

@pytest.mark.parametrize("command, expected", [
    ("printf 'a\\nb\\n'", "a\nb\n"),                       # final line break kept
    ("echo only-error >&2; exit 3", ""),                   # status and stderr dropped
    ("printf 'x\\r\\ny\\rz'", "x\ny\nz"),                  # universal newlines
    ("true", ""),
])
def test_run_command_output(command, expected):
    assert toolbelt.run_command(command) == expected


@pytest.mark.parametrize("command, undecodable", [
    ("printf '\\377'", b"\xff"),
    ("printf '\\377' >&2", b"\xff"),
    ("printf '\\376'; printf '\\377' >&2", b"\xfe"),   # both bad: standard output fails first
])
def test_run_command_undecodable_output_raises(command, undecodable):
    with pytest.raises(UnicodeDecodeError) as failure:
        toolbelt.run_command(command)
    assert failure.value.object == undecodable


def test_run_command_inherits_standard_input():
    proc = subprocess.run([PYTHON, "-c", "import Sulvane.toolbelt as t; print(repr(t.run_command('cat')))"],
                          input="from the parent\n", env=python_env(), capture_output=True, text=True)
    assert proc.stdout.strip() == repr("from the parent\n")


def test_get_package_version_on_real_dpkg():
    expected = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "dpkg"], capture_output=True,
                              text=True).stdout
    assert expected and toolbelt.get_package_version("dpkg") == expected
    assert toolbelt.get_package_version("no-such-package-quend") == ""


def test_get_package_version_command_text_and_quoting(monkeypatch, tmp_path):
    seen = []
    real = toolbelt.run_command
    monkeypatch.setattr(toolbelt, "run_command", lambda cmd: seen.append(cmd) or real(cmd))
    assert toolbelt.get_package_version("dpkg") != ""
    marker = tmp_path / "ran"
    assert toolbelt.get_package_version(f"dpkg; touch {marker}") == ""
    assert seen[0] == "dpkg-query -W -f='${Version}' -- dpkg"
    assert seen[1] == f"dpkg-query -W -f='${{Version}}' -- 'dpkg; touch {marker}'"
    assert not marker.exists()


def test_a_package_name_beginning_with_a_dash_is_no_option():
    # Read as an option, this lists the version of every installed package.
    assert toolbelt.get_package_version("--showformat=${Package}\n") == ""


# ---- processor data ----------------------------------------------------------------

CPUINFO = """processor\t: 0
vendor_id\t: SomeVendor
model\t\t: 85
model name\t: Quend Test CPU @ 2.0GHz
flags\t\t: a b
odd line without separator
processor\t: 1
model name\t: Second CPU
"""


@pytest.mark.parametrize("field, expected", [
    ("model name", "Quend Test CPU @ 2.0GHz"),   # first processor only
    ("model", "85"),                             # a prefix takes the first line it begins
    ("vendor", "SomeVendor"),
    ("odd", "odd line without separator"),       # no ":" gives the whole line
    ("Model name", ""),                          # case-sensitive
    ("cache size", ""),
])
def test_get_cpu_info_fields(monkeypatch, tmp_path, field, expected):
    path = tmp_path / "cpuinfo"
    path.write_text(CPUINFO)
    monkeypatch.setattr(toolbelt, "cpu_info_path", str(path))
    assert toolbelt.get_cpu_info(field) == expected


def test_get_cpu_info_value_with_colons_and_missing_model(monkeypatch, tmp_path):
    path = tmp_path / "cpuinfo"
    path.write_text("model name\t: a:b: c \nprocessor: 0\n")
    monkeypatch.setattr(toolbelt, "cpu_info_path", str(path))
    assert toolbelt.get_cpu_model_name() == "c"
    path.write_text("processor: 0\n")
    assert toolbelt.get_cpu_model_name() == ""
    monkeypatch.setattr(toolbelt, "cpu_info_path", str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError):
        toolbelt.get_cpu_model_name()


def test_cpu_model_name_from_the_fixed_path(tmp_path):
    fake = tmp_path / "cpuinfo"
    fake.write_text(CPUINFO)
    out = run_json("""
        import json, Sulvane.toolbelt as t
        print(json.dumps(t.get_cpu_model_name()))
    """, binds={"/proc/cpuinfo": fake})
    assert out == "Quend Test CPU @ 2.0GHz"


def test_cpu_model_name_of_this_machine():
    assert toolbelt.get_cpu_model_name() == lscpu_model_name()


# ---- virtual-runtime classifier ---------------------------------------------------------

V = toolbelt.is_virtual_app


@pytest.mark.parametrize("name, files, exec_, expected", [
    # rule 1: the name, whatever else says
    ("deepWINE-tools", ["/a.apk"], "node app", (True, "WINE")),
    ("twinexx", [], None, (True, "WINE")),
    # rule 2: runtime words anywhere in Exec, any case, inside longer words
    ("app", [], "/opt/UnWrap/Launcher %U", (True, "ELECTRON")),
    ("app", ["/opt/x/chromium/lib/a.so"], "/opt/x/NODEjs-run", (True, "ELECTRON")),
    # rule 3: engine word and bundle folder on the same path, lower-cased
    ("app", ["/opt/x/Electron/Resources/app.asar"], None, (True, "ELECTRON")),
    ("app", ["/opt/x/chromium/bin/x", "/usr/lib/y"], None, (None, None)),
    # rule 3 wins over a browser Exec; a browser Exec alone is a web app
    ("app", ["/opt/x/chrome/app/y"], "xdg-open http://x", (True, "ELECTRON")),
    ("app", [], "xdg-open http://example.invalid", (True, "WEB_APP")),
    # browser before container before Android
    ("app", [], "podman run --browser", (True, "WEB_APP")),
    ("app", [], "docker run adb", (True, "DOCKER")),
    ("app", ["/opt/x/a.jar"], "/usr/bin/adb shell", (True, "ANDROID")),
    # file rules are case-sensitive and Android comes before Java
    ("app", ["/opt/x/a.jar", "/opt/x/b.apk"], None, (True, "ANDROID")),
    ("app", ["/opt/tazu/x"], None, (True, "ANDROID")),
    ("app", ["/opt/x/B.APK", "/opt/TAZU/x"], None, (None, None)),
    ("app", ["/opt/x/a.war"], "", (True, "JAVA")),
    ("app", ["/opt/x/A.JAR"], None, (None, None)),
    ("app", [], None, (None, None)),
])
def test_is_virtual_app_rules(name, files, exec_, expected):
    assert V(name, files, exec_) == expected


def test_is_virtual_app_walks_files_repeatedly_and_raises_on_bad_input():
    assert V("app", ("/x/a.ear",)) == (True, "JAVA")           # a tuple walked three times
    assert V("app", ["/x/caf\udce9/a.jar"]) == (True, "JAVA")  # surrogate-escaped path
    assert V(pkg_name="app", pkg_files=[], desktop_exec=None) == (None, None)
    with pytest.raises(AttributeError):
        V("app", [], 5)
    with pytest.raises(ValueError, match="no truth value"):
        V("app", [], Untruthful())
    with pytest.raises(TypeError):
        V("app", 42)
    assert V.__doc__.splitlines()[0] == "检测应用是否为虚拟化应用类型"


# ---- the system desktop-entry scan ----------------------------------------------------

class TestDesktopScan:
    BIG = b"[Desktop Entry]\nName=Big\n" + b"#" * 1_100_000 + b"\n\xff\xfe\n"

    def scan(self, tmp_path, files, packages):
        apps = tmp_path / "applications"
        lay_out(apps, files)
        admin = fake_dpkg_admin(tmp_path, packages)
        return run_json("""
import json, os, Sulvane.toolbelt as t
from helpers import RecordingLog
os.chdir(%r)
log = RecordingLog()
deb_list, deb_name = t.get_desktop_in_sys(log)
print(json.dumps([deb_list, deb_name, log.lines, os.listdir("/usr/share/applications")]))
""" % str(tmp_path), binds={"/usr/share/applications": apps, "/var/lib/dpkg": admin})

    def test_file_names_reach_the_tools_unchanged(self, tmp_path):
        # The probe and the owner query are shell lines: a name is one argument there.
        name = "odd name;touch mark1;$(touch mark2)'.desktop"
        deb_list, deb_name, log, _ = self.scan(tmp_path, {name: desktop_entry("Name=Odd\n")},
                                               {"oddpkg": ["/usr/share/applications/" + name]})
        assert (deb_list, deb_name, log) == (["oddpkg"], {"oddpkg": "Odd"}, [])
        assert not (tmp_path / "mark1").exists() and not (tmp_path / "mark2").exists()

    def test_scan_rules(self, tmp_path):
        A = "/usr/share/applications/"
        files = {
            "zh.desktop": desktop_entry("Name=Plain\nName[zh_CN]=中文名\nName[de]=Deutsch\n"),
            "localised.desktop": desktop_entry("Name=Plain\nName[de]=Deutsch\n"),
            "action.desktop": desktop_entry("Name=Main\n", "[Desktop Action new]\nName[zh_CN]=动作\n"),
            "equals.desktop": desktop_entry("Name=a=b = c \n"),
            "barekey.desktop": desktop_entry("Name\n"),
            "hidden.desktop": desktop_entry("Name=H\n", "NoDisplay=true\n"),
            "commented.desktop": desktop_entry("Name=C\n", "# X-NoDisplay=true\n"),
            "capital.desktop": desktop_entry("Name=Cap\n", "NoDisplay=True\nNoDisplay = true\n"),
            "vim.desktop": desktop_entry("Name=White\n"),
            "notes.txt": desktop_entry("Name=N\n"),
            "UPPER.DESKTOP": desktop_entry("Name=U\n"),
            "nodotdesktop": desktop_entry("Name=NoDot\n"),
            "orphan.desktop": desktop_entry("Name=O\n"),
            "empty.desktop": "",
            "latin.desktop": b"[Desktop Entry]\nName=Caf\xe9\n",
            "shared.desktop": desktop_entry("Name=Shared\n"),
            "selfowned.desktop": desktop_entry("Name=Self\n"),
        }
        owner = {name: "pkg-" + name.split(".")[0].lower() for name in files if name != "orphan.desktop"}
        owner["selfowned.desktop"] = "dpkg-query"
        packages = {pkg: [A + name] for name, pkg in owner.items()}
        packages.pop("pkg-shared")
        packages["pkg-one"] = packages["pkg-two"] = [A + "shared.desktop"]
        deb_list, deb_name, log, listing = self.scan(tmp_path, files, packages)
        # several owners stay one text, in the order dpkg prints them
        owner["shared.desktop"] = next(d for d in deb_list if ", " in d)
        assert sorted(owner["shared.desktop"].split(", ")) == ["pkg-one", "pkg-two"]
        assert deb_name == {
            "pkg-zh": "中文名", "pkg-localised": "Deutsch", "pkg-action": "Main", "pkg-equals": "c",
            "pkg-barekey": "Name", "pkg-capital": "Cap", "pkg-nodotdesktop": "NoDot", "pkg-latin": "Café",
            owner["shared.desktop"]: "Shared"}
        # the empty file ("binary" to the probe) is read as UTF-8: listed, but has no name line
        listed = set(deb_name) | {"pkg-empty"}
        assert deb_list == [owner[name] for name in listing if owner.get(name) in listed]
        assert sorted(log) == [["info", "==========discard NoDisplay desktop:commented.desktop"],
                               ["info", "==========discard NoDisplay desktop:hidden.desktop"]]

    def test_first_desktop_file_of_a_package_gives_the_name(self, tmp_path):
        A = "/usr/share/applications/"
        files = {"one.desktop": desktop_entry("Name=One\n"), "two.desktop": desktop_entry("Name=Two\n"),
                 "three.desktop": desktop_entry("Name=Three\n")}
        deb_list, deb_name, log, listing = self.scan(
            tmp_path, files, {"multi": [A + "one.desktop", A + "two.desktop", A + "three.desktop"]})
        first = [n for n in listing if n in files][0]
        assert deb_list == ["multi"] and deb_name == {"multi": files[first].split("Name=")[1].strip()}
        assert log == []

    def test_encoding_problems_skip_the_file_and_the_scan_goes_on(self, tmp_path):
        A = "/usr/share/applications/"
        files = {"unknown.desktop": b"[Desktop Entry]\nName=A\x85\x90\x81b\n",  # file: unknown-8bit
                 "big.desktop": self.BIG,                                       # file: us-ascii, then \xff
                 "good.desktop": desktop_entry("Name=Good\n")}
        packages = {"pkg-" + n.split(".")[0]: [A + n] for n in files}
        deb_list, deb_name, log, _ = self.scan(tmp_path, files, packages)
        assert deb_list == ["pkg-good"] and deb_name == {"pkg-good": "Good"}
        assert sorted(log) == [["error", f"Skipping file {A}big.desktop due to encoding issues"],
                               ["error", f"Skipping file {A}unknown.desktop due to encoding issues"]]

    def test_pattern_characters_in_names_match_only_that_file(self, tmp_path):
        A = "/usr/share/applications/"
        files = {"*.desktop": desktop_entry("Name=Fake\n"), "[pv]*.desktop": desktop_entry("Name=Fake2\n"),
                 "?im.desktop": desktop_entry("Name=Fake3\n"), "real.desktop": desktop_entry("Name=Real\n")}
        deb_list, deb_name, log, _ = self.scan(tmp_path, files, {"realpkg": [A + "real.desktop"],
                                                                 "vpkg": [A + "vim.desktop"]})
        assert (deb_list, deb_name, log) == (["realpkg"], {"realpkg": "Real"}, [])

    def test_special_entries_are_skipped_and_logged(self, tmp_path):
        A = "/usr/share/applications/"
        apps = tmp_path / "applications"
        lay_out(apps, {"good.desktop": desktop_entry("Name=Good\n")})
        os.mkfifo(apps / "fifo.desktop")
        (apps / "folder.desktop").mkdir()
        (apps / "dangling.desktop").symlink_to(tmp_path / "missing")
        (apps / "loop.desktop").symlink_to(apps / "loop.desktop")
        admin = fake_dpkg_admin(tmp_path, {"goodpkg": [A + "good.desktop"]})
        deb_list, deb_name, log = run_json("""
import json, Sulvane.toolbelt as t
from helpers import RecordingLog
log = RecordingLog()
print(json.dumps(list(t.get_desktop_in_sys(log)) + [log.lines]))
""", binds={"/usr/share/applications": apps, "/var/lib/dpkg": admin}, timeout=60)
        assert (deb_list, deb_name) == (["goodpkg"], {"goodpkg": "Good"})
        assert sorted(log) == [["error", f"Skipping {A}{name}.desktop: not a regular file"]
                               for name in ["dangling", "fifo", "folder", "loop"]]

    def test_empty_folder_and_missing_folder(self, tmp_path):
        assert self.scan(tmp_path, {}, {})[:3] == [[], {}, []]
        proc = run_in_namespace("import Sulvane.toolbelt as t\nt.get_desktop_in_sys(None)",
                                tmpfs=["/usr/share"], check=False)
        assert "FileNotFoundError" in proc.stderr


def test_desktop_scan_on_this_machine():
    if not os.path.isdir("/usr/share/applications") or not shutil.which("file"):
        pytest.skip("no desktop folder")
    deb_list, deb_name = toolbelt.get_desktop_in_sys(RecordingLog())
    assert len(deb_list) == len(set(deb_list)) and set(deb_name) <= set(deb_list)
    for deb in deb_list:
        assert subprocess.run(["dpkg-query", "-W", deb.split(", ")[0]], capture_output=True).returncode == 0
