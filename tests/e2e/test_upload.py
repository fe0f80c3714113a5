"""dravo upload against the stand-in repository server on loopback: the request bytes as
they arrive, the reply handling, the redirect policy and what the user sees."""
import errno
import json
import os
import re
import subprocess
import threading
import time

import pytest

import form_peers
from conftest import DRAVO_CMD, WINDOWS, clean_env, run_dravo, system_message
from repo_server import start_server
from test_cli import UPLOAD_USAGE

SEP = "=" * 37 + "\n"
TARGET = "/service/rest/v1/components?repository="
PASSWORD = "s3cr3t-pw"


@pytest.fixture
def repo(tmp_path):
    server = start_server(tmp_path / "server", password=PASSWORD)
    yield server
    server.stop()
    # Every form a test sent must read the same to independent parsers.
    if form_peers.missing() is None:
        form_peers.judge_recorded(server.log)


def report(message):
    return SEP + "命令执行出错! \n" + message + "\n" + SEP


def error_block(message):
    return "Error: " + message + "\n" + UPLOAD_USAGE + "\n"


def url_of(repo, repos):
    return "http://%s:8081%s%s" % (repo.host, TARGET, repos)


def upload(repo, path, *extra, repos="raw", group="app", version="1.0", env=None, cwd=None, timeout=60):
    e = repo.env()
    e.update(env or {})
    return run_dravo("upload", "-f", path, "-r", repos, "-g", group, "-v", version, *extra,
                     env=e, cwd=cwd, timeout=timeout)


def expected_body(boundary, directory, filename, content):
    b = boundary.encode()
    esc = filename.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"\r", b"%0D").replace(b"\n", b"%0A")
    return (b"--" + b + b"\r\n"
            b'Content-Disposition: form-data; name="raw.directory"\r\n\r\n' + directory +
            b"\r\n--" + b + b"\r\n"
            b'Content-Disposition: form-data; name="raw.asset1.filename"\r\n\r\n' + filename +
            b"\r\n--" + b + b"\r\n"
            b'Content-Disposition: form-data; name="raw.asset1"; filename="' + esc + b'"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + content +
            b"\r\n--" + b + b"--\r\n")


def boundary_of(record):
    ctype = dict(record["headers"])["Content-Type"]
    m = re.fullmatch(r"multipart/form-data; boundary=([0-9a-f]{60})", ctype)
    assert m, ctype
    return m.group(1)


def check_request(repo, record, raw, *, target, directory, filename, content, length=None, host=None):
    """The whole request, byte for byte, as the server received it; host is the Host field's
    value when it is not the server's address on port 8081."""
    agent = dict(record["headers"])["User-Agent"]
    assert re.fullmatch(r"curl/\d+\.\d+\.\d+", agent)
    boundary = boundary_of(record)
    body = expected_body(boundary, directory, filename, content)
    if length is not None:
        assert len(body) == length
    auth = "Basic " + __import__("base64").b64encode(("admin:" + PASSWORD).encode()).decode()
    head = ("POST %s HTTP/1.1\r\n"
            "Host: %s\r\n"
            "User-Agent: %s\r\n"
            "Content-Length: %d\r\n"
            "Authorization: %s\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\n"
            "Accept-Encoding: gzip\r\n\r\n" % (target, host or repo.host + ":8081", agent, len(body), auth,
                                                 boundary))
    assert raw == head.encode("utf-8") + body
    return boundary


# --- the request bytes ---------------------------------------------------------------

def test_version_then_latest_on_one_connection(repo, afile):
    r = upload(repo, afile)
    assert r.code == 0, r
    assert r.stdout == "\n文件 %s(1.0) 上传成功.\n\n文件 %s(latest) 上传成功.\n" % (afile, afile)
    assert r.err == b""
    (m1, raw1), (m2, raw2) = repo.requests()
    b1 = check_request(repo, m1, raw1, target=TARGET + "raw", directory=b"/app/1.0", filename=b"a.txt",
                       content=b"hello", length=511)
    b2 = check_request(repo, m2, raw2, target=TARGET + "raw", directory=b"/app/latest", filename=b"a.txt",
                       content=b"hello", length=514)
    assert b1 != b2  # a fresh boundary for every upload
    assert m1["connection"] == m2["connection"]  # the second upload reuses the connection
    assert (repo.root / "raw/app/1.0/a.txt").read_bytes() == b"hello"
    assert (repo.root / "raw/app/latest/a.txt").read_bytes() == b"hello"


