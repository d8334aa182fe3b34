"""NewOsDebDepend: the private APT index of the target release, the recording
of dependencies, first-level libraries and symbols, and the package
download with its move and unpacking (shared with the symbol comparison)."""
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import textwrap
from pathlib import Path

import pytest

from helpers import (BUILD_PYTHON, PYTHON, SOURCE_LISTS, RecordingLog, build_deb, compile_c, hand_made_deb,
                     local_repository, python_env, run_fresh, run_in_namespace)
from Sulvane import harvest_packages as hp
from Sulvane.sqlstore import MorvikUpGradeDataBase

# The private APT index under this process's result folder, fixed at import.
APT_CACHE = os.path.expanduser("~/.quend/Sulvane/cache/apt-cache")
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="the private index update runs without sudo only as root")


def collector(tmp_path, deb_dict=None, cls=hp.NewOsDebDepend, target_source="target.list"):
    """A collector whose folders lie in tmp_path instead of the result folder."""
    db = MorvikUpGradeDataBase.create(str(tmp_path / "result.db"))
    cls.target_source = target_source
    try:
        obj = cls(db, RecordingLog(), deb_dict or {}, {})
    finally:
        cls.target_source = ""
    obj.target_source = target_source
    obj.deb_cache = str(tmp_path / "deb-cache")
    obj.apt_cache = str(tmp_path / "apt-cache")
    return obj


# ---- construction -------------------------------------------------------------------


@pytest.mark.parametrize("target_source,list_path", SOURCE_LISTS)
def test_source_list_path_and_private_options(monkeypatch, target_source, list_path):
    monkeypatch.setattr(hp.NewOsDebDepend, "target_source", target_source)
    obj = hp.NewOsDebDepend(None, RecordingLog())
    list_path = list_path.replace("ROOT", str(BUILD_PYTHON.parent))
    assert obj.source_list_path == list_path
    assert obj.deb_depend == {}
    cache = APT_CACHE
    assert obj.apt_conf == (f" -o Dir::Etc::sourceparts={cache}/sourceparts  -o Dir::Etc::sourcelist={list_path}"
                            f"  -o Dir::Cache={cache}  -o Dir::State::Lists={cache}/lists  -c {cache}/private-index.conf")


def test_options_with_unusual_paths_are_quoted(monkeypatch):
    monkeypatch.setattr(hp.NewOsDebDepend, "target_source", "/srv/my lists/it's.list")
    monkeypatch.setattr(hp.NewOsDebDepend, "apt_cache", "/c")
    assert hp.NewOsDebDepend(None, None).apt_conf == (
        " -o Dir::Etc::sourceparts=/c/sourceparts  -o 'Dir::Etc::sourcelist=/srv/my lists/it'\"'\"'s.list'"
        "  -o Dir::Cache=/c  -o Dir::State::Lists=/c/lists  -c /c/private-index.conf")


# ---- the whole collection against a local repository --------------------------------------


def lists_snapshot():
    return sorted((str(p), p.stat().st_size, p.stat().st_mtime_ns)
                  for p in Path("/var/lib/apt/lists").rglob("*") if p.is_file())


@pytest.fixture(scope="module")
def target_repo(tmp_path_factory):
    """A flat repository of the target release, served as a file: source.
    Its Release file lists a Contents file whose content it does not
    match, as a mirror in the middle of a sync serves it."""
    base = tmp_path_factory.mktemp("target")
    work = base / "work"
    work.mkdir()
    debs = [build_deb(work, name, version, files={f"/usr/lib/quend-target/{name}-{version}": f"{name}\n"})
            for name, version in [("debianutils", "99.0"), ("libtinfo6", "99.1"), ("zlib1g", "99.2"),
                                  ("zlib1g", "99.3"), ("quend-vanished", "1.0")]]
    # A renamed library package, a package that only provides a name, and
    # packages that provide installed packages' names with or without
    # replacing the installed version.
    for name, control in [
        ("libqprov1t64", {"Provides": "libqprov1 (= 2.0)", "Replaces": "libqprov1 (<< 2.0)"}),
        ("quend-virtual-provider", {"Provides": "quend-virtual"}),
        ("quend-bash-successor", {"Provides": "bash", "Replaces": "bash (<< 99)"}),
        ("quend-dash-provider", {"Provides": "dash", "Replaces": "dash (<< 0.1)"}),
        ("quend-coreutils-alike", {"Provides": "coreutils"}),
    ]:
        debs.append(build_deb(work, name, "2.0", extra_control=control))
    source_list = local_repository(base / "repo", debs, listed={"Contents-amd64": "usr/bin/x quend/x\n"})
    (base / "repo" / "Contents-amd64").write_text("usr/bin/y quend/y\n")
    # Indexed but gone: its download fails.
    (base / "repo" / "quend-vanished_1.0_amd64.deb").unlink()
    return source_list


SCENARIO = """
    import json, os
    from Sulvane import harvest_packages as hp
    from Sulvane.sqlstore import MorvikUpGradeDataBase

    from helpers import RecordingLog

    log = RecordingLog()
    hp.NewOsDebDepend.target_source = os.environ["TARGET"]
    db = MorvikUpGradeDataBase.create(os.environ["DB"])
    obj = hp.NewOsDebDepend(db, log, json.loads(os.environ["DEB_DICT"]), {})
    result = {"run": obj.run()}
    tables = ["NEWOSREQUIREINFO", "NEWOSINFO", "NEWOSSYMINFO", "NEWOSDEPENDINFO"]
    result["tables"] = {t: db.select_all(f"SELECT * FROM {t}") for t in tables}
    result["log"] = list(log.lines)
    result["apt_cache"] = obj.apt_cache
    result["deb_cache"] = obj.deb_cache
"""


