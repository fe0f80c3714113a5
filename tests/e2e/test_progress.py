"""The progress line on a terminal: the program runs on a pseudo-terminal (python's pty)
and what it writes there is played on a small screen model, so the tests see both every
line drawn on the way and the screen the run leaves behind.

Without a terminal nothing changes: the exact-output tests of the other files cover that.
"""
import fcntl
import os
import re
import signal
import struct
import subprocess
import sys
import termios
import zipfile

import pytest

from conftest import WINDOWS, SlowPipe, run_dravo, run_on_pty
from repo_server import start_server
from screen import Screen, cells

pytestmark = pytest.mark.skipif(WINDOWS, reason="POSIX pseudo-terminals; the Windows console in "
                                                "test_windows_console.py")

PASSWORD = "s3cr3t-pw"


def on_pty(*args, columns=80, **kw):
    return run_on_pty(*args, columns=columns, timeout=120, **kw)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """More data than a pipe and the program's write buffer hold (incompressible), so
    that a run writing into a SlowPipe waits for its reader; and many small files with
    long names."""
    root = tmp_path_factory.mktemp("progress") / "src"
    (root / "bulk").mkdir(parents=True)
    for i in range(3):
        (root / "bulk" / ("part%d.bin" % i)).write_bytes(os.urandom(1 << 20))
    deep = root / "a-rather-long-directory-name" / "and-another-long-one"
    deep.mkdir(parents=True)
    for i in range(200):
        (deep / ("small-file-with-a-long-name-%03d.txt" % i)).write_text("x" * i)
    return root


@pytest.fixture
def slow_out(tmp_path):
    """Makes SlowPipe destinations in a folder of their own (out/), closed at the end."""
    (tmp_path / "out").mkdir()
    made = []

    def make(name="out.zip", hold=None):
        made.append(SlowPipe(tmp_path / "out" / name, hold))
        return made[-1]

    yield make
    for pipe in made:
        pipe.close()


def progress_frames(screen, word):
    return [f for f in screen.frames if f.startswith(word)]


def frame(pattern):
    """A whole progress line drawn (it ends with the erase to the line's end) whose text
    matches pattern, from its start to its end."""
    return re.compile(("\r" + pattern + "\x1b\\[K").encode())


@pytest.mark.parametrize("columns", [80, 30])
def test_zip_shows_progress_and_leaves_only_its_line(tree, tmp_path, slow_out, columns):
    # The run waits on the pipe until the line has shown the entry being packed.
    out = slow_out()
    shown = frame("压缩 [^\r]*\\.bin" if columns == 80 else "压缩 [^\r]*")
    code, data = on_pty("zip", "-p", tree, "-o", "out/out.zip", columns=columns, cwd=tmp_path,
                        when=(shown, out.release))
    out.close()
    assert code == 0, data
    screen = Screen(data, columns)
    assert screen.text() == ["已创建压缩文件, out/out.zip"] and not screen.wrapped
    frames = progress_frames(screen, "压缩 ")
    assert frames, data
    assert all("个条目" in f and sum(cells(c) for c in f) <= columns - 3 for f in frames), frames
    if columns == 80:  # rate and the entry, shortened from its start
        assert all("/s  " in f for f in frames), frames
        assert any(f.endswith(".bin") for f in frames), frames
    # The same archive as without a terminal.
    plain = tmp_path / "plain.zip"
    assert run_dravo("zip", "-p", tree, "-o", plain).code == 0
    assert out.data == plain.read_bytes()
    with zipfile.ZipFile(plain) as z:
        assert len(z.namelist()) == 3 + 200 + 3


# A run that lasts this long, by construction, would have drawn its line several times.
HOLD = 5 * 0.2


@pytest.mark.parametrize("env", [{"TERM": "dumb"}, {"DRAVO_PROGRESS": "0"}, {"DRAVO_PROGRESS": "false"}])
def test_zip_switched_off_writes_only_its_line(tree, slow_out, env):
    out = slow_out(hold=HOLD)
    code, data = on_pty("zip", "-p", tree, "-o", out.path, env=env)
    assert code == 0
    assert data == ("已创建压缩文件, %s\r\n" % out.path).encode()