def test_empty_file_is_506_bytes(repo, tmp_path):
    d = tmp_path / "e"
    d.mkdir()
    (d / "a.txt").write_bytes(b"")
    r = upload(repo, "a.txt", "--no_latest=true", cwd=d)
    assert r.code == 0, r
    assert r.stdout == "\n文件 a.txt(1.0) 上传成功.\n"
    [(m, raw)] = repo.requests()
    check_request(repo, m, raw, target=TARGET + "raw", directory=b"/app/1.0", filename=b"a.txt",
                  content=b"", length=506)
    # The file part's empty line is followed at once by the closing delimiter.
    assert raw.endswith(b"application/octet-stream\r\n\r\n\r\n--" + boundary_of(m).encode() + b"--\r\n")


@pytest.mark.parametrize("name", ["发布包 v1.zip", pytest.param('say "hi".bin', marks=pytest.mark.skipif(
    WINDOWS, reason='a Windows file name cannot hold "'))])
def test_file_names_travel_in_utf8_and_escaped_in_the_parameter(repo, tmp_path, name):
    d = tmp_path / "dist"
    d.mkdir()
    path = d / name
    content = bytes(range(256)) * 3
    path.write_bytes(content)
    r = upload(repo, path, "--no_latest")
    assert r.code == 0, r
    assert r.stdout == "\n文件 %s(1.0) 上传成功.\n" % path  # the path as typed
    [(m, raw)] = repo.requests()
    check_request(repo, m, raw, target=TARGET + "raw", directory=b"/app/1.0", filename=name.encode(),
                  content=content)
    assert (repo.root / "raw/app/1.0" / name).read_bytes() == content


def test_windows_path_sends_its_base_name(repo, tmp_path):
    # On Linux a backslash is an ordinary character of a file name, so this file's name is
    # the whole Windows-style path; the name sent is still its Windows base name. On
    # Windows it is the file app.zip in the folder dist.
    typed = ".\\dist\\app.zip"
    if WINDOWS:
        (tmp_path / "dist").mkdir()
        (tmp_path / "dist" / "app.zip").write_bytes(b"PK")
    else:
        (tmp_path / typed).write_bytes(b"PK")
    r = upload(repo, typed, group="app", cwd=tmp_path)
    assert r.code == 0, r
    assert r.stdout == "\n文件 %s(1.0) 上传成功.\n\n文件 %s(latest) 上传成功.\n" % (typed, typed)
    (m1, raw1), (m2, raw2) = repo.requests()
    check_request(repo, m1, raw1, target=TARGET + "raw", directory=b"/app/1.0", filename=b"app.zip", content=b"PK")
    check_request(repo, m2, raw2, target=TARGET + "raw", directory=b"/app/latest", filename=b"app.zip",
                  content=b"PK")


def test_version_latest_sends_twice_into_latest(repo, afile):
    r = upload(repo, afile, version="latest")
    assert r.code == 0, r
    assert r.stdout == "\n文件 %s(latest) 上传成功.\n\n文件 %s(latest) 上传成功.\n" % (afile, afile)
    assert [m["body_length"] for m, _ in repo.requests()] == [514, 514]


@pytest.mark.parametrize("group,version,directory", [
    ("a/b", "1.0", b"/a/b/1.0"),
    ("app", "2.0/rc 1", b"/app/2.0/rc 1"),
])
def test_directory_is_group_and_version_unchanged(repo, afile, group, version, directory):
    r = upload(repo, afile, "--no_latest", group=group, version=version)
    assert r.code == 0, r
    [(m, raw)] = repo.requests()
    check_request(repo, m, raw, target=TARGET + "raw", directory=directory, filename=b"a.txt", content=b"hello")


@pytest.mark.parametrize("repos,target,stored", [
    ("raw", TARGET + "raw", "raw"),
    ("my-repo_1.0~x", TARGET + "my-repo_1.0~x", "my-repo_1.0~x"),  # unreserved: as typed
    # The name is one query value, whatever it holds: no further parameters, no fragment,
    # no escape of its own, "+" not read as a blank.
    ("raw#x&y=1 z", TARGET + "raw%23x%26y%3D1%20z", "raw#x&y=1 z"),
    ("raw&extra=1", TARGET + "raw%26extra%3D1", "raw&extra=1"),
    ("raw#frag", TARGET + "raw%23frag", "raw#frag"),
    ("raw%zz", TARGET + "raw%25zz", "raw%zz"),
    ("raw%20x", TARGET + "raw%2520x", "raw%20x"),
    ("a+b", TARGET + "a%2Bb", "a+b"),
    ("my repo", TARGET + "my%20repo", "my repo"),
    ("仓库", TARGET + "%E4%BB%93%E5%BA%93", "仓库"),
])
def test_repository_name_goes_into_the_query(repo, afile, repos, target, stored):
    r = upload(repo, afile, "--no_latest", repos=repos)
    assert r.code == 0, r
    [(m, raw)] = repo.requests()
    check_request(repo, m, raw, target=target, directory=b"/app/1.0", filename=b"a.txt", content=b"hello")
    assert (repo.root / stored / "app/1.0/a.txt").read_bytes() == b"hello"