@pytest.fixture(scope="module")
def collected(target_repo, tmp_path_factory):
    """One run() end to end, then the download, move and unpacking of what it
    recorded, from a working folder that already holds an unrelated archive."""
    base = tmp_path_factory.mktemp("run")
    prog = compile_c("const char *zlibVersion(void);\nint main(void) { return zlibVersion() == 0; }",
                     base / "prog", libs=("/lib/x86_64-linux-gnu/libz.so.1",))
    workdir = base / "cwd"
    workdir.mkdir()
    (workdir / "stray_1.0_all.deb").write_text("not ours")
    deb_dict = {"bash": ["/usr/bin/bash", "/usr/share/doc/bash/copyright"], "quend-local": [str(prog)]}
    snippet = SCENARIO + """
    groups = {}
    for deb, name, version, relation in result["tables"]["NEWOSDEPENDINFO"]:
        groups.setdefault(deb, []).append([(name, version, relation)])
    groups["quend-local"].append([("quend-vanished", "", "")])
    log.lines.clear()
    obj.download_deb_depends(groups)
    obj.clean_current_path()
    obj.unzip_deb()
    result["download_log"] = list(log.lines)
    result["outcomes"] = db.select_all("SELECT * FROM NEWOSDOWNLOADINFO")
    result["deb_cache_entries"] = sorted(os.listdir(obj.deb_cache))
    result["unpacked"] = sorted(os.listdir(obj.deb_cache + "/deb/usr/lib/quend-target"))
    result["cwd"] = sorted(os.listdir("."))
    result["versions"] = [obj.new_os_deb_version("zlib1g"), obj.target_os_deb_version("base-files")]
    result["version_log"] = log.lines[-1]
    open(obj.apt_cache + "/lists/marker", "w").close()
    log.lines.clear()
    result["again"] = obj.apt_init()
    result["again_log"] = list(log.lines)
    result["marker_left"] = os.path.exists(obj.apt_cache + "/lists/marker")
    print(json.dumps(result))
    """
    before = lists_snapshot()
    out = run_fresh(snippet, cwd=workdir, env={
        "HOME": str(base / "home"), "TARGET": str(target_repo), "DB": str(base / "result.db"),
        "DEB_DICT": json.dumps(deb_dict)})
    result = json.loads(out.stdout)
    result["lists_unchanged"] = before == lists_snapshot()
    result["prog"] = str(prog)
    result["home"] = str(base / "home")
    result["workdir"] = workdir
    return result


@needs_root
def test_run_builds_the_private_index_and_fills_the_four_tables(collected):
    prog = collected["prog"]
    assert collected["run"] is None
    assert collected["log"] == [["info", "原先没有缓存目录，创建apt缓存目录成功"], ["info", "软件源配置成功"],
                                ["info", "正在获取bash的依赖"], ["info", "正在获取quend-local的依赖"]]
    tables = collected["tables"]
    # Only ELF files are recorded; the copyright file is not.
    assert [row[:2] for row in tables["NEWOSREQUIREINFO"]] == [["bash", "/usr/bin/bash"], ["quend-local", prog]]
    assert "zlibVersion" in tables["NEWOSREQUIREINFO"][1][2].split("\n")
    assert [(deb, file, Path(lib).name, soname, provide) for deb, file, lib, soname, provide in tables["NEWOSINFO"]] == [
        ("bash", "/usr/bin/bash", "libtinfo.so.6", "libtinfo.so.6", ""),
        ("bash", "/usr/bin/bash", "libc.so.6", "libc.so.6", ""),
        ("quend-local", prog, "libz.so.1", "libz.so.1", ""),
        ("quend-local", prog, "libc.so.6", "libc.so.6", ""),
    ]
    # One symbol row per distinct library, in the order first met.
    symbols = tables["NEWOSSYMINFO"]
    assert [(Path(path).name, elf, soname) for path, elf, soname, _ in symbols] == [
        ("libtinfo.so.6", "libtinfo.so.6", "libtinfo.so.6"), ("libc.so.6", "libc.so.6", "libc.so.6"),
        ("libz.so.1", "libz.so.1", "libz.so.1")]
    assert [row[0] for row in symbols] == list(dict.fromkeys(row[2] for row in tables["NEWOSINFO"]))
    assert any(line.startswith("zlibVersion") for line in symbols[2][3].split("\n"))


@needs_root
def test_declared_dependencies_and_owners_of_first_level_libraries(collected):
    declared = subprocess.run(["dpkg-query", "-W", "-f=${Depends}", "bash"], capture_output=True, text=True).stdout
    assert declared == "base-files (>= 2.1.12), debianutils (>= 5.6-0.1)", "the rows below are this bash's"
    # Each package gets the owners of the libraries it links, also those a
    # package before it linked.
    assert collected["tables"]["NEWOSDEPENDINFO"] == [
        ["bash", "base-files", "2.1.12", ">="], ["bash", "debianutils", "5.6-0.1", ">="],
        ["bash", "libtinfo6", "", ""], ["bash", "libc6", "", ""], ["quend-local", "zlib1g", "", ""],
        ["quend-local", "libc6", "", ""]]


