"""The progress line on a terminal: the program runs on a pseudo-terminal (python's pty)
and what it writes there is played on a small screen model, so the tests see both every
line drawn on the way and the screen the run leaves behind.

Without a terminal nothing changes: the exact-output tests of the other files cover that.
"""
import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import zipfile

import pytest

from conftest import WINDOWS, run_dravo, run_on_pty
from repo_server import start_server
from screen import Screen, cells

pytestmark = pytest.mark.skipif(WINDOWS, reason="POSIX pseudo-terminals; the Windows console in "
                                                "test_windows_console.py")

PASSWORD = "s3cr3t-pw"


def on_pty(*args, columns=80, **kw):
    return run_on_pty(*args, columns=columns, timeout=120, **kw)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """Enough data (incompressible, so deflate takes its time) for a run of a few tenths
    of a second at least, and many small files with long names."""
    root = tmp_path_factory.mktemp("progress") / "src"
    (root / "bulk").mkdir(parents=True)
    for i in range(3):
        (root / "bulk" / ("part%d.bin" % i)).write_bytes(os.urandom(12 << 20))
    deep = root / "a-rather-long-directory-name" / "and-another-long-one"
    deep.mkdir(parents=True)
    for i in range(200):
        (deep / ("small-file-with-a-long-name-%03d.txt" % i)).write_text("x" * i)
    return root


def progress_frames(screen, word):
    return [f for f in screen.frames if f.startswith(word)]


@pytest.mark.parametrize("columns", [80, 30])
def test_zip_shows_progress_and_leaves_only_its_line(tree, tmp_path, columns):
    out = tmp_path / "out.zip"
    code, data = on_pty("zip", "-p", tree, "-o", "out.zip", columns=columns, cwd=tmp_path)
    assert code == 0, data
    screen = Screen(data, columns)
    assert screen.text() == ["已创建压缩文件, out.zip"] and not screen.wrapped
    frames = progress_frames(screen, "压缩 ")
    assert frames, data
    assert all("个条目" in f and sum(cells(c) for c in f) <= columns - 3 for f in frames), frames
    if columns == 80:  # rate and the entry, shortened from its start
        assert all("/s  " in f for f in frames), frames
        assert any(f.endswith(".bin") for f in frames), frames
    # The same archive as without a terminal.
    plain = tmp_path / "plain.zip"
    assert run_dravo("zip", "-p", tree, "-o", plain).code == 0
    assert out.read_bytes() == plain.read_bytes()
    with zipfile.ZipFile(out) as z:
        assert len(z.namelist()) == 3 + 200 + 3


@pytest.mark.parametrize("env", [{"TERM": "dumb"}, {"DRAVO_PROGRESS": "0"}])
def test_zip_switched_off_writes_only_its_line(tree, tmp_path, env):
    out = tmp_path / "out.zip"
    code, data = on_pty("zip", "-p", tree, "-o", out, env=env)
    assert code == 0
    assert data == ("已创建压缩文件, %s\r\n" % out).encode()


def test_no_line_when_standard_error_is_not_a_terminal(tree, tmp_path):
    out = tmp_path / "out.zip"
    err = tmp_path / "stderr"
    code, data = on_pty("zip", "-p", tree, "-o", out, stderr_to=err)
    assert code == 0
    assert data == ("已创建压缩文件, %s\r\n" % out).encode()
    assert err.read_bytes() == b""


def test_zip_failure_leaves_only_the_failure(tree, tmp_path):
    code, data = on_pty("zip", "-p", tree, "-o", "no/out.zip", cwd=tmp_path)
    assert code == 1
    assert Screen(data, 80).text() == ["压缩文件失败. 创建Zip文件失败: open no/out.zip: No such file or directory"]