@pytest.mark.parametrize("repos,shown,reason", [
    ("raw\x01", "raw\\x01", "invalid control character in URL"),
    ("raw\x7f", "raw\\x7f", "invalid control character in URL"),
])
def test_unparsable_url_fails_before_sending(repo, afile, repos, shown, reason):
    r = upload(repo, afile, repos=repos)
    msg = 'parse "%s": %s' % (url_of(repo, shown), reason)
    assert r.code == 1
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (afile, msg) + report(msg)
    assert r.stderr == error_block(msg)
    assert repo.requests() == []


# --- what the user sees (the table of outcomes) ---------------------------------------

def test_both_succeed_with_reply_bodies(repo, afile):
    repo.set_rules([{"action": {"kind": "upload", "status": 201, "body": "stored\n"}}])
    r = upload(repo, afile)
    assert r.code == 0, r
    # A body that ends in a line feed gets a second one.
    assert r.stdout == ("stored\n\n文件 %s(1.0) 上传成功.\nstored\n\n文件 %s(latest) 上传成功.\n" % (afile, afile))


def test_missing_file_sends_nothing(repo, tmp_path):
    missing = tmp_path / "nope.zip"
    r = upload(repo, missing)
    msg = "open %s: %s" % (missing, system_message(errno.ENOENT, 2))
    assert r.code == 1
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (missing, msg) + report(msg)
    assert r.stderr == error_block(msg)
    assert repo.requests() == []


@pytest.mark.skipif(not os.path.exists("/proc/version"), reason="a file that reports size 0 but has content")
def test_file_that_reports_size_0_but_has_content_is_refused_before_sending(repo):
    r = upload(repo, "/proc/version")
    msg = ("read /proc/version: the file reports a size of 0 but has content (a file the system makes as it is "
           "read?): copy it to a regular file and send that")
    assert r.code == 1
    assert r.stdout == "文件 /proc/version(1.0) 上传失败. %s\n" % msg + report(msg)
    assert repo.requests() == []


def test_directory_fails_with_the_read_failure_and_sends_nothing(repo, tmp_path):
    r = upload(repo, tmp_path)
    msg = "read %s: %s" % (tmp_path, system_message(errno.EISDIR, 1))
    assert r.code == 1
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (tmp_path, msg) + report(msg)
    assert repo.requests() == []


def test_second_upload_fails(repo, afile):
    # An error status is a failure: its body is still shown, then the red line.
    repo.set_rules([{"path": "/service/rest/v1/components", "times": 1, "action": {"kind": "upload"}},
                    {"action": {"kind": "reply", "status": 500, "body": "disk full"}}])
    r = upload(repo, afile)
    msg = 'Post "%s": unexpected status 500 Internal Server Error' % url_of(repo, "raw")
    assert r.code == 1
    assert r.stdout == ("\n文件 %s(1.0) 上传成功.\ndisk full\n文件 %s(latest) 上传失败. %s\n" % (afile, afile, msg)
                        + report(msg))
    assert r.stderr == error_block(msg)
    assert len(repo.requests()) == 2


def test_wrong_password_is_a_failure_and_latest_is_not_tried(repo, afile):
    r = upload(repo, afile, env={"DRAVO_SERVER_PASSWORD": "wrong-one"})
    msg = 'Post "%s": unexpected status 401 Unauthorized' % url_of(repo, "raw")
    assert r.code == 1
    assert r.stdout == "unauthorized\n文件 %s(1.0) 上传失败. %s\n" % (afile, msg) + report(msg)
    assert len(repo.requests()) == 1
    assert "wrong-one" not in r.stdout + r.stderr


def test_reason_phrase_is_shown_as_sent(repo, afile):
    repo.set_rules([{"action": {"kind": "reply", "status": 418, "reason": "I'm a teapot, really", "body": ""}}])
    r = upload(repo, afile)
    assert r.code == 1
    assert ': unexpected status 418 I\'m a teapot, really\n' in r.stdout


def test_required_flag_missing_sends_nothing(repo, afile):
    r = run_dravo("upload", "-f", afile, "-r", "raw", "-g", "app", env=repo.env())
    msg = 'required flag(s) "version" not set'
    assert r.code == 1
    assert r.stdout == report(msg)
    assert r.stderr == error_block(msg)
    assert repo.requests() == []


@pytest.mark.parametrize("unset,variable", [("DRAVO_SERVER_HOST", "DRAVO_SERVER_HOST"),
                                            ("DRAVO_SERVER_USER", "DRAVO_SERVER_USER")])