@needs_root
def test_download_moves_and_unpacks_what_the_target_offers(collected):
    log = collected["download_log"]
    assert ["error", "在目标源中未找到包：bash 的 base-files (>= 2.1.12) 依赖"] in log
    assert ["error", "在目标源中未找到包：bash 的 libc6 依赖"] in log
    assert ["error", "在目标源中未找到包：quend-local 的 libc6 依赖"] in log
    assert ["info", "apt download zlib1g=99.3"] in log
    assert ["info", "apt download quend-vanished=1.0"] in log
    failed = [text for kind, text in log if text.startswith("下载安装包失败:")]
    assert len(failed) == 1 and "quend-vanished" in failed[0]
    # What the release lacks is recorded as it is judged, what it offers
    # once everything is fetched together.
    assert collected["outcomes"] == [["bash", "base-files (>= 2.1.12)", 0, 0], ["bash", "libc6", 0, 0],
                                     ["quend-local", "libc6", 0, 0], ["bash", "debianutils", 1, 1],
                                     ["bash", "libtinfo6", 1, 1], ["quend-local", "zlib1g", 1, 1]]
    assert collected["deb_cache_entries"] == ["deb", "debianutils_99.0_amd64.deb", "download",
                                              "libtinfo6_99.1_amd64.deb", "zlib1g_99.3_amd64.deb"]
    assert collected["unpacked"] == ["debianutils-99.0", "libtinfo6-99.1", "zlib1g-99.3"]
    # The process's working folder is neither written nor emptied.
    assert collected["cwd"] == ["stray_1.0_all.deb"]


@needs_root
def test_version_queries_and_reinitialised_index(collected):
    assert collected["versions"] == ["99.3", ""]
    assert collected["version_log"][0] == "debug"
    assert re.fullmatch(r"Run apt-cache madison  -o Dir::Etc::sourceparts=\S+  .* zlib1g", collected["version_log"][1])
    assert collected["again"] is True
    assert collected["again_log"][0] == ["info", "原先有缓存目录，删除apt缓存目录，重新创建apt缓存目录成功"]
    assert not collected["marker_left"]


@needs_root
def test_machines_own_package_lists_are_untouched(collected):
    assert collected["lists_unchanged"]
    apt_cache = Path(collected["apt_cache"])
    assert apt_cache == Path(collected["home"]) / ".quend/Sulvane/cache/apt-cache"
    assert any(p.name.endswith("_Release") for p in (apt_cache / "lists").iterdir())
    assert list((apt_cache / "sourceparts").iterdir()) == []


# ---- a failing update ---------------------------------------------------------------------


def test_failed_update_leaves_four_empty_tables(tmp_path, path_stubs):
    path_stubs.add("apt", f'echo "$@" >> {tmp_path}/apt-calls\necho "E: The repository is not signed." >&2\n'
                          'exit 100\n')
    path_stubs.add("sudo", f"touch {tmp_path}/sudo-called\nexit 1\n")
    (tmp_path / "next.list").write_text("deb http://example.invalid/debian next main\n")
    out = run_fresh(SCENARIO + """
    result["deb_cache_exists"] = os.path.exists(obj.deb_cache)
    print(json.dumps(result))
    """, env={"HOME": str(tmp_path / "home"), "TARGET": str(tmp_path / "next.list"), "DB": str(tmp_path / "r.db"),
              "DEB_DICT": json.dumps({"bash": ["/usr/bin/bash"]}), "PATH": os.environ["PATH"]})
    result = json.loads(out.stdout)
    assert result["tables"] == {"NEWOSREQUIREINFO": [], "NEWOSINFO": [], "NEWOSSYMINFO": [], "NEWOSDEPENDINFO": []}
    # APT's own message comes first.
    assert result["log"] == [["info", "原先没有缓存目录，创建apt缓存目录成功"],
                             ["error", "E: The repository is not signed."],
                             ["error", "更新软件源失败，请检查源地址是否正确, 跳过该项检查"]]
    assert not result["deb_cache_exists"]
    assert (tmp_path / "apt-calls").read_text().split()[-1] == "update"
    if os.geteuid() == 0:
        assert not (tmp_path / "sudo-called").exists()


def test_without_target_source_nothing_happens(tmp_path):
    out = run_fresh("""
        import json, os
        from Sulvane import harvest_packages as hp
        from Sulvane.sqlstore import MorvikUpGradeDataBase
        db = MorvikUpGradeDataBase.create(os.environ["DB"])
        obj = hp.NewOsDebDepend(db, None, {"bash": ["/usr/bin/bash"]}, {})
        print(json.dumps([obj.run(), obj.collect_info(),
                          db.select_all("SELECT name FROM sqlite_master"), os.path.exists(obj.cache_path)]))
    """, env={"HOME": str(tmp_path), "DB": str(tmp_path / "r.db")})
    assert json.loads(out.stdout) == [None, None, [], False]