def test_no_line_when_standard_error_is_not_a_terminal(tree, tmp_path, slow_out):
    out = slow_out(hold=HOLD)
    err = tmp_path / "stderr"
    code, data = on_pty("zip", "-p", tree, "-o", out.path, stderr_to=err)
    assert code == 0
    assert data == ("已创建压缩文件, %s\r\n" % out.path).encode()
    assert err.read_bytes() == b""


def test_zip_failure_leaves_only_the_failure(tree, tmp_path):
    code, data = on_pty("zip", "-p", tree, "-o", "no/out.zip", cwd=tmp_path)
    assert code == 1
    assert Screen(data, 80).text() == ["压缩文件失败. 创建Zip文件失败: open no/out.zip: No such file or directory"]


def let_body_in(gate):
    """An act that lets the server read the body it holds (repo_server's hold_body_until)."""
    return lambda run: gate.touch()


def test_upload_shows_which_upload_and_leaves_only_its_lines(tmp_path):
    server = start_server(tmp_path / "server", password=PASSWORD)
    try:
        # The server reads each body only once the line of that upload has shown how much
        # of it is left, so the sending is seen part-way however fast the machine.
        gates = [tmp_path / "version-line-seen", tmp_path / "latest-line-seen"]
        server.set_rules([{"times": 1, "action": {"kind": "upload", "hold_body_until": str(g)}} for g in gates])
        big = tmp_path / "big.bin"
        big.write_bytes(os.urandom(24 << 20))
        code, data = on_pty("upload", "-f", "big.bin", "-r", "raw", "-g", "app", "-v", "2.3", env=server.env(),
                            cwd=tmp_path, when=[(frame("上传 %s  [^\r]*剩余 [^\r]*" % label), let_body_in(gate))
                                                for label, gate in zip(("2\\.3", "latest"), gates)])
    finally:
        server.stop()
    assert code == 0, data
    screen = Screen(data, 80)
    assert screen.text() == ["", "文件 big.bin(2.3) 上传成功.", "", "文件 big.bin(latest) 上传成功."]
    for label in ("2.3", "latest"):
        frames = progress_frames(screen, "上传 %s  " % label)
        assert frames, data
        assert all(" / 24.0 MiB  " in f and "%" in f and "剩余 " in f for f in frames), frames


def test_upload_reply_that_stops_mid_line_is_not_drawn_over(tmp_path):
    server = start_server(tmp_path / "server", password=PASSWORD)
    try:
        # Once the line has been drawn: ten bytes of a longer reply, then silence until
        # the stall limit ends the exchange.
        gate = tmp_path / "line-seen"
        server.set_rules([{"action": {"kind": "stall_body", "sent": 10, "length": 100, "seconds": 30,
                                      "hold_body_until": str(gate)}}])
        (tmp_path / "big.bin").write_bytes(os.urandom(8 << 20))
        code, data = on_pty("upload", "-f", "big.bin", "-r", "raw", "-g", "app", "-v", "2.3", "--no_latest",
                            env=server.env(DRAVO_STALL_TIMEOUT="2"), cwd=tmp_path,
                            when=(frame("上传 2\\.3  [^\r]*"), let_body_in(gate)))
    finally:
        server.stop()
    assert code == 1, data
    screen = Screen(data, 80)
    assert progress_frames(screen, "上传 2.3  "), data
    rows = screen.text()
    assert rows[0] == "x" * 10, rows
    assert rows[1].startswith("文件 big.bin(2.3) 上传失败. "), rows


# --- the edges: wide names, a narrowed window, Ctrl-C -------------------------------------

@pytest.fixture(scope="module")
def emoji_tree(tmp_path_factory):
    """Names full of emoji and Chinese, and more data than a pipe and the program's write
    buffer hold."""
    root = tmp_path_factory.mktemp("emoji") / "src"
    deep = root / "🚀发布✅"
    deep.mkdir(parents=True)
    for i in range(3):
        (deep / ("✅🚀🫠-文件-%02d-✅🚀🫠✅🚀🫠.bin" % i)).write_bytes(os.urandom(1 << 20))
    return root