def test_missing_deployment_setting_fails_clearly(repo, afile, unset, variable):
    r = upload(repo, afile, env={unset: None})
    assert r.code == 1
    first = r.stdout.split("\n")[0]
    assert first.startswith("文件 %s(1.0) 上传失败. %s is not set" % (afile, variable))
    assert PASSWORD not in r.stdout + r.stderr
    assert repo.requests() == []


def test_no_server_listening(tmp_path, afile):
    # A loopback address with nothing on port 8081.
    server = start_server(tmp_path / "s")
    host = server.host
    server.stop()
    r = run_dravo("upload", "-f", afile, "-r", "raw", "-g", "app", "-v", "1.0",
                  env={"DRAVO_SERVER_HOST": host, "DRAVO_SERVER_USER": "admin"})
    assert r.code == 1
    first = r.stdout.split("\n")[0]
    assert first.startswith('文件 %s(1.0) 上传失败. Post "http://%s:8081%sraw": ' % (afile, host, TARGET)), first
    assert "connect" in first.lower()


@pytest.mark.parametrize("extra", [{"HTTP_PROXY": "http://127.0.0.1:9"},
                                   {"http_proxy": "socks5://127.0.0.1:9", "REQUEST_METHOD": "GET"}])
def test_loopback_server_is_reached_directly_whatever_the_proxy(repo, afile, extra):
    r = upload(repo, afile, "--no_latest", env=extra)
    assert r.code == 0, r
    assert len(repo.requests()) == 1


# --- replies ---------------------------------------------------------------------------

def test_204_without_body_prints_an_empty_line(repo, afile):
    repo.set_rules([{"action": {"kind": "reply", "status": 204}}])
    r = upload(repo, afile, "--no_latest")
    assert r.code == 0, r
    assert r.out == "\n文件 {}(1.0) 上传成功.\n".format(afile).encode()


def test_gzip_reply_is_printed_decoded(repo, afile):
    text = "上传完成 " * 500
    repo.set_rules([{"action": {"kind": "reply", "status": 200, "body": text, "gzip": True}}])
    r = upload(repo, afile, "--no_latest")
    assert r.code == 0, r
    assert r.stdout == text + "\n文件 %s(1.0) 上传成功.\n" % afile


def test_bad_gzip_reply_is_a_read_failure(repo, afile):
    repo.set_rules([{"action": {"kind": "reply", "status": 200, "headers": {"Content-Encoding": "gzip"},
                                "raw_body_hex": b"not gzip".hex()}}])
    r = upload(repo, afile)
    assert r.code == 1
    assert r.stdout == "文件 %s(1.0) 上传失败. gzip: invalid header\n" % afile + report("gzip: invalid header")


def test_reply_cut_short_is_a_read_failure(repo, afile):
    repo.set_rules([{"action": {"kind": "short_body", "length": 100, "sent": 5}}])
    r = upload(repo, afile)
    assert r.code == 1
    # What had come is shown as it came, ended by a line feed; then the failure, which
    # says where to and what status came, then the read failure's own text.
    shown, first = r.stdout.split("\n")[:2]
    assert shown == "xxxxx"
    assert first.startswith('文件 %s(1.0) 上传失败. Post "%s": the reply 200 OK was cut short: '
                            % (afile, url_of(repo, "raw"))), first
    assert "95" in first
    assert len(repo.requests()) == 1


def test_connection_dropped_before_reply(repo, afile):
    repo.set_rules([{"action": {"kind": "drop"}}])
    r = upload(repo, afile)
    assert r.code == 1
    assert r.stdout.startswith('文件 %s(1.0) 上传失败. Post "%s": ' % (afile, url_of(repo, "raw")))
    # libcurl may retry once on a fresh connection when nothing came back.
    assert 1 <= len(repo.requests()) <= 2


@pytest.mark.parametrize("kind", ["stall", "stall_body"])
def test_stalled_server_fails_after_the_stall_limit(repo, afile, kind):
    repo.set_rules([{"action": {"kind": kind, "seconds": 60}}])
    start = time.monotonic()
    r = upload(repo, afile, env={"DRAVO_STALL_TIMEOUT": "2"}, timeout=30)
    took = time.monotonic() - start
    assert r.code == 1
    assert 1.5 <= took < 10, took
    cause = "connection stalled: no data sent or received for 2 seconds"
    shown = ""
    if kind == "stall":
        msg = 'Post "%s": %s' % (url_of(repo, "raw"), cause)
    else:
        # The reply's header had come: its status is said with the failure.
        msg = 'Post "%s": the reply 200 OK was cut short: %s' % (url_of(repo, "raw"), cause)
        shown = "x" * 10 + "\n"  # the part of the body that came, shown as it came
    assert r.stdout == shown + "文件 %s(1.0) 上传失败. %s\n" % (afile, msg) + report(msg)