@pytest.fixture
def world_readable_tmp():
    """A folder an unprivileged user can reach (pytest's own is root-only)."""
    folder = Path(tempfile.mkdtemp(prefix="quend-nonroot-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


@needs_root
def test_without_root_the_password_goes_to_sudo_on_standard_input(world_readable_tmp):
    """Run as an unprivileged user: sudo gets the password on its standard
    input, never on its command line, and it is never logged."""
    home, stubs = world_readable_tmp / "home", world_readable_tmp / "stubs"
    for folder in (home, stubs):
        folder.mkdir()
    (stubs / "sudo").write_text(textwrap.dedent(f"""\
        #!/bin/sh
        IFS= read -r password
        printf '%s' "$password" > {home}/sudo-stdin
        printf '%s\\n' "$@" > {home}/sudo-argv
        exit 0
    """))
    (stubs / "sudo").chmod(0o755)
    shutil.chown(home, 65534, 65534)
    (world_readable_tmp / "next.list").write_text("deb http://example.invalid/debian next main\n")
    password = "s3cret 'with; quote"
    snippet = SCENARIO.replace("obj = hp.NewOsDebDepend(",
                               f"hp.NewOsDebDepend.password = {password!r}\n    obj = hp.NewOsDebDepend(")
    snippet += """
    print(json.dumps(result))
    """
    env = python_env({"HOME": str(home), "TARGET": str(world_readable_tmp / "next.list"), "DB": str(home / "r.db"),
                      "DEB_DICT": "{}",
                      "PATH": f"{stubs}:{os.environ['PATH']}"})
    proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PYTHON, "-c",
                           textwrap.dedent(snippet)], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert (home / "sudo-stdin").read_text() == password
    argv = (home / "sudo-argv").read_text().split("\n")
    assert argv[:3] == ["-S", "apt", "-o"] and argv[-2] == "update"
    assert not any("s3cret" in arg for arg in argv)
    # The stand-in sudo built no index: an update that yields no package.
    assert ["error", f"{world_readable_tmp / 'next.list'} 中没有本机架构（amd64）的软件包"] in result["log"]
    assert not any("s3cret" in text for _, text in result["log"])


# A .list target is a path: the backup carries the list's base name.
@pytest.mark.parametrize("target_source, backup", [
    ("abc", r"apt-cache-abc-\d{6}-\d{4}"),
    ("/srv/lists/next.list", r"apt-cache-next\.list-\d{6}-\d{4}"),
])
def test_apt_quit_renames_the_cache_with_source_and_time(tmp_path, target_source, backup):
    obj = collector(tmp_path, target_source=target_source)
    os.makedirs(obj.apt_cache)
    obj.apt_quit()
    renamed = [p.name for p in tmp_path.iterdir() if p.name.startswith("apt-cache")]
    assert len(renamed) == 1 and re.fullmatch(backup, renamed[0])
    with pytest.raises(FileNotFoundError):
        obj.apt_quit()


@pytest.mark.parametrize("content", [None, "", "# only a comment\n\n", "/folder"])
def test_a_missing_or_empty_source_list_is_a_failed_update(tmp_path, path_stubs, content):
    path_stubs.add("apt", f'touch {tmp_path}/apt-called\n')
    path_stubs.add("sudo", f'touch {tmp_path}/apt-called\n')
    source_list = tmp_path / "next.list"
    if content == "/folder":
        source_list.mkdir()
    elif content is not None:
        source_list.write_text(content)
    obj = collector(tmp_path, target_source=str(source_list))
    assert obj.apt_update() is False
    assert not (tmp_path / "apt-called").exists()
    assert obj.log.lines == [("error", f"{source_list} 中没有可用的软件源"),
                             ("error", "更新软件源失败，请检查源地址是否正确, 跳过该项检查")]


def suite_for_another_architecture(folder, packages):
    """A repository with a suite whose one Packages list is arm64's: APT
    fetches it for a source list that asks for arm64 alone."""
    lists = folder / "dists" / "next" / "main" / "binary-arm64"
    lists.mkdir(parents=True)
    shutil.copy(packages, lists / "Packages")
    subprocess.run("apt-ftparchive -o APT::FTPArchive::Release::Architectures=arm64 "
                   "-o APT::FTPArchive::Release::Components=main release dists/next > Release && "
                   "mv Release dists/next/", shell=True, cwd=folder, check=True, capture_output=True)
    source_list = folder.with_name("suite.list")
    source_list.write_text(f"deb [trusted=yes arch=arm64] file:{folder} next main\n")
    return source_list


@needs_root
@pytest.mark.parametrize("case", ["source packages only", "empty Packages list", "another architecture",
                                  "every architecture in another's list"])
def test_an_update_that_yields_no_package_of_this_machine_is_a_failed_update(tmp_path, case):
    """APT updates each of these without a complaint; every target-release
    check would then find the release empty."""
    work = tmp_path / "work"
    work.mkdir()
    debs = {"source packages only": [build_deb(work, "quend-src", "2.0")], "empty Packages list": [],
            "another architecture": [build_deb(work, "quend-arm", "2.0", arch="arm64")],
            "every architecture in another's list": [build_deb(work, "quend-doc", "2.0", arch="all")]}[case]
    source_list = local_repository(tmp_path / "repo", debs)
    if case == "source packages only":
        source_list.write_text(source_list.read_text().replace("deb ", "deb-src ", 1))
    if case == "every architecture in another's list":
        source_list = suite_for_another_architecture(tmp_path / "suite", tmp_path / "repo" / "Packages")
    out = run_fresh(SCENARIO + """
    print(json.dumps(result))
    """, env={"HOME": str(tmp_path / "home"), "TARGET": str(source_list), "DB": str(tmp_path / "r.db"),
              "DEB_DICT": "{}"})
    result = json.loads(out.stdout)
    assert result["log"] == [["info", "原先没有缓存目录，创建apt缓存目录成功"],
                             ["error", f"{source_list} 中没有本机架构（amd64）的软件包"],
                             ["error", "更新软件源失败，请检查源地址是否正确, 跳过该项检查"]]
    assert result["tables"]["NEWOSDEPENDINFO"] == []


@needs_root
def test_the_machines_update_hooks_and_index_targets_do_not_run(target_repo, tmp_path):
    """A hook in the machine's apt.conf.d (faked in a private namespace)
    would run on every update, and an index target such as apt-file's
    Contents would be fetched, failing where the mirror's Contents file
    does not match its Release file; the private index clears both and
    keeps the machine's other settings."""
    conf_d = tmp_path / "apt.conf.d"
    shutil.copytree("/etc/apt/apt.conf.d", conf_d, symlinks=True)
    marker = tmp_path / "hook-ran"
    for hook in ("Pre-Invoke", "Post-Invoke", "Post-Invoke-Success"):
        (conf_d / f"99quend-{hook}").write_text(f'APT::Update::{hook} {{ "touch {marker}-{hook}"; }};\n')
    (conf_d / "99quend-other").write_text('Acquire::Retries "7";\n')
    (conf_d / "99quend-contents").write_text(
        'Acquire::IndexTargets::deb::Contents-quend { MetaKey "$(COMPONENT)/Contents-$(ARCHITECTURE)";'
        ' flatMetaKey "Contents-$(ARCHITECTURE)"; ShortDescription "Contents-$(ARCHITECTURE)";'
        ' Description "$(RELEASE) Contents"; flatDescription "$(RELEASE) Contents"; };\n')
    proc = run_in_namespace(f"""
        import json, os, subprocess
        from Sulvane import harvest_packages as hp
        hp.NewOsDebDepend.target_source = {str(target_repo)!r}
        hp.NewOsDebDepend.apt_cache = {str(tmp_path / "apt-cache")!r}
        obj = hp.NewOsDebDepend(None, None)
        os.makedirs(obj.apt_cache)
        from helpers import RecordingLog
        obj.log = RecordingLog()
        result = [obj.apt_init(), obj.target_os_deb_version("zlib1g"),
                  [name for name in os.listdir({str(tmp_path)!r}) if name.startswith("hook-ran")]]
        # The same update with the machine's index targets fails.
        plain = obj.apt_conf.split("  -c ")[0]
        result.append(subprocess.run("apt-get" + plain + " update", shell=True, capture_output=True).returncode)
        print(json.dumps(result))
    """, binds={"/etc/apt/apt.conf.d": conf_d})
    assert json.loads(proc.stdout.splitlines()[-1]) == [True, "99.3", [], 100]
    config = subprocess.run(f"unshare -m sh -c 'mount --bind {conf_d} /etc/apt/apt.conf.d && "
                            f"apt-config -c {tmp_path}/apt-cache/private-index.conf dump'",
                            shell=True, capture_output=True, text=True).stdout
    assert 'Acquire::Retries "7";' in config and "hook-ran" not in config


# ---- recording rules, with the collector's members given by the test ------------------------


class Scripted(hp.NewOsDebDepend):
    """File types, symbols and first-level libraries of imaginary packages;
    the owner lookup and the database are real."""

    types = {}
    depends = {}
    libraries = {}
    provide_calls = []

    def parse_file_type(self, file):
        return self.types.get(file, "")

    def get_nm_require_res(self, file):
        return f"req:{file}"

    def get_nm_provide_res(self, path):
        self.provide_calls.append(path)
        return f"prov:{path}"

    def get_so_name(self, path):
        return Path(path).name

    def get_elf_depends(self, file, deb_file_name_list):
        return self.libraries.get(file)

    def get_deb_depend(self, deb):
        return [list(group) for group in self.depends.get(deb, [])]


@pytest.fixture
def dpkg_owners(path_stubs, tmp_path):
    """dpkg -S answering from a table; every query is logged."""
    def install(owners):
        cases = "\n".join(f'  "{path}") echo "{owner}:amd64: {path}"; exit 0;;' for path, owner in owners.items())
        path_stubs.add("dpkg", f"""\
            echo "$3" >> {tmp_path}/dpkg-calls
            case "$3" in
            {cases}
            esac
            exit 1
        """)
        return lambda: lines(tmp_path / "dpkg-calls")
    return install


def test_owner_attribution_and_row_order(tmp_path, dpkg_owners):
    calls = dpkg_owners({"/usr/lib/libfoo.so.1": "libfoo1", "/usr/lib/libbar.so.1": "libbar1",
                         "/lib/libbaz.so.1": "libbaz1"})
    Scripted.types = {"/p1/bin/a": "exe", "/p2/bin/b": "exe", "/p2/lib/libown.so": "lib", "/p3/bin/c": "exe",
                      "/p4/bin/d": "exe"}
    Scripted.depends = {
        # libbar1 is named first in its or-group, libfoo1 only second.
        "p1": [[("libc6", "2.28", ">=")], [("libbar1", "", ""), ("libfoo1", "", "")]],
        "p2": [[("libfoo1", "", "")]],
    }
    Scripted.libraries = {
        "/p1/bin/a": ["/usr/lib/libfoo.so.1", "/usr/lib/libbar.so.1", "/usr/lib/libbaz.so.1"],
        "/p2/bin/b": ["/usr/lib/libfoo.so.1", "/usr/lib/libfoo.so.1"],
        "/p2/lib/libown.so": [],
        "/p3/bin/c": None,
        "/p4/bin/d": ["/usr/lib/libbar.so.1"],
    }
    Scripted.provide_calls = []
    obj = collector(tmp_path, {"p1": ["/p1/bin/a", "/p1/share/doc/x"], "p2": ["/p2/bin/b", "/p2/lib/libown.so"],
                               "p3": ["/p3/bin/c"], "p4": ["/p4/bin/d"]}, cls=Scripted)
    obj.create_table()
    os.makedirs(obj.deb_cache + "/leftover")
    obj.get_deb_elf_depend()
    db = obj.database
    assert os.listdir(obj.deb_cache) == []
    assert db.select_all("SELECT * FROM NEWOSREQUIREINFO") == [
        ("p1", "/p1/bin/a", "req:/p1/bin/a"), ("p2", "/p2/bin/b", "req:/p2/bin/b"),
        ("p2", "/p2/lib/libown.so", "req:/p2/lib/libown.so"), ("p3", "/p3/bin/c", "req:/p3/bin/c"),
        ("p4", "/p4/bin/d", "req:/p4/bin/d")]
    assert db.select_all("SELECT debname, file, ldd, soname, provide FROM NEWOSINFO") == [
        ("p1", "/p1/bin/a", "/usr/lib/libfoo.so.1", "libfoo.so.1", ""),
        ("p1", "/p1/bin/a", "/usr/lib/libbar.so.1", "libbar.so.1", ""),
        ("p1", "/p1/bin/a", "/usr/lib/libbaz.so.1", "libbaz.so.1", ""),
        ("p2", "/p2/bin/b", "/usr/lib/libfoo.so.1", "libfoo.so.1", ""),
        ("p2", "/p2/bin/b", "/usr/lib/libfoo.so.1", "libfoo.so.1", ""),
        ("p4", "/p4/bin/d", "/usr/lib/libbar.so.1", "libbar.so.1", "")]
    assert db.select_all("SELECT * FROM NEWOSSYMINFO") == [
        (f"/usr/lib/{name}", name, name, f"prov:/usr/lib/{name}") for name in ("libfoo.so.1", "libbar.so.1", "libbaz.so.1")]
    assert Scripted.provide_calls == ["/usr/lib/libfoo.so.1", "/usr/lib/libbar.so.1", "/usr/lib/libbaz.so.1"]
    # libfoo1 (only a second alternative) and libbaz1 (found under /lib) are
    # added to p1; p2 declares libfoo1; p4 links libbar, which p1 met
    # first, and gets libbar1 all the same.
    assert db.select_all("SELECT * FROM NEWOSDEPENDINFO") == [
        ("p1", "libc6", "2.28", ">="), ("p1", "libbar1", "", ""), ("p1", "libfoo1", "", ""),
        ("p1", "libfoo1", "", ""), ("p1", "libbaz1", "", ""), ("p2", "libfoo1", "", ""), ("p4", "libbar1", "", "")]
    # Each distinct library is looked up once.
    assert calls() == ["/usr/lib/libfoo.so.1", "/usr/lib/libbar.so.1", "/usr/lib/libbaz.so.1", "/lib/libbaz.so.1"]
    assert obj.log.lines == [("info", f"正在获取{p}的依赖") for p in ("p1", "p2", "p3", "p4")]


@pytest.mark.parametrize("so_name,owners,declared,result,queried", [
    ("/lib/x86_64-linux-gnu/libc.so.6", {"/lib/x86_64-linux-gnu/libc.so.6": "libc6"}, [], "libc6",
     ["/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"]),
    ("/usr/lib/libz.so.1", {"/usr/lib/libz.so.1": "zlib1g"}, ["zlib1g"], None, ["/usr/lib/libz.so.1", "/lib/libz.so.1"]),
    ("/usr/lib/libz.so.1", {"/usr/lib/libz.so.1": "zlib1g", "/lib/libz.so.1": "zlib-old"}, ["zlib1g"], "zlib-old",
     ["/usr/lib/libz.so.1", "/lib/libz.so.1"]),
    # The path reaches dpkg as one argument.
    ("/opt/x/lib y.so", {"/opt/x/lib y.so": "spaced"}, [], "spaced", ["/usr/opt/x/lib y.so", "/opt/x/lib y.so"]),
])
def test_owner_lookup(tmp_path, dpkg_owners, so_name, owners, declared, result, queried):
    calls = dpkg_owners(owners)
    assert collector(tmp_path).dpkg_S_file(so_name, declared) == result
    assert calls() == queried


def test_declared_dependencies_of_real_and_unknown_packages(tmp_path):
    obj = collector(tmp_path)
    names = [[alt[0] for alt in group] for group in obj.get_deb_depend("bash")]
    assert ["base-files"] in names and ["debianutils"] in names
    assert obj.get_deb_depend("quend-no-such-package") == []
    assert obj.get_deb_depend(f"bash;touch {tmp_path}/pwned") == []
    assert not (tmp_path / "pwned").exists()


def test_saving_needs_three_values_per_alternative(tmp_path):
    obj = collector(tmp_path)
    obj.create_table()
    obj.save_deb_depends_to_db({"p": [[("a", "1", ">="), ("b", "", "")]], "q": []})
    assert obj.database.select_all("SELECT * FROM NEWOSDEPENDINFO") == [("p", "a", "1", ">="), ("p", "b", "", "")]
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        obj.save_deb_depends_to_db({"p": [[("a", "1")]]})
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 3\)"):
        obj.save_deb_depends_to_db({"p": [[("a", "1", ">=", "x")]]})