LINE = re.compile(b"\r([^\r\x1b]*)\x1b\\[K")  # a line drawn, and its text


def lines(data):
    return [m.group(1).decode("utf-8", "replace") for m in LINE.finditer(data)]


def fits(text, columns):
    return sum(cells(c) for c in text) <= columns - 3  # room for an echoed "^C"


def narrow_frames_hold(frames, columns):
    assert frames
    for f in frames:
        assert fits(f, columns), f


def test_emoji_names_at_60_columns_leave_only_the_usual_line(emoji_tree, tmp_path, slow_out):
    out = slow_out()
    code, data = on_pty("zip", "-p", emoji_tree, "-o", "out/out.zip", columns=60, cwd=tmp_path,
                        when=(frame("压缩 [^\r]*🫠[^\r]*"), out.release))
    assert code == 0, data
    screen = Screen(data, 60)
    assert screen.text() == ["已创建压缩文件, out/out.zip"] and not screen.wrapped, screen.text()
    frames = progress_frames(screen, "压缩 ")
    narrow_frames_hold(frames, 60)
    assert any("🫠" in f for f in frames), frames


def test_window_narrowed_mid_run_leaves_only_the_usual_line(emoji_tree, tmp_path, slow_out):
    # Once a line has been drawn the program is held still while the window narrows, so
    # that all it wrote before is taken in first; the run goes on until a line drawn in
    # the narrow window has been seen.
    out = slow_out()
    resized = []

    def narrow(run):
        with run.held():
            fcntl.ioctl(run.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 34, 0, 0))
            resized.append(len(run.out))

    code, data = on_pty("zip", "-p", emoji_tree, "-o", "out/out.zip", columns=100, cwd=tmp_path,
                        when=[(frame("压缩 [^\r]*"), narrow), (lambda since: any(fits(t, 34) for t in lines(since)),
                                                         out.release)])
    assert code == 0, data
    assert resized, data
    at = resized[0]
    # A line the program measured just before it was held is drawn after the change, at
    # the old width: the window is taken to have narrowed once that line was drawn.
    first = LINE.search(data, at)
    if first and not fits(first.group(1).decode(), 34):
        at = first.end()
    screen = Screen(data, 100, resize=(at, 34))
    assert screen.text() == ["已创建压缩文件, out/out.zip"] and not screen.wrapped, screen.text()
    after = Screen(data[at:], 34)  # what was drawn once the window was narrow
    narrow_frames_hold(progress_frames(after, "压缩 "), 34)


def test_ctrl_c_takes_the_line_away(emoji_tree, tmp_path, slow_out):
    out = slow_out()

    def ctrl_c(run):
        os.write(run.fd, b"\x03")

    code, data = on_pty("zip", "-p", emoji_tree, "-o", "out/out.zip", columns=80, cwd=tmp_path,
                        when=(frame("压缩 [^\r]*"), ctrl_c))
    assert code == -signal.SIGINT, data
    # The terminal echoes "^C" where the cursor stands, at the end of the line; then the
    # line goes, echo and all.
    assert Screen(data, 80).text() == [], data
    assert os.listdir(tmp_path / "out") == ["out.zip"]  # nothing but the pipe (no temporary file)
    assert os.listdir(tmp_path) == ["out"]


UNICODE_DATA = "/usr/share/unicode"


@pytest.mark.skipif(not os.path.exists(os.path.join(UNICODE_DATA, "EastAsianWidth.txt")),
                    reason="the unicode-data package is not installed")
def test_width_table_is_the_one_the_unicode_data_gives(tmp_path):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    made = tmp_path / "width_table.inc"
    subprocess.run([sys.executable, os.path.join(root, "scripts", "gen-widths.py"), str(made), UNICODE_DATA],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(root, "src", "util", "width_table.inc")) as kept:
        assert made.read_text() == kept.read(), "run scripts/gen-widths.py"
