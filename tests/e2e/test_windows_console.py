"""Console output of the Windows build: colour and wide text on a real console, escape
sequences kept for MSYS and Cygwin terminals, Unicode arguments and file names.

The console cases need wine: a pseudo-terminal gives the program a wine console (one
without virtual-terminal processing at start, so the program's attribute translation
is what colours the text), and wine shows that console on the terminal, attributes
as escape sequences and text as UTF-8. The pipe cases use dravo_parent_launcher.exe to
give the program a standard output that is a named pipe.
"""
import io
import os
import re
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import DRAVO_CMD, WINDOWS, SlowPipe, clean_env, run_dravo, run_on_pty
from screen import Screen

pytestmark = pytest.mark.skipif(not WINDOWS, reason="the Windows build's console")
WINE = WINDOWS and os.path.basename(DRAVO_CMD[0]).startswith("wine")
needs_wine = pytest.mark.skipif(not WINE, reason="a wine console on a pseudo-terminal")

EXE = Path(DRAVO_CMD[-1]) if WINDOWS else None
LAUNCHER = EXE.with_name("dravo_parent_launcher.exe") if WINDOWS else None
SEP = "=" * 37
SGR = re.compile(r"\x1b\[[0-9;]*m")


def on_console(*args, env=None, cwd=None, timeout=60):
    """Runs the program on a wine console shown on a pseudo-terminal, colour allowed
    unless env says otherwise; returns its exit status and the terminal's text, with
    line ends as bare line feeds, and wine's cursor and line-erase sequences and the
    blanks at line ends taken out (wine draws those now as blanks, now by erasing the
    rest of the line); colour sequences stay."""
    # No progress line: on a loaded machine even a small run lasts long enough to draw
    # one, and this text keeps what a carriage return would have drawn over.
    full_env = {"NO_COLOR": None, "TERM": "xterm", "DRAVO_PROGRESS": "0"}
    full_env.update(env or {})
    code, out = run_on_pty(*args, env=full_env, cwd=cwd, timeout=timeout)
    text = out.decode("utf-8", "replace")
    for noise in ("\x1b[?25l", "\x1b[?25h", "\x1b[K", "\r"):
        text = text.replace(noise, "")
    return code, re.sub(r" +\n", "\n", text)


def colour_runs(text):
    """The text cut into (SGR sequence before it or "", plain text) pieces."""
    pieces, last, current = [], 0, ""
    for m in SGR.finditer(text):
        if m.start() > last:
            pieces.append((current, text[last:m.start()]))
        current, last = m.group(), m.end()
    if last < len(text):
        pieces.append((current, text[last:]))
    return pieces


@needs_wine
def test_console_shows_the_failure_report_in_red_and_chinese():
    code, text = on_console("foo")
    assert code == 1
    message = 'unknown command "foo" for "dravo"'
    # Standard error's lines are plain; the report on standard output is red, with its
    # Chinese text intact. (The reset after it is not seen here: wine draws an attribute
    # change only with the next character.)
    assert SGR.sub("", text) == (f"Error: {message}\nRun 'dravo --help' for usage.\n"
                                 f"{SEP}\n命令执行出错!\n{message}\n{SEP}\n")
    runs = colour_runs(text)
    assert runs[0] == ("", f"Error: {message}\nRun 'dravo --help' for usage.\n")
    assert runs[1] == ("\x1b[31m", f"{SEP}\n命令执行出错!\n{message}\n{SEP}\n")


@needs_wine
def test_console_shows_success_in_green(tmp_path):
    (tmp_path / "源").mkdir()
    (tmp_path / "源" / "文件.txt").write_text("内容")
    code, text = on_console("zip", "-p", "源", "-o", "包.zip", cwd=tmp_path)
    assert code == 0
    assert colour_runs(text)[0] == ("\x1b[32m", "已创建压缩文件, 包.zip\n")
    assert zipfile.ZipFile(tmp_path / "包.zip").namelist() == ["文件.txt"]