# ---- download rules, with apt stubbed ---------------------------------------------------------


@pytest.fixture
def apt_stubs(path_stubs, tmp_path):
    """apt-cache madison answering from files; apt download succeeding for
    everything but names starting with "bad"."""
    answers = tmp_path / "madison"
    answers.mkdir()
    path_stubs.add("apt-cache", f"""\
        for last; do :; done
        echo "$last" >> {tmp_path}/queries
        cat {answers}/"$last" 2>/dev/null
        exit 0
    """)
    path_stubs.add("apt", f"""\
        for last; do :; done
        echo "$last $(pwd)" >> {tmp_path}/downloads
        case "$last" in bad*) echo "E: cannot fetch $last" >&2; exit 100;; esac
        touch "${{last%%=*}}_${{last#*=}}_amd64.deb"
    """)
    return answers


def lines(path):
    return path.read_text().splitlines() if path.exists() else []


# (package, or-group) -> what the release makes of it: the package and
# version fetched, or None for the error line of a dependency it does not meet.
JUDGED = [
    ("a", [("zlib1g", "99.3", ">=")], "zlib1g=99.3"),
    ("a", [("zlib1g", "99.3", "<")], "zlib1g=99.2"),
    ("a", [("zlib1g", "100", ">=")], None),
    # An alternative is met by any member.
    ("a", [("quend-absent", "", ""), ("debianutils", "", "")], "debianutils=99.0"),
    # A versioned Provides meets the relation it satisfies, an unversioned
    # one only a dependency without a version.
    ("a", [("libqprov1", "2.0", "=")], "libqprov1t64=2.0"),
    ("a", [("libqprov1", "3", ">=")], None),
    ("a", [("quend-virtual", "", "")], "quend-virtual-provider=2.0"),
    ("a", [("quend-virtual", "1", ">=")], None),
    ("a", [("quend-vanished", "", "")], "quend-vanished=1.0"),
    # The same group again for the same package is judged once; another
    # package gets its own judgement, and what is fetched already is not
    # fetched again.
    ("a", [("zlib1g", "100", ">=")], None),
    ("b", [("zlib1g", "100", ">=")], None),
    ("b", [("zlib1g", "99.3", ">=")], "zlib1g=99.3"),
]