def test_upload_shows_which_upload_and_leaves_only_its_lines(tmp_path):
    server = start_server(tmp_path / "server", password=PASSWORD)
    try:
        # The server waits before reading each body, so the sending is seen part-way.
        server.set_rules([{"action": {"kind": "upload", "pause_before_body": 1}}])
        big = tmp_path / "big.bin"
        big.write_bytes(os.urandom(24 << 20))
        code, data = on_pty("upload", "-f", "big.bin", "-r", "raw", "-g", "app", "-v", "2.3", env=server.env(),
                            cwd=tmp_path)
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
        # Ten bytes of a longer reply, then silence until the stall limit ends the exchange.
        server.set_rules([{"action": {"kind": "stall_body", "sent": 10, "length": 100, "seconds": 30,
                                      "pause_before_body": 1}}])
        (tmp_path / "big.bin").write_bytes(os.urandom(8 << 20))
        code, data = on_pty("upload", "-f", "big.bin", "-r", "raw", "-g", "app", "-v", "2.3", "--no_latest",
                            env=server.env(DRAVO_STALL_TIMEOUT="2"), cwd=tmp_path)
    finally:
        server.stop()
    assert code == 1, data
    screen = Screen(data, 80)
    assert progress_frames(screen, "上传 2.3  "), data
    rows = screen.text()
    assert rows[0] == "x" * 10, rows
    assert rows[1].startswith("文件 big.bin(2.3) 上传失败. "), rows


# --- the edges: wide names, a narrowed window, Ctrl-C -------------------------------------

@pytest.fixture
def slow_emoji_tree(tmp_path_factory):
    """Names full of emoji and Chinese, and a named pipe among them fed for about three
    seconds: many frames show one, and the run is still going when a test acts on its first
    frame, however fast it compresses."""
    from test_zip import pipe_writer
    root = tmp_path_factory.mktemp("slow-emoji") / "src"
    deep = root / "🚀发布✅"
    deep.mkdir(parents=True)
    for i in range(2):
        (deep / ("✅🚀🫠-文件-%02d-✅🚀🫠✅🚀🫠.bin" % i)).write_bytes(os.urandom(1 << 20))
    os.mkfifo(root / "🫠数据🫠-管道")
    writer = pipe_writer(root / "🫠数据🫠-管道", [os.urandom(64 << 10)] * 30, 0.1)
    yield root
    writer.join(10)


def narrow_frames_hold(frames, columns):
    assert frames
    for f in frames:
        assert sum(cells(c) for c in f) <= columns - 3, f  # room for an echoed "^C"


def test_emoji_names_at_60_columns_leave_only_the_usual_line(slow_emoji_tree, tmp_path):
    code, data = on_pty("zip", "-p", slow_emoji_tree, "-o", "out.zip", columns=60, cwd=tmp_path)
    assert code == 0, data
    screen = Screen(data, 60)
    assert screen.text() == ["已创建压缩文件, out.zip"] and not screen.wrapped, screen.text()
    frames = progress_frames(screen, "压缩 ")
    narrow_frames_hold(frames, 60)
    assert any("🫠" in f for f in frames), frames


def test_window_narrowed_mid_run_leaves_only_the_usual_line(slow_emoji_tree, tmp_path):
    resized = []

    def narrow(fd, received):
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 34, 0, 0))
        resized.append(received)

    code, data = on_pty("zip", "-p", slow_emoji_tree, "-o", "out.zip", columns=100, cwd=tmp_path,
                        when=("\r压缩 ".encode(), narrow))
    assert code == 0, data
    assert resized, data
    screen = Screen(data, 100, resize=(resized[0], 34))
    assert screen.text() == ["已创建压缩文件, out.zip"] and not screen.wrapped, screen.text()
    after = Screen(data[resized[0]:], 34)  # what was drawn once the window was narrow
    narrow_frames_hold(progress_frames(after, "压缩 "), 34)


def test_ctrl_c_takes_the_line_away(slow_emoji_tree, tmp_path):
    def ctrl_c(fd, received):
        os.write(fd, b"\x03")

    code, data = on_pty("zip", "-p", slow_emoji_tree, "-o", "out.zip", columns=80, cwd=tmp_path,
                        when=("\r压缩 ".encode(), ctrl_c))
    assert code == -signal.SIGINT, data
    # The terminal echoes "^C" where the cursor stands, at the end of the line; then the
    # line goes, echo and all.
    assert Screen(data, 80).text() == [], data
    assert os.listdir(tmp_path) == []  # nor is anything of the archive left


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