@needs_wine
@pytest.mark.parametrize("env", [{}, {"DRAVO_PROGRESS": "0"}], ids=["shown", "off"])
def test_console_progress_line_drawn_then_erased(tmp_path, env):
    src = tmp_path / "源"
    (src / "大").mkdir(parents=True)
    (src / "大" / "随机.bin").write_bytes(os.urandom(3 << 20))  # more than a pipe and the write buffer hold
    for i in range(20):
        (src / f"f{i}.txt").write_text("x" * i)
    # The archive goes into a pipe that the test reads only once the line has shown the
    # big file (or, with the line off, a second after the run opened it): the run lasts
    # that long whatever the machine's speed.
    (tmp_path / "out").mkdir()
    out = SlowPipe(tmp_path / "out" / "包.zip", hold=1.0 if env else None)
    full_env = {"NO_COLOR": None, "TERM": "xterm", **env}
    try:
        code, data = run_on_pty("zip", "-p", "源", "-o", "out/包.zip", env=full_env, cwd=tmp_path, columns=80,
                                timeout=120, when=() if env else ("随机.bin".encode(), out.release))
    finally:
        out.close()
    assert code == 0, data
    screen = Screen(data, 80)
    assert screen.text() == ["已创建压缩文件, out/包.zip"]
    drawn = [f for f in screen.frames if f.startswith("压缩 ")]
    if env:
        assert drawn == [] and "压缩 ".encode() not in data
    else:
        assert drawn and all("个条目" in f and "/s" in f for f in drawn), drawn
        assert any(f.endswith("大/随机.bin") for f in drawn), drawn
    assert len(zipfile.ZipFile(io.BytesIO(out.data)).namelist()) == 22


@needs_wine
@pytest.mark.parametrize("env", [{"NO_COLOR": "1"}, {"NO_COLOR": None, "TERM": "dumb"}], ids=["NO_COLOR", "dumb"])
def test_console_without_colour(env):
    code, text = on_console("foo", env=env)
    assert code == 1
    assert not SGR.search(text), repr(text)
    assert f"{SEP}\n命令执行出错!\n" in text


@pytest.mark.parametrize("name,coloured", [
    ("msys-1888ae32e00d56aa-pty0-to-master", True),
    ("cygwin-1888ae32e00d56aa-pty3-from-master", True),
    ("msys-1888ae32e00d56aa-pty0-to-slave", False),
    ("msys--pty0-to-master", False),
    ("mintty-1888ae32e00d56aa-pty0-to-master", False),
])
def test_msys_and_cygwin_terminals_get_escape_sequences(name, coloured):
    proc = subprocess.run(DRAVO_CMD[:-1] + [str(LAUNCHER), "--stdout-pipe", name, "-", str(EXE), "foo"],
                          env=clean_env({"NO_COLOR": None, "TERM": None}), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode == 1
    report = f'{SEP}\n命令执行出错! \nunknown command "foo" for "dravo"\n{SEP}\n'.encode()
    if coloured:
        red = b"\x1b[31m"
        reset = b"\x1b[0m"
        assert proc.stdout == (red + f"{SEP}\n".encode() + reset + red +
                               '命令执行出错! \nunknown command "foo" for "dravo"\n'.encode() + reset +
                               red + f"{SEP}\n".encode() + reset)
    else:
        assert proc.stdout == report


def test_unicode_arguments_and_file_names_pass_intact(tmp_path):
    src = tmp_path / "发布 目录"
    (src / "子目录").mkdir(parents=True)
    (src / "子目录" / "文件 ü.txt").write_bytes(b"x" * 100)
    r = run_dravo("zip", "-p", src.name, "-o", "归档 ü.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, 归档 ü.zip\n", b"")
    with zipfile.ZipFile(tmp_path / "归档 ü.zip") as z:
        assert z.namelist() == ["子目录/", "子目录/文件 ü.txt"]
        assert z.read("子目录/文件 ü.txt") == b"x" * 100