@needs_root
def test_dependencies_are_judged_with_provides_versions_and_alternatives(target_repo, tmp_path, monkeypatch):
    groups = {}
    for deb, group, _ in JUDGED:
        groups.setdefault(deb, []).append(group)
    monkeypatch.setattr(hp.NewOsDebDepend, "apt_cache", str(tmp_path / "apt-cache"))
    obj = collector(tmp_path, target_source=str(target_repo))
    assert obj.apt_init()
    obj.log.lines.clear()
    obj.download_deb_depends(groups)
    errors = [text for kind, text in obj.log.lines if kind == "error"]
    downloads = [text for kind, text in obj.log.lines if text.startswith("apt download ")]
    assert errors == ["在目标源中未找到包：a 的 zlib1g (>= 100) 依赖", "在目标源中未找到包：a 的 libqprov1 (>= 3) 依赖",
                      "在目标源中未找到包：a 的 quend-virtual (>= 1) 依赖", "在目标源中未找到包：b 的 zlib1g (>= 100) 依赖",
                      "release package quend-vanished not judged: it could not be downloaded"]
    assert obj.not_judged == {"quend-vanished": "it could not be downloaded"}
    assert downloads == ["apt download " + wanted for wanted in dict.fromkeys(w for _, _, w in JUDGED if w)]
    failed = [text for kind, text in obj.log.lines if text.startswith("下载安装包失败:")]
    assert len(failed) == 1 and "quend-vanished" in failed[0]
    assert obj.database.select_all("SELECT * FROM NEWOSDOWNLOADINFO") == [
        ("a", "zlib1g (>= 100)", 0, 0), ("a", "libqprov1 (>= 3)", 0, 0), ("a", "quend-virtual (>= 1)", 0, 0),
        ("b", "zlib1g (>= 100)", 0, 0), ("a", "zlib1g", 1, 1), ("a", "zlib1g", 1, 1), ("a", "debianutils", 1, 1),
        ("a", "libqprov1t64", 1, 1), ("a", "quend-virtual-provider", 1, 1)]
    obj.clean_current_path()
    assert sorted(os.listdir(obj.deb_cache)) == sorted(
        ["download", "debianutils_99.0_amd64.deb", "libqprov1t64_2.0_amd64.deb", "quend-virtual-provider_2.0_amd64.deb",
         "zlib1g_99.2_amd64.deb", "zlib1g_99.3_amd64.deb"])