# --- redirects ---------------------------------------------------------------------------

@pytest.mark.parametrize("status,location,shown", [
    (301, "https://{host}:8443/service/rest/v1/components?repository=raw",
     "https://{host}:8443/service/rest/v1/components?repository=raw"),
    (302, "/elsewhere", "http://{host}:8081/elsewhere"),
    (303, "/done?id=7", "http://{host}:8081/done?id=7"),
])
def test_redirect_that_would_drop_the_file_fails_before_the_next_request(repo, afile, status, location, shown):
    # After 301, 302 or 303 the next request would be a GET without the file: a 200 to it
    # would read as a success although nothing was stored.
    repo.set_rules([{"path": "/service/rest/v1/components",
                     "action": {"kind": "redirect", "status": status, "location": location.format(host=repo.host)}},
                    {"action": {"kind": "reply", "status": 200, "body": "ok"}}])
    r = upload(repo, afile)
    reason = {301: "301 Moved Permanently", 302: "302 Found", 303: "303 See Other"}[status]
    msg = ('Post "%s": the server answered %s with Location "%s", which would be fetched without the file; '
           "nothing was stored (if the server has moved, point DRAVO_SERVER_HOST there)"
           % (url_of(repo, "raw"), reason, shown.format(host=repo.host)))
    assert r.code == 1, r
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (afile, msg) + report(msg)
    assert len(repo.requests()) == 1  # nothing went to the Location, and "latest" was not tried


@pytest.mark.parametrize("status", [307, 308])
def test_307_and_308_send_the_same_body_again(repo, tmp_path, status):
    big = tmp_path / "big.bin"
    content = bytes(range(256)) * 8192  # 2 MiB: re-read from the file's start
    big.write_bytes(content)
    repo.set_rules([{"path": "/service/rest/v1/components", "action": {"kind": "redirect", "status": status,
                                                                       "location": "/moved?repository=raw"}},
                    {"path": "/moved", "action": {"kind": "reply", "status": 201, "body": "moved ok"}}])
    r = upload(repo, big, "--no_latest")
    assert r.code == 0, r
    (m1, raw1), (m2, raw2) = repo.requests()
    assert m2["method"] == "POST" and m2["target"] == "/moved?repository=raw"
    body1 = raw1.split(b"\r\n\r\n", 1)[1]
    body2 = raw2.split(b"\r\n\r\n", 1)[1]
    assert body2 == body1 == expected_body(boundary_of(m1), b"/app/1.0", b"big.bin", content)
    assert dict(m2["headers"])["Content-Length"] == str(len(body1))
    assert [h[0] for h in m2["headers"]] == ["Host", "User-Agent", "Content-Length", "Authorization",
                                             "Content-Type", "Referer", "Accept-Encoding"]


@pytest.mark.parametrize("status", [307, 308])
def test_redirect_to_another_port_of_the_same_host_gets_no_password(repo, tmp_path, afile, status):
    other = start_server(tmp_path / "other", host=repo.host, port=9090, password=PASSWORD)
    try:
        repo.set_rules([{"path": "/service/rest/v1/components",
                         "action": {"kind": "redirect", "status": status,
                                    "location": "http://%s:9090/in?repository=raw" % repo.host}}])
        other.set_rules([{"action": {"kind": "reply", "status": 401, "body": "who are you"}}])
        r = upload(repo, afile, "--no_latest")
        assert r.code == 1, r
        [(first, raw1)] = repo.requests()
        [(hop, raw2)] = other.requests()
        assert "Authorization" in dict(first["headers"])
        assert "Authorization" not in dict(hop["headers"])
        assert raw2.split(b"\r\n\r\n", 1)[1] == raw1.split(b"\r\n\r\n", 1)[1]  # 307/308 keep the file
    finally:
        other.stop()


def test_redirect_chain_stops_after_ten_requests(repo, afile):
    repo.set_rules([{"action": {"kind": "redirect", "status": 307, "location": "/loop"}}])
    r = upload(repo, afile)
    msg = 'Post "http://%s:8081/loop": stopped after 10 redirects' % repo.host
    assert r.code == 1
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (afile, msg) + report(msg)
    assert len(repo.requests()) == 10


def test_ten_requests_are_allowed(repo, afile):
    rules = [{"path": "/service/rest/v1/components", "action": {"kind": "redirect", "status": 307, "location": "/r1"}}]
    rules += [{"path": "/r%d" % i, "action": {"kind": "redirect", "status": 307, "location": "/r%d" % (i + 1)}}
              for i in range(1, 9)]
    rules += [{"path": "/r9", "action": {"kind": "reply", "status": 200, "body": "tenth"}}]
    repo.set_rules(rules)
    r = upload(repo, afile, "--no_latest")
    assert r.code == 0, r
    assert r.stdout.startswith("tenth\n")
    assert len(repo.requests()) == 10


