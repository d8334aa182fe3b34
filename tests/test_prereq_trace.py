"""Orlitz.prereq_trace: the interactive trace of the files a running program
opens, run from the dependency checker's command line against real
processes started by the tests."""
import os
import shutil
import signal
import subprocess
import textwrap
import threading
import time
from pathlib import Path

import pytest

from helpers import PYTHON, ROOT, python_env, run_fresh

MACHINE = os.uname().machine
HEADINGS = ["系统内动态库", "自包含系统库", "软件包内文件", "翻译文件", "缓存文件", "字体文件", "其他文件"]


class Tracer:
    """The command line's tracer in a child process, driven like a user at a
    terminal: answers on standard input, Ctrl-C as SIGINT."""

    def __init__(self, cwd, path=None):
        env = python_env()
        if path:
            env["PATH"] = f"{path}{os.pathsep}{env['PATH']}"
        self.proc = subprocess.Popen([PYTHON, str(ROOT / "driver" / "prereq.py"), "--trace"], cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while chunk := os.read(self.proc.stdout.fileno(), 65536):
            self._out += chunk

    @property
    def output(self):
        return self._out.decode()

    def wait_for(self, text, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        while self.output.count(text) < count:
            assert time.monotonic() < deadline and self.proc.poll() is None, self.output
            time.sleep(0.05)

    def answer(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self):
        self.proc.wait(timeout=60)
        self._reader.join(timeout=10)
        return self.proc.returncode, self.output, self.proc.stderr.read().decode()


def result_file(path):
    """The result file as category -> sorted paths, checking its layout."""
    text = Path(path).read_text()
    assert text.endswith("\n\n")
    sections, lines = {}, text.split("\n")
    for heading in HEADINGS:
        assert lines.pop(0) == f"{heading}: "
        entries = []
        while lines[0] != "":
            assert lines[0].startswith("    ")
            entries.append(lines.pop(0)[4:])
        lines.pop(0)
        sections[heading] = sorted(entries)
    assert lines == [""]
    return sections


def test_load_time_folders(tmp_path):
    proc = run_fresh("""
        import os
        import Orlitz.prereq_trace as trace
        os.chdir('/')
        print(trace.cwd); print(trace.save_path)
    """, cwd=tmp_path)
    assert proc.stdout.splitlines() == [str(tmp_path), f"{tmp_path}/open_file"]


@pytest.fixture
def traced(tmp_path):
    """A running program that holds known files open; its command line holds
    shell characters."""
    script = tmp_path / "holder.py"
    script.write_text(textwrap.dedent("""
        import sys, time
        held = [open(path, "rb") for path in sys.argv[2:]]
        print("ready", flush=True)
        time.sleep(600)
    """))
    data = tmp_path / "data"
    data.mkdir()
    files = [data / "notes.txt", data / "state.cache"]
    for path in files:
        path.write_text("x")
    argv = [PYTHON, str(script), f"; touch {tmp_path}/pwned $(touch {tmp_path}/pwned2) [a-z]*", *map(str, files)]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\n"
    yield proc, " ".join(argv), files
    proc.kill()
    proc.wait()


def test_trace_of_a_running_program(tmp_path, traced):
    proc, command, (notes, cache) = traced
    work = tmp_path / "work"
    work.mkdir()
    tracer = Tracer(work)
    tracer.wait_for("请输入运行中的程序的启动命令：")
    tracer.answer(f"no such program; touch {tmp_path}/pwned3")
    tracer.wait_for("请输入运行中的程序的启动命令：", 2)
    tracer.answer("")
    tracer.wait_for("请输入运行中的程序的启动命令：", 3)
    tracer.answer(command)
    tracer.wait_for("=== 按 ctrl c 停止收集")
    time.sleep(2.5)
    tracer.interrupt()
    code, out, err = tracer.finish()
    assert code == 0, err
    prompt = "请输入运行中的程序的启动命令："
    assert out.split("\n") == [
        f"{prompt}=== no such program; touch {tmp_path}/pwned3 未找到请重新输入程序启动命令",
        f"{prompt}===  未找到请重新输入程序启动命令",
        f"{prompt}=== 成功找到程序",
        f"***  {proc.pid} {command}  ***",
        "=== 开始收集程序动态依赖。。。每秒收集一次",
        "=== 按 ctrl c 停止收集",
        "",
        " 收集停止。",
        "=== 创建结果存放目录",
        f"=== 创建完成:  {work}/open_file",
        "=== 保存收集结果:  python3_open_file",
        "=== 保存完成",
        ""]
    assert not any((tmp_path / name).exists() for name in ("pwned", "pwned2", "pwned3"))
    sections = result_file(work / "open_file" / "python3_open_file")
    assert str(notes) in sections["其他文件"] and str(cache) in sections["缓存文件"]
    assert f"/usr/lib/{MACHINE}-linux-gnu/libc.so.6" in sections["系统内动态库"]
    # lsof's column-title line contributes its last title.
    assert "NAME" in sections["其他文件"]

    # A second trace reuses the folder and replaces the file.
    proc.kill()
    proc.wait()
    tracer = Tracer(work)
    tracer.wait_for(prompt)
    tracer.answer(command)
    tracer.wait_for(prompt, 2)
    tracer.interrupt()
    code, out, _ = tracer.finish()
    assert code == 0 and out.endswith(f"{prompt}=== {command} 未找到请重新输入程序启动命令\n{prompt}\n=== 检测结束。。。\n")


def test_interrupt_at_the_prompt_and_end_of_input(tmp_path):
    tracer = Tracer(tmp_path)
    tracer.wait_for("请输入运行中的程序的启动命令：")
    tracer.interrupt()
    code, out, _ = tracer.finish()
    assert (code, out) == (0, "请输入运行中的程序的启动命令：\n=== 检测结束。。。\n")
    tracer = Tracer(tmp_path)
    tracer.proc.stdin.close()
    code, _, err = tracer.finish()
    # The end of input ends the trace; click reports it as an abort.
    assert code == 1 and "Aborted!" in err
    assert not (tmp_path / "open_file").exists()


def lsof_fields(pid, files):
    """lsof's field output (-F0) for a process holding `files`, a list of
    (type, name): one line per set, each field ended by a NUL byte."""
    lines = [f"p{pid}\0g{pid}\0R1\0capp\0u1000\0Luser\0"]
    lines += [f"f{fd}\0ar\0l \0t{kind}\0D0xfe00\0s1000\0i{fd}\0k1\0n{name}\0"
              for fd, (kind, name) in enumerate(files, 3)]
    return "\n".join(lines) + "\n"


@pytest.fixture
def stub_program(tmp_path, path_stubs):
    """pgrep and lsof stand-ins for /opt/app/bin/app, run under a process id
    above the system's limit so no process of the machine has it. Returns
    the listing file the lsof stand-in prints."""
    pid = int(Path("/proc/sys/kernel/pid_max").read_text()) + 1
    listing = tmp_path / "lsof.out"
    path_stubs.add("pgrep", f"""\
        [ "$*" = "-a -x -f -- /opt/app/bin/app --mode=x" ] || exit 1
        echo "{pid} /opt/app/bin/app --mode=x"
        echo "{pid + 1} /opt/app/bin/app --mode=x"
    """)
    path_stubs.add("lsof", f'[ "$*" = "-n -P -p {pid} -F0" ] && cat {listing}\n')
    return pid, listing


def trace_stub_program(cwd, path_stubs):
    tracer = Tracer(cwd, path_stubs.folder)
    tracer.wait_for("请输入运行中的程序的启动命令：")
    tracer.answer("/opt/app/bin/app --mode=x")
    tracer.wait_for("=== 按 ctrl c 停止收集")
    time.sleep(1.5)
    tracer.interrupt()
    return tracer.finish()


def test_paths_are_sorted_into_categories(tmp_path, path_stubs, stub_program):
    pid, listing = stub_program
    names = {
        f"/lib/{MACHINE}-linux-gnu/libz.so.1": "系统内动态库",
        f"/lib/{MACHINE}-linux-gnu/fontconfig.cache": "系统内动态库",
        f"/usr/lib/{MACHINE}-linux-gnu/libQt5Core.so.5.15": "系统内动态库",
        f"/usr/lib/{MACHINE}-linux-gnu/libplain.so": "系统内动态库",
        f"/usr/lib/{MACHINE}-linux-gnu/also": "系统内动态库",
        f"/usr/lib/{MACHINE}-linux-gnu/data.cache": "缓存文件",
        f"/usr/lib/{MACHINE}-linux-gnu/gconv/gconv-modules": "其他文件",
        "/opt/app/lib/libbundled.so.2": "自包含系统库",
        "/opt/app/share/app.png": "软件包内文件",
        "/optical/data": "软件包内文件",
        "/usr/share/fonts/truetype/font.ttf": "字体文件",
        "/usr/share/fonts/cache/fonts.cache": "字体文件",
        "/usr/share/locale/zh_CN/LC_MESSAGES/app.mo": "翻译文件",
        "/var/cache/app/index": "缓存文件",
        "/home/u/.thumbnails.cache": "缓存文件",
        "/etc/app.conf": "其他文件",
        # Names are taken whole: blanks and a socket's address stay as they are.
        "/srv/my data/file name": "其他文件",
        "127.0.0.1:80": "其他文件",
    }
    listing.write_text(lsof_fields(pid, [("REG", name) for name in names]))
    (tmp_path / "open_file").mkdir()
    code, out, err = trace_stub_program(tmp_path, path_stubs)
    assert code == 0, err
    assert f"***  {pid} /opt/app/bin/app --mode=x\n{pid + 1} /opt/app/bin/app --mode=x  ***" in out
    assert f"=== 存放目录已存在:  {tmp_path}/open_file\n=== 保存收集结果:  app_open_file\n" in out
    expected = {heading: [] for heading in HEADINGS}
    for name, heading in names.items():
        expected[heading].append(name)
    # The title of lsof's name column, which the result has always listed.
    expected["其他文件"].append("NAME")
    assert result_file(tmp_path / "open_file" / "app_open_file") == {k: sorted(v) for k, v in expected.items()}


def test_result_file_replaces_what_stands_at_its_path(tmp_path, path_stubs, stub_program):
    pid, listing = stub_program
    listing.write_text(lsof_fields(pid, [("REG", "/etc/app.conf")]))
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    (tmp_path / "open_file").mkdir()
    (tmp_path / "open_file" / "app_open_file").symlink_to(victim)
    code, _, err = trace_stub_program(tmp_path, path_stubs)
    assert code == 0, err
    assert victim.read_text() == "precious\n"
    result = tmp_path / "open_file" / "app_open_file"
    assert not result.is_symlink() and "/etc/app.conf" in result_file(result)["其他文件"]


def test_trace_of_a_program_whose_paths_hold_blanks(tmp_path):
    folder = tmp_path / "My App"
    folder.mkdir()
    program = folder / "holder"
    shutil.copy("/bin/sleep", program)
    data = tmp_path / "data file.txt"
    data.write_text("x")
    # The program holds the data file open from its start (descriptor 3).
    proc = subprocess.Popen(["sh", "-c", 'exec 3<"$1"; exec "$2" 600', "sh", str(data), str(program)])
    try:
        work = tmp_path / "work"
        work.mkdir()
        tracer = Tracer(work)
        tracer.wait_for("请输入运行中的程序的启动命令：")
        deadline = time.monotonic() + 30
        while not Path(f"/proc/{proc.pid}/exe").resolve() == program and time.monotonic() < deadline:
            time.sleep(0.05)
        tracer.answer(f"{program} 600")
        tracer.wait_for("=== 按 ctrl c 停止收集")
        time.sleep(1.5)
        tracer.interrupt()
        code, out, err = tracer.finish()
    finally:
        proc.kill()
        proc.wait()
    assert code == 0, err
    assert "=== 保存收集结果:  holder_open_file\n" in out
    others = result_file(work / "open_file" / "holder_open_file")["其他文件"]
    assert str(data) in others and str(program) in others and "NAME" in others