@needs_root
def test_successors_of_installed_packages(target_repo, tmp_path, monkeypatch):
    """What takes this machine's packages away in the upgrade: a newer
    version of the name, or a package that replaces the installed version
    and provides the name."""
    monkeypatch.setattr(hp.NewOsDebDepend, "apt_cache", str(tmp_path / "apt-cache"))
    obj = collector(tmp_path, target_source=str(target_repo))
    assert obj.apt_init()
    installed = {name: subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                                      text=True).stdout for name in ("debianutils", "zlib1g", "bash", "dash")}
    assert installed["zlib1g"].startswith("1:") and not installed["debianutils"].startswith(("99", "1:"))
    assert obj.new_os_deb_successors(["debianutils", "zlib1g:amd64", "bash", "dash", "coreutils",
                                      "quend-not-installed"]) == {
        # zlib1g's epoch makes the installed version the newer one.
        "debianutils": "debianutils", "zlib1g:amd64": "", "bash": "quend-bash-successor", "dash": "",
        "coreutils": "", "quend-not-installed": ""}


def test_nothing_to_download_records_nothing(tmp_path, apt_stubs):
    obj = collector(tmp_path)
    obj.download_deb_depends({"a": [], "b": []})
    assert obj.log.lines == [] and not (tmp_path / "queries").exists()
    assert obj.database.select_all("SELECT name FROM sqlite_master") == []


@pytest.mark.parametrize("listing,version", [
    ("libfoo1 | 2.3-1 | main\nlibfoo1 | 9 | other\n", "2.3-1"),
    ("no bars here\nlibfoo1 | 9 | other\n", ""),
    ("", ""),
    ("libfoo1|\t1:4.0~rc1 \n", "1:4.0~rc1"),
])
def test_listed_version_is_the_first_lines_second_field(tmp_path, apt_stubs, listing, version):
    (apt_stubs / "libfoo1").write_text(listing)
    obj = collector(tmp_path)
    assert obj.target_os_deb_version("libfoo1") == version
    assert obj.new_os_deb_version("libfoo1") == version
    assert obj.log.lines == [("debug", f"Run apt-cache madison {obj.apt_conf} -- libfoo1")]