def test_redirect_without_location_is_the_final_reply(repo, afile):
    repo.set_rules([{"action": {"kind": "redirect", "status": 302, "body": "no location"}}])
    r = upload(repo, afile)
    assert r.code == 1
    assert r.stdout.startswith("no location\n文件 %s(1.0) 上传失败. Post \"%s\": unexpected status 302 Found\n"
                               % (afile, url_of(repo, "raw")))
    assert len(repo.requests()) == 1


def test_redirect_with_an_empty_location_is_the_final_reply(repo, afile):
    repo.set_rules([{"action": {"kind": "redirect", "status": 307, "location": "", "body": "empty"}}])
    r = upload(repo, afile)
    assert r.code == 1
    assert r.stdout.startswith("empty\n文件 %s(1.0) 上传失败. Post \"%s\": unexpected status 307 Temporary Redirect\n"
                               % (afile, url_of(repo, "raw")))
    assert len(repo.requests()) == 1


def test_unparsable_location(repo, afile):
    repo.set_rules([{"action": {"kind": "redirect", "status": 302, "location": "http://[bad"}}])
    r = upload(repo, afile)
    msg = 'Post "%s": failed to parse Location header "http://[bad": missing \']\' in host' % url_of(repo, "raw")
    assert r.code == 1
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (afile, msg) + report(msg)


def test_long_redirect_body_is_left_unread(repo, afile):
    repo.set_rules([{"path": "/service/rest/v1/components",
                     "action": {"kind": "redirect", "status": 307, "location": "/next", "body": "x" * 100000}},
                    {"path": "/next", "action": {"kind": "reply", "status": 200, "body": "next"}}])
    r = upload(repo, afile, "--no_latest")
    assert r.code == 0, r
    assert r.stdout == "next\n文件 %s(1.0) 上传成功.\n" % afile


# --- a large file: streamed, and watched while it is sent --------------------------------

# Large enough to be still in flight when the server starts reading. Under wine a socket
# whose send buffer once filled is only offered more data about once a second (its select()
# does not wake for writability), so the Windows build gets a smaller file to stay quick.
BIG_SIZE = (8 << 20) if WINDOWS else (64 << 20)


@pytest.fixture
def bigfile(tmp_path):
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.truncate(BIG_SIZE)
    return path


def test_server_that_stops_reading_the_upload_stalls(repo, bigfile):
    repo.set_rules([{"action": {"kind": "stall", "pause_before_body": 60}}])
    start = time.monotonic()
    r = upload(repo, bigfile, env={"DRAVO_STALL_TIMEOUT": "2"}, timeout=30)
    assert r.code == 1
    assert time.monotonic() - start < 10
    msg = 'Post "%s": connection stalled: no data sent or received for 2 seconds' % url_of(repo, "raw")
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (bigfile, msg) + report(msg)


@pytest.mark.parametrize("change", ["shrink", "grow"])
def test_file_that_changes_size_while_sent_fails(repo, bigfile, change):
    # The server leaves the body unread once the header is in, and the file changes
    # then, while it is being sent.
    go = repo.root.parent / "go"
    repo.set_rules([{"action": {"kind": "upload", "hold_body_until": str(go)}}])

    def modify():
        deadline = time.monotonic() + 60
        while not list(repo.log.glob("*.header")) and time.monotonic() < deadline:
            time.sleep(0.01)
        if change == "shrink":
            os.truncate(bigfile, 1 << 20)
        else:
            with open(bigfile, "ab") as f:
                f.write(b"more")
        go.touch()

    changer = threading.Thread(target=modify)
    changer.start()
    try:
        r = upload(repo, bigfile)
    finally:
        changer.join()
    msg = 'Post "%s": read %s: the file changed size while it was being sent' % (url_of(repo, "raw"), bigfile)
    assert r.code == 1
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (bigfile, msg) + report(msg)
    assert not (repo.root / "raw/app/1.0/big.bin").exists()
    [(m, _)] = repo.requests()
    assert m["body_length"] == 490 + 3 + 3 + 7 + 7 + BIG_SIZE  # the length announced at the start
    assert not m["complete"]


@pytest.mark.skipif(WINDOWS or not os.path.exists("/usr/bin/time"), reason="measures a Linux process")
def test_memory_stays_flat_for_a_large_file(tmp_path):
    # 512 MiB (sparse, so it reads fast) to a server that discards it.
    server = start_server(tmp_path / "server", discard=True)
    try:
        big = tmp_path / "big.bin"
        with open(big, "wb") as f:
            f.truncate(512 << 20)
        proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + DRAVO_CMD +
                              ["upload", "-f", str(big), "-r", "raw", "-g", "app", "-v", "1.0", "--no_latest"],
                              env=clean_env(server.env()), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        assert proc.returncode == 0, proc
        peak_kib = int(proc.stderr.decode().strip().splitlines()[-1])
        assert peak_kib < 32 * 1024, peak_kib
    finally:
        server.stop()


