"""What outside text (paths, a server's words, the HTTP library's words, passwords) may do
to the program's messages: nothing. Control characters and bytes that are not UTF-8 are
shown escaped, printable text (Chinese included) stays, and no password shows, while the
messages around them read whole."""
import re

import pytest

from conftest import WINDOWS, run_dravo
from repo_server import start_server
from test_upload import SEP, TARGET, error_block, report

# A title change (OSC), a bell, a screen clear (CSI), a Chinese letter, the C1 form of
# CSI, DEL and a byte that is not UTF-8 ("\udcff" is the byte 0xff in a POSIX name).
HOSTILE = "\x1b]0;PWNED\x07\x1b[2J名\u009b\x7f\udcff"
SHOWN = r"\x1b]0;PWNED\a\x1b[2J名\u009b\x7f\xff"

needs_posix_names = pytest.mark.skipif(WINDOWS, reason="a Windows name holds no controls and no stray bytes")


def assert_inert(data):
    """Bytes a terminal shows as text only: valid UTF-8 without controls but line feed."""
    text = data.decode("utf-8")
    bad = [c for c in text if (c < " " and c != "\n") or "\x7f" <= c <= "\x9f"]
    assert not bad, (bad, text)


def assert_failed_upload(r, path, msg, reply=""):
    """The failure shown three times (red line, "Error:" line, report), each time inert."""
    assert r.code == 1
    assert r.stdout == reply + "文件 %s(1.0) 上传失败. %s\n" % (path, msg) + report(msg)
    assert r.stderr == error_block(msg)
    assert_inert(r.out + r.err)


@needs_posix_names
def test_zip_failures_and_success_show_outside_paths_escaped(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_text("a")
    cases = [
        (["-p", HOSTILE, "-o", "out.zip"], 1,
         "压缩文件失败. CreateFile %s: No such file or directory\n" % SHOWN),
        (["-p", "src", "-o", HOSTILE + "/out.zip"], 1,
         "压缩文件失败. 创建Zip文件失败: open %s/out.zip: No such file or directory\n" % SHOWN),
        (["-p", "src", "-o", HOSTILE], 0, "已创建压缩文件, %s\n" % SHOWN),
    ]
    for args, code, want in cases:
        r = run_dravo("zip", *args, cwd=tmp_path)
        assert (r.code, r.stdout, r.stderr) == (code, want, ""), args
        assert_inert(r.out)


@needs_posix_names
def test_upload_failure_shows_the_path_escaped_all_three_times(tmp_path):
    server = start_server(tmp_path / "server")
    try:
        r = run_dravo("upload", "-f", HOSTILE, "-r", "raw", "-g", "app", "-v", "1.0", env=server.env(),
                      cwd=tmp_path)
    finally:
        server.stop()
    assert_failed_upload(r, SHOWN, "open %s: No such file or directory" % SHOWN)


def test_server_reason_is_shown_escaped(tmp_path, afile):
    server = start_server(tmp_path / "server")
    try:
        server.set_rules([{"action": {"kind": "reply", "status": 500, "body": "down",
                                      "reason": "Bad\x1b]52;c;cHduZWQ=\x07\x1b[2J\x9b"}}])
        r = run_dravo("upload", "-f", afile, "-r", "raw", "-g", "app", "-v", "1.0", env=server.env())
        url = "http://%s:8081%sraw" % (server.host, TARGET)
    finally:
        server.stop()
    msg = 'Post "%s": unexpected status 500 Bad\\x1b]52;c;cHduZWQ=\\a\\x1b[2J\\x9b' % url
    assert_failed_upload(r, afile, msg, reply="down\n")


def test_command_line_words_are_shown_escaped():
    r = run_dravo("upload", "--\x1b[2J\x1b]0;x\x07=1")
    msg = r"unknown flag: --\x1b[2J\x1b]0;x\a"
    assert r.code == 1
    assert r.stderr.startswith("Error: %s\n" % msg)
    assert r.stdout == report(msg)
    assert_inert(r.out + r.err)


def test_reply_body_keeps_its_bytes(tmp_path, afile):
    # The server's output, as it sent it: not a message of the program's.
    server = start_server(tmp_path / "server")
    try:
        server.set_rules([{"action": {"kind": "reply", "status": 201, "body": "\x1b[1mok\x1b[0m\t名"}}])
        r = run_dravo("upload", "-f", afile, "-r", "raw", "-g", "app", "-v", "1.0", "--no_latest", env=server.env())
    finally:
        server.stop()
    assert r.code == 0, r
    assert r.stdout == "\x1b[1mok\x1b[0m\t名\n文件 %s(1.0) 上传成功.\n" % afile


# --- passwords -------------------------------------------------------------------------

def without_timing(text):
    # The library's connect failure tells how long the attempt took.
    return re.sub(r"after \d+ ms", "after N ms", text)


def refused_run(path, env, host):
    r = run_dravo("upload", "-f", path, "-r", "raw", "-g", "app", "-v", "1.0",
                  env={"DRAVO_SERVER_HOST": host, "DRAVO_SERVER_USER": "admin", **env})
    assert r.code == 1, r
    return without_timing(r.stdout), without_timing(r.stderr)


# Short passwords are words of the messages themselves; one equal to a part of the host
# or the port must not change them either.
LONG = "a-long-Pa55word"
PASSWORDS = ["o", "t", "8081", "127", "port", "connect", LONG]


@pytest.fixture
def refusing_host(tmp_path):
    """A loopback address with nothing listening on port 8081."""
    server = start_server(tmp_path / "s")
    server.stop()
    return server.host


@pytest.mark.parametrize("password", PASSWORDS)
def test_server_password_changes_no_message(refusing_host, afile, password):
    want = refused_run(afile, {"DRAVO_SERVER_PASSWORD": "reference-pw"}, refusing_host)
    got = refused_run(afile, {"DRAVO_SERVER_PASSWORD": password}, refusing_host)
    assert got == want
    assert "xxxxx" not in got[0] + got[1]
    if password == LONG:
        assert password not in got[0] + got[1]


@pytest.mark.parametrize("password", PASSWORDS)
def test_proxy_password_changes_no_message(tmp_path, afile, password):
    # The server's name is not loopback, so the proxy (loopback, refusing) is used; the
    # name itself is never looked up here: the proxy would do that.
    server = start_server(tmp_path / "s")
    proxy = server.host
    server.stop()

    def run(pw):
        return refused_run(afile, {"DRAVO_SERVER_PASSWORD": "server-pw", "HTTP_PROXY": "http://puser:%s@%s:8081" % (pw, proxy)},
                           "repo.example")

    want, got = run("reference-pw"), run(password)
    assert got == want
    assert "Failed to connect to %s port 8081" % proxy in got[0]
    assert "xxxxx" not in got[0] + got[1]
    if password == LONG:
        assert password not in got[0] + got[1]