def test_undecodable_listing_raises(tmp_path, apt_stubs):
    (apt_stubs / "libfoo1").write_bytes(b"libfoo1 | \xff | main\n")
    with pytest.raises(UnicodeDecodeError):
        collector(tmp_path).target_os_deb_version("libfoo1")


# ---- moving and unpacking -------------------------------------------------------------------


def test_only_downloaded_archives_are_moved(tmp_path, monkeypatch):
    obj = collector(tmp_path)
    download = Path(obj.deb_cache) / "download"
    (download / "sub.deb").mkdir(parents=True)
    (download / "a_1_all.deb").write_text("a")
    (download / "notes.txt").write_text("n")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "mine_1_all.deb").write_text("keep")
    obj.clean_current_path()
    assert sorted(os.listdir(obj.deb_cache)) == ["a_1_all.deb", "download"]
    assert sorted(os.listdir(download)) == ["notes.txt", "sub.deb"]
    assert (tmp_path / "mine_1_all.deb").exists()
    # An archive of the same name already in the cache is an error.
    (download / "a_1_all.deb").write_text("again")
    with pytest.raises(shutil.Error):
        obj.clean_current_path()


def test_clean_without_downloads_does_nothing(tmp_path):
    obj = collector(tmp_path)
    obj.clean_current_path()
    assert not Path(obj.deb_cache).exists()


def test_unzip_unpacks_regular_archives_only(tmp_path):
    obj = collector(tmp_path)
    cache = Path(obj.deb_cache)
    (cache / "deb").mkdir(parents=True)
    (cache / "download").mkdir()
    build_deb(cache, "quend-one", files={"/usr/share/quend/one": "1"})
    build_deb(cache, "quend-two", files={"/usr/share/quend/two": "2"})
    shutil.rmtree(cache / "quend-one_1.0_root")
    shutil.rmtree(cache / "quend-two_1.0_root")
    (cache / "linked.deb").symlink_to(cache / "quend-one_1.0_amd64.deb")
    (cache / "readme").write_text("not an archive")
    obj.unzip_deb()
    assert sorted(p.name for p in (cache / "deb/usr/share/quend").iterdir()) == ["one", "two"]


def test_unzip_names_the_archives_that_fail_and_unpacks_the_others(tmp_path):
    """No archive at all, and one with a member dpkg-deb refuses: each is
    logged with dpkg's message and its package named as not judged."""
    obj = collector(tmp_path)
    cache = Path(obj.deb_cache)
    cache.mkdir()
    (cache / "broken_1_all.deb").write_text("garbage")
    hand_made_deb(cache / "quend-dots_2.0_all.deb", "quend-dots", "2.0", members={"./../escape": b"x"})
    build_deb(cache, "quend-zgood", files={"/usr/share/quend/good": "1"})
    shutil.rmtree(cache / "quend-zgood_1.0_root")
    obj.unzip_deb()
    assert (cache / "deb/usr/share/quend/good").read_text() == "1"
    assert not (tmp_path / "escape").exists()
    # In the order the folder lists them: dpkg's message, then what follows.
    errors = sorted(zip(*[iter(text for kind, text in obj.log.lines if kind == "error")] * 2))
    assert len(errors) == 2
    assert errors[0][0].startswith("ERROR: 解压安装包broken_1_all.deb失败:dpkg-deb: error:")
    assert errors[1][0].startswith("ERROR: 解压安装包quend-dots_2.0_all.deb失败:") and "'..'" in errors[1][0]
    assert [second for _, second in errors] == [
        "release package broken not judged: its archive could not be unpacked",
        "release package quend-dots not judged: its archive could not be unpacked"]
    assert obj.not_judged == dict.fromkeys(["broken", "quend-dots"], "its archive could not be unpacked")


@needs_root
def test_unpacked_target_packages_are_inert(tmp_path):
    """dpkg run by root unpacks set-id bits and device nodes as the archive
    holds them; the target tree keeps neither, and the package cache that
    holds it is its owner's alone, also when an archive fails half-way."""
    def special_files(root):
        os.chmod(root / "usr/bin/quend-setuid", 0o4755)
        os.chmod(root / "usr/bin/quend-setgid", 0o2755)
        os.mknod(root / "usr/share/quend-null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))

    obj = collector(tmp_path)
    cache = Path(obj.deb_cache)
    cache.mkdir(mode=0o755)
    build_deb(cache, "quend-special", files={"/usr/bin/quend-setuid": "#!/bin/sh\n", "/usr/bin/quend-setgid": "#!/bin/sh\n",
                                             "/usr/share/quend-keep": "data\n"}, before_pack=special_files)
    shutil.rmtree(cache / "quend-special_1.0_root")
    assert "crw" in subprocess.run(["dpkg-deb", "-c", cache / "quend-special_1.0_amd64.deb"], capture_output=True,
                                   text=True).stdout
    tree = cache / "deb"

    def assert_inert():
        assert stat.S_IMODE(cache.stat().st_mode) == 0o700
        assert (tree / "usr/share/quend-keep").read_text() == "data\n"
        assert not os.path.lexists(tree / "usr/share/quend-null")
        for name in ("quend-setuid", "quend-setgid"):
            assert stat.S_IMODE((tree / "usr/bin" / name).stat().st_mode) == 0o755

    obj.unzip_deb()
    assert_inert()
    (cache / "broken_1_all.deb").write_text("garbage")
    obj.unzip_deb()
    assert list(obj.not_judged) == ["broken"]
    assert_inert()