def test_non_ascii_account_is_sent_as_utf8(tmp_path, afile):
    # The account comes from the environment; outside ASCII it must arrive as UTF-8 (on
    # Windows the environment is read through the wide API for this).
    server = start_server(tmp_path / "server", user="构建", password="密码-pässwörd")
    try:
        r = upload(server, afile, "--no_latest")
        assert r.code == 0, r
        [(m, raw)] = server.requests()
        want = "Basic " + __import__("base64").b64encode("构建:密码-pässwörd".encode()).decode()
        assert dict(m["headers"])["Authorization"] == want
        assert "密码" not in r.stdout + r.stderr
    finally:
        server.stop()


# --- what no input may do: show a password, break the form, exhaust memory, hang -------

HOST_HELP = "; give host, host:port or http(s)://host[:port][/path]"
USER_INFO = "it holds user info (the account goes in DRAVO_SERVER_USER and DRAVO_SERVER_PASSWORD)"
BLANKS = "it holds blanks or control characters (a line feed saved with the value?)"


@pytest.mark.parametrize("value,shown,why", [
    ("http://bob:HOSTSECRET@{h}:8081", "http://bob:xxxxx@{h}:8081", USER_INFO),
    ("bob:HOSTSECRET@{h}:8081", "bob:xxxxx@{h}:8081", USER_INFO),
    ("http://bob:HOST/SECRET@{h}:8081", "http://bob:xxxxx@{h}:8081", USER_INFO),
    # What follows "?" or "#" may be a token: masked as a password is.
    ("http://{h}:8081#f", "http://{h}:8081#xxxxx", "it holds a fragment"),
    ("http://{h}:8081/?repository=other", "http://{h}:8081/?xxxxx", "it holds a query"),
    ("http://{h}:8081/?token=HOSTSECRET#x", "http://{h}:8081/?xxxxx", "it holds a query"),
    # A CI secret saved with a line feed, or pasted with blanks around it.
    ("{h}\n", "{h}\\n", BLANKS),
    ("{h}:8081\r\n", "{h}:8081\\r\\n", BLANKS),
    (" {h}", " {h}", BLANKS),
    ("http://{h}:8081 ", "http://{h}:8081 ", BLANKS),
    ("{h}\t", "{h}\\t", BLANKS),
    ("{h}:8081/path", "{h}:8081/path", "a path needs the scheme in front"),
    ("{h}:", "{h}:", "the port after \":\" is empty"),
    ("http://{h}:/", "http://{h}:/", "the port after \":\" is empty"),
    ("{h}:0", "{h}:0", "the port must be a number from 1 to 65535"),
    ("https://{h}:65536", "https://{h}:65536", "the port must be a number from 1 to 65535"),
    ("{h}:80x", "{h}:80x", "the port must be a number from 1 to 65535"),
    ("ftp://{h}", "ftp://{h}", "the scheme must be http or https"),
    ("http://", "http://", "the host name is empty"),
    (":8081", ":8081", "the host name is empty"),
])
def test_server_host_with_user_info_query_fragment_blanks_or_bare_path_is_refused(repo, afile, value, shown, why):
    r = upload(repo, afile, env={"DRAVO_SERVER_HOST": value.format(h=repo.host)})
    msg = 'DRAVO_SERVER_HOST "%s" is not a server address: %s%s' % (shown.format(h=repo.host), why, HOST_HELP)
    assert r.code == 1
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (afile, msg) + report(msg)
    assert r.stderr == error_block(msg)
    assert "SECRET" not in r.stdout + r.stderr
    assert repo.requests() == []


def test_server_host_may_carry_a_base_path_after_the_scheme(repo, afile):
    repo.set_rules([{"path": "/base/service/rest/v1/components", "action": {"kind": "reply", "status": 201}}])
    r = upload(repo, afile, "--no_latest", env={"DRAVO_SERVER_HOST": "http://%s:8081/base/" % repo.host})
    assert r.code == 0, r
    [(m, _)] = repo.requests()
    assert m["target"] == "/base" + TARGET + "raw"


@pytest.mark.skipif(WINDOWS, reason="a Windows file name cannot hold CR or LF")
def test_line_breaks_in_the_file_name_cannot_break_the_form(repo, tmp_path):
    name = "evil.txt\r\nX-Injected: yes\r\n\r\nname.txt"
    path = tmp_path / name
    path.write_bytes(b"payload")
    r = upload(repo, path, "--no_latest")
    assert r.code == 0, r
    [(m, raw)] = repo.requests()
    check_request(repo, m, raw, target=TARGET + "raw", directory=b"/app/1.0", filename=name.encode(),
                  content=b"payload")
    assert b'; filename="evil.txt%0D%0AX-Injected: yes%0D%0A%0D%0Aname.txt"\r\nContent-Type: ' in raw
    assert (repo.root / "raw/app/1.0" / name).read_bytes() == b"payload"
    # Independent parsers see the three parts, the name whole in its own field.
    reason = form_peers.missing()
    if reason:
        pytest.skip(reason)
    want = form_peers.expected(b"/app/1.0", name.encode(), b"payload")
    assert form_peers.without_target(form_peers.werkzeug_report(raw)) == want
    raw_file = sorted(repo.log.glob("*.raw"))[0]
    assert form_peers.without_target(form_peers.busboy_reports([raw_file])[0]) == want


@pytest.mark.parametrize("kind", ["werkzeug", "busboy"])
@pytest.mark.parametrize("repos", ["raw", "my repo", "仓库"])
def test_independent_servers_accept_the_request_and_read_its_form(tmp_path, kind, repos):
    # Their own HTTP servers judge the request line: a raw space or byte outside ASCII
    # in it is refused with 400.
    reason = form_peers.missing()
    if reason:
        pytest.skip(reason)
    d = tmp_path / "dist"
    d.mkdir()
    content = bytes(range(256)) * 40 + b"\r\n--" + b"0" * 60  # looks like a delimiter, is none
    (d / "发布 v1.zip").write_bytes(content)
    proc, port = form_peers.start_peer(kind, "127.0.0.1", tmp_path / "log")
    try:
        r = run_dravo("upload", "-f", d / "发布 v1.zip", "-r", repos, "-g", "app", "-v", "1.0",
                      env={"DRAVO_SERVER_HOST": "127.0.0.1:%d" % port, "DRAVO_SERVER_USER": "admin",
                           "DRAVO_SERVER_PASSWORD": PASSWORD})
    finally:
        proc.terminate()
        proc.wait()
    assert r.code == 0, r
    assert r.stdout == "stored\n文件 %s(1.0) 上传成功.\nstored\n文件 %s(latest) 上传成功.\n" % (
        d / "发布 v1.zip", d / "发布 v1.zip")
    reports = [json.loads(p.read_text()) for p in sorted((tmp_path / "log").glob("*.json"))]
    assert [x["repository"] for x in reports] == [repos, repos]
    for report, version in zip(reports, [b"1.0", b"latest"]):
        assert form_peers.without_target({k: v for k, v in report.items() if k != "repository"}) == \
            form_peers.expected(b"/app/" + version, "发布 v1.zip".encode(), content)


@pytest.mark.skipif(WINDOWS or not os.path.exists("/usr/bin/time"), reason="measures a Linux process")
@pytest.mark.parametrize("gzip", [False, True], ids=["plain", "gzip"])
def test_reply_is_printed_as_it_arrives_with_flat_memory(repo, afile, tmp_path, gzip):
    # 96 MiB of reply, or 96 MiB of zeros inflated from some 100 KiB: held whole, either
    # would take several times that.
    size = 96 << 20
    repo.set_rules([{"action": {"kind": "big_reply", "size": size, "gzip": gzip}}])
    out = tmp_path / "stdout"
    with open(out, "wb") as f:
        proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + DRAVO_CMD +
                              ["upload", "-f", str(afile), "-r", "raw", "-g", "app", "-v", "1.0", "--no_latest"],
                              env=clean_env(repo.env()), stdout=f, stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 0, proc
    peak_kib = int(proc.stderr.decode().strip().splitlines()[-1])
    assert peak_kib < 32 * 1024, peak_kib
    tail = ("\n文件 %s(1.0) 上传成功.\n" % afile).encode()
    assert out.stat().st_size == size + len(tail)
    unit = bytes(1 << 20) if gzip else b"0123456789abcdef" * (1 << 16)
    with open(out, "rb") as f:
        for _ in range(size >> 20):
            assert f.read(1 << 20) == unit
        assert f.read() == tail


@pytest.mark.skipif(WINDOWS, reason="a POSIX named pipe")
def test_named_pipe_without_a_writer_fails_at_once(repo, tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    r = upload(repo, pipe, timeout=15)  # a run that waits for a writer ends in TimeoutExpired
    msg = "read %s: not a regular file" % pipe
    assert r.code == 1
    assert r.stdout == "文件 %s(1.0) 上传失败. %s\n" % (pipe, msg) + report(msg)
    assert r.stderr == error_block(msg)
    assert repo.requests() == []
