"""dravo upload when things go wrong around it: a reply that cannot be written, empty
values and bad settings refused before anything is sent, a kept connection the server has
closed, and retries when asked for (DRAVO_RETRIES)."""
import errno
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import DRAVO_CMD, WINDOWS, clean_env, run_dravo, run_on_pty, system_message
from repo_server import start_server
from test_upload import PASSWORD, error_block, repo, report, upload, url_of  # noqa: F401 (repo: a fixture)

posix_only = pytest.mark.skipif(WINDOWS, reason="POSIX descriptors and signals")


def upload_cmd(path, *extra):
    return DRAVO_CMD + ["upload", "-f", str(path), "-r", "raw", "-g", "app", "-v", "1.0", *extra]


def first_failed(r, path, msg, version="1.0"):
    assert r.code == 1, r
    assert r.stdout == "文件 %s(%s) 上传失败. %s\n" % (path, version, msg) + report(msg)


# --- a reply that cannot be written ----------------------------------------------------

@posix_only
@pytest.mark.parametrize("stdout", ["/dev/full", "closed"])
@pytest.mark.parametrize("body", ["stored", ""])
def test_reply_that_cannot_be_written_fails_the_upload(repo, afile, stdout, body):
    repo.set_rules([{"action": {"kind": "upload", "status": 201 if body else 204, "body": body}}])
    if stdout == "closed":
        cmd, out = ["sh", "-c", 'exec "$@" >&-', "sh"] + upload_cmd(afile), None
    else:
        cmd, out = upload_cmd(afile), open(stdout, "wb")
    try:
        r = subprocess.run(cmd, stdout=out, stderr=subprocess.PIPE, env=clean_env(repo.env()), timeout=60)
    finally:
        if out:
            out.close()
    assert r.returncode == 1, r
    assert r.stderr.decode().startswith("Error: Failed writing body\n"), r.stderr
    assert len(repo.requests()) == 1  # "latest" is not tried


@posix_only
def test_reader_gone_with_sigpipe_ignored_ends_an_endless_reply(repo, afile):
    # Python ignores SIGPIPE; restore_signals=False hands that on, as some CI wrappers do.
    repo.set_rules([{"action": {"kind": "big_reply", "size": 1 << 40}}])
    proc = subprocess.Popen(upload_cmd(afile), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=clean_env(repo.env()), restore_signals=False)
    proc.stdout.close()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail("still reading the reply after 30 s")
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.returncode == 1
    assert err.decode().startswith("Error: Failed writing body\n"), err


@posix_only
def test_reader_gone_ends_the_program_by_sigpipe_before_latest(repo, afile):
    # As for any program that writes into a pipe nobody reads: the system ends it, with
    # no message of its own (status 141 in a shell), and "latest" is not tried.
    repo.set_rules([{"action": {"kind": "upload", "status": 201, "body": "stored"}}])
    r_fd, w_fd = os.pipe()
    os.close(r_fd)
    try:
        r = subprocess.run(upload_cmd(afile), stdout=w_fd, stderr=subprocess.PIPE, env=clean_env(repo.env()),
                           timeout=60)
    finally:
        os.close(w_fd)
    assert r.returncode == -signal.SIGPIPE, r
    assert r.stderr == b""
    assert len(repo.requests()) == 1


# --- refused before anything is sent ----------------------------------------------------

@pytest.mark.parametrize("repos,group,version,msg", [
    ("", "app", "1.0", "--repos (-r) is empty: it names the repository the file is published in"),
    ("raw", "", "1.0", "--group (-g) is empty: it names the group, the first directory level"),
    ("raw", "app", "", "--version (-v) is empty: it names the version, the directory the file goes into"),
    ("raw", "", "", "--group (-g) is empty: it names the group, the first directory level"),
])
def test_empty_repository_group_or_version_is_refused(repo, afile, repos, group, version, msg):
    r = upload(repo, afile, repos=repos, group=group, version=version)
    first_failed(r, afile, msg, version)
    assert r.stderr == error_block(msg)
    assert repo.requests() == []


def test_empty_file_is_refused_by_its_flag(repo, tmp_path):
    # A CI variable never set: the flag is named, as for -r, -g and -v, and nothing is sent.
    msg = "--file (-f) is empty: it names the file to publish"
    r = upload(repo, "", cwd=tmp_path)
    first_failed(r, "", msg)
    assert r.stderr == error_block(msg)
    assert repo.requests() == []


@pytest.mark.parametrize("faults,first", [
    ({"file": "", "repos": ""}, "file"),
    ({"repos": "", "file": "missing"}, "repos"),
    ({"version": "", "file": "missing"}, "version"),
    ({"file": "missing", "DRAVO_SERVER_USER": ""}, "file"),
    ({"DRAVO_SERVER_USER": "", "DRAVO_STALL_TIMEOUT": "abc"}, "DRAVO_SERVER_USER"),
    ({"DRAVO_STALL_TIMEOUT": "abc", "DRAVO_RETRIES": "x"}, "DRAVO_STALL_TIMEOUT"),
], ids=lambda v: "+".join(v) if isinstance(v, dict) else v)
def test_of_two_faults_the_first_checked_is_told(repo, afile, tmp_path, faults, first):
    # The order: the file, repository, group and version given; the file opened; the
    # server's settings; the exchange's.
    missing = tmp_path / "missing.bin"
    told = {
        "file": "--file (-f) is empty: it names the file to publish" if faults.get("file") == "" else
                "open %s: %s" % (missing, system_message(errno.ENOENT, 2)),
        "repos": "--repos (-r) is empty: it names the repository the file is published in",
        "version": "--version (-v) is empty: it names the version, the directory the file goes into",
        "DRAVO_SERVER_USER": "DRAVO_SERVER_USER is not set: it names the account the upload signs in with",
        "DRAVO_STALL_TIMEOUT": 'DRAVO_STALL_TIMEOUT "abc"' + STALL_HELP,
    }[first]
    path = {None: afile, "": "", "missing": missing}[faults.get("file")]
    env = {k: v for k, v in faults.items() if k.startswith("DRAVO_")}
    r = upload(repo, path, repos=faults.get("repos", "raw"), version=faults.get("version", "1.0"), env=env)
    first_failed(r, path, told, faults.get("version", "1.0"))
    assert repo.requests() == []


STALL_HELP = " is not a stall limit: give a positive number of seconds, such as 300 or 2.5"
RETRIES_HELP = " is not a number of retries: give a whole number, such as 0 or 3"


@pytest.mark.parametrize("variable,value", [
    ("DRAVO_STALL_TIMEOUT", v) for v in ("abc", "0", "-1", "2s", "inf", "1e400", "nan", " 5", "0x10")] + [
    ("DRAVO_RETRIES", v) for v in ("-1", "x", "1.5", "2 ", "+1", "99999999999999999999")])
def test_bad_settings_are_refused(repo, afile, variable, value):
    r = upload(repo, afile, env={variable: value})
    msg = '%s "%s"%s' % (variable, value, STALL_HELP if variable == "DRAVO_STALL_TIMEOUT" else RETRIES_HELP)
    first_failed(r, afile, msg)
    assert r.stderr == error_block(msg)
    assert repo.requests() == []


@pytest.mark.parametrize("variable,value,msg", [
    ("DRAVO_SERVER_USER", "admin:" + PASSWORD, 'DRAVO_SERVER_USER holds ":", which a user name cannot carry'),
    ("DRAVO_SERVER_PASSWORD", PASSWORD + "\n", "DRAVO_SERVER_PASSWORD ends in a line feed or carriage return"),
    ("DRAVO_SERVER_PASSWORD", PASSWORD + "\r\n", "DRAVO_SERVER_PASSWORD ends in a line feed or carriage return"),
    ("DRAVO_SERVER_HOST", "http://b\u00fccher.example", 'DRAVO_SERVER_HOST "http://b\u00fccher.example" is not a '
     "server address: an international name goes in its ASCII form"),
])
def test_credentials_and_names_a_ci_secret_got_wrong_are_refused(repo, afile, variable, value, msg):
    r = upload(repo, afile, env={variable: value})
    assert r.code == 1, r
    assert r.stdout.startswith("文件 %s(1.0) 上传失败. %s" % (afile, msg)), r.stdout
    assert PASSWORD not in r.stdout + r.stderr
    assert repo.requests() == []


def test_an_empty_password_refused_says_it_was_empty(repo, afile):
    r = upload(repo, afile, env={"DRAVO_SERVER_PASSWORD": ""})
    assert r.code == 1, r
    assert ('Post "%s": unexpected status 401 Unauthorized (DRAVO_SERVER_PASSWORD is empty)\n' % url_of(repo, "raw")
            in r.stdout), r.stdout


@pytest.mark.parametrize("variable,value", [("DRAVO_STALL_TIMEOUT", "2.5"), ("DRAVO_STALL_TIMEOUT", ""),
                                            ("DRAVO_RETRIES", "0"), ("DRAVO_RETRIES", "")])
def test_good_settings_are_taken(repo, afile, variable, value):
    r = upload(repo, afile, "--no_latest", env={variable: value})
    assert r.code == 0, r
    assert len(repo.requests()) == 1


# --- one file for both uploads ------------------------------------------------------------

def upload_changed_before_latest(repo, tmp_path, next_bytes, put):
    """Uploads app.zip ("build 1") with the first reply held until put(next.zip, app.zip)
    has given the path the next build's bytes. Returns (artefact, proc, stdout, stderr)."""
    artefact = tmp_path / "app.zip"
    artefact.write_bytes(b"build 1")
    go = tmp_path / "go"
    repo.set_rules([{"times": 1, "action": {"kind": "upload", "hold_reply_until": str(go)}}])
    proc = subprocess.Popen(upload_cmd(artefact), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=clean_env(repo.env()))
    try:
        deadline = time.monotonic() + 30
        while not any(m["complete"] for m, _ in repo.requests()) and time.monotonic() < deadline:
            time.sleep(0.01)
        replacement = tmp_path / "next.zip"
        replacement.write_bytes(next_bytes)
        put(replacement, artefact)
        go.touch()
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return artefact, proc, out, err


@pytest.mark.skipif(WINDOWS, reason="a file open for reading is not replaced on Windows")
def test_a_file_replaced_between_the_uploads_is_sent_as_first_opened(repo, tmp_path):
    # A build that writes its next artefact over the path while "latest" is still to go:
    # both names get the one file that was opened, not one each.
    artefact, proc, out, err = upload_changed_before_latest(repo, tmp_path, b"build 2, longer", os.replace)
    assert proc.returncode == 0, (out, err)
    assert (repo.root / "raw/app/1.0/app.zip").read_bytes() == b"build 1"
    assert (repo.root / "raw/app/latest/app.zip").read_bytes() == b"build 1"


def test_a_file_rewritten_in_place_between_the_uploads_fails_latest(repo, tmp_path):
    # "cp next.zip app.zip" while "latest" is still to go, the same size: the open file's
    # bytes change under it. Both names never get two different files.
    artefact, proc, out, err = upload_changed_before_latest(repo, tmp_path, b"build 2", shutil.copyfile)
    assert proc.returncode == 1, (out, err)
    out = out.decode()
    assert out.startswith("\n文件 %s(1.0) 上传成功.\n文件 %s(latest) 上传失败. Post \"%s\": the file \"%s\" changed "
                          "while it was published" % (artefact, artefact, url_of(repo, "raw"), artefact)), out
    assert (repo.root / "raw/app/1.0/app.zip").read_bytes() == b"build 1"
    assert not (repo.root / "raw/app/latest/app.zip").exists()
    assert len(repo.requests()) == 1  # nothing of "latest" went


# --- a kept connection the server has closed ----------------------------------------------

def test_reused_connection_closed_by_the_server_is_sent_again_on_a_new_one(repo, tmp_path):
    # The server keeps the connection after its reply, without "Connection: close", and
    # closes it as the next request arrives: the "latest" upload meets a reset before any
    # byte of its reply and goes again on a new connection, its body from the start.
    big = tmp_path / "big.bin"
    content = bytes(range(256)) * (32 << 10)  # 8 MiB: still being sent when the reset comes
    big.write_bytes(content)
    repo.set_rules([{"action": {"kind": "upload", "close_on_next": True}}])
    r = upload(repo, big)
    assert r.code == 0, r
    assert r.err == b""
    (m1, _), (m2, _) = repo.requests()  # the request met by the reset left no record
    assert m1["connection"] != m2["connection"]
    assert m2["complete"]
    assert (repo.root / "raw/app/latest/big.bin").read_bytes() == content


# --- retries when asked -------------------------------------------------------------------

def retry_lines(r):
    return [line for line in r.stderr.split("\n") if "重试" in line]


def test_retry_waits_as_retry_after_says_and_shows_only_the_last_reply(repo, afile):
    start = time.monotonic()
    repo.set_rules([{"times": 2, "action": {"kind": "reply", "status": 503, "body": "busy",
                                            "headers": {"Retry-After": "0"}}},
                    {"action": {"kind": "upload", "status": 201, "body": "stored"}}])
    r = upload(repo, afile, env={"DRAVO_RETRIES": "2"})
    assert r.code == 0, r
    assert r.stdout == "stored\n文件 %s(1.0) 上传成功.\nstored\n文件 %s(latest) 上传成功.\n" % (afile, afile)
    msg = 'Post "%s": unexpected status 503 Service Unavailable' % url_of(repo, "raw")
    # "Retry-After: 0" still waits a second, so a server that always says so is not flooded.
    assert retry_lines(r) == ["文件 %s(1.0) 上传未成功, 1 秒后第 %d 次重试 (共 2 次). %s" % (afile, n, msg)
                              for n in (1, 2)]
    assert r.stderr == "\n".join(retry_lines(r)) + "\n"
    assert time.monotonic() - start >= 2
    reqs = repo.requests()
    assert len(reqs) == 4
    assert len({m["body_length"] for m, _ in reqs[:3]}) == 1  # each try sends the whole form


@posix_only
def test_progress_line_is_away_while_a_retry_waits(repo, tmp_path):
    # The first try is sent whole and answered 503; during the 2 s wait nothing is drawn.
    # The next try's first frame shows it sending anew: the server waits before reading,
    # so it stays short of 100 % for a while.
    repo.set_rules([{"times": 1, "action": {"kind": "reply", "status": 503, "headers": {"Retry-After": "2"}}},
                    {"action": {"kind": "upload", "pause_before_body": 1}}])
    (tmp_path / "big.bin").write_bytes(os.urandom(24 << 20))
    code, data = run_on_pty("upload", "-f", "big.bin", "-r", "raw", "-g", "app", "-v", "1.0", "--no_latest",
                            env=repo.env(DRAVO_RETRIES="1"), cwd=tmp_path, columns=100, timeout=120)
    assert code == 0, data
    text = data.decode("utf-8", "replace")
    notice = text.index("次重试")
    after = text[text.index("\n", notice):]
    frames = [f for f in after.split("\r") if f.startswith("上传 1.0  ")]
    assert frames, text
    assert "100%" not in frames[0], frames[:3]


def test_retries_run_out_and_the_last_reply_is_the_outcome(repo, afile):
    repo.set_rules([{"action": {"kind": "reply", "status": 429, "body": "slow down",
                                "headers": {"Retry-After": "1"}}}])
    start = time.monotonic()
    r = upload(repo, afile, env={"DRAVO_RETRIES": "1"})
    assert time.monotonic() - start >= 1
    msg = 'Post "%s": unexpected status 429 Too Many Requests' % url_of(repo, "raw")
    assert r.code == 1
    assert r.stdout == "slow down\n文件 %s(1.0) 上传失败. %s\n" % (afile, msg) + report(msg)
    assert retry_lines(r) == ["文件 %s(1.0) 上传未成功, 1 秒后第 1 次重试 (共 1 次). %s" % (afile, msg)]
    assert len(repo.requests()) == 2


@pytest.mark.parametrize("status", [400, 401, 404, 409, 501])
def test_other_statuses_are_not_retried(repo, afile, status):
    repo.set_rules([{"action": {"kind": "reply", "status": status, "body": "no"}}])
    r = upload(repo, afile, env={"DRAVO_RETRIES": "3"})
    assert r.code == 1
    assert retry_lines(r) == []
    assert len(repo.requests()) == 1


def test_without_retries_a_503_fails_at_once(repo, afile):
    repo.set_rules([{"times": 1, "action": {"kind": "reply", "status": 503, "body": "busy"}}])
    r = upload(repo, afile)
    assert r.code == 1
    assert r.stdout.startswith("busy\n")
    assert retry_lines(r) == []
    assert len(repo.requests()) == 1


def test_backoff_without_retry_after(repo, afile):
    # No Retry-After: 1 s, then 2 s (the other statuses and waits: the unit tests' table).
    repo.set_rules([{"times": 2, "action": {"kind": "reply", "status": 502}},
                    {"action": {"kind": "upload"}}])
    start = time.monotonic()
    r = upload(repo, afile, "--no_latest", env={"DRAVO_RETRIES": "5"})
    took = time.monotonic() - start
    assert r.code == 0, r
    waits = [re.search(r"(\d+) 秒后第 (\d) 次重试 \(共 5 次\)", line).groups() for line in retry_lines(r)]
    assert waits == [("1", "1"), ("2", "2")]
    assert took >= 3, took
    assert len(repo.requests()) == 3


@pytest.mark.parametrize("first", [{"kind": "drop"}, {"kind": "stall", "seconds": 30}])
def test_reset_or_stall_before_the_reply_is_retried(repo, afile, first):
    repo.set_rules([{"times": 1, "action": first}, {"action": {"kind": "upload"}}])
    r = upload(repo, afile, "--no_latest", env={"DRAVO_RETRIES": "1", "DRAVO_STALL_TIMEOUT": "1"})
    assert r.code == 0, r
    [line] = retry_lines(r)
    assert line.startswith("文件 %s(1.0) 上传未成功, 1 秒后第 1 次重试 (共 1 次). Post \"%s\": "
                           % (afile, url_of(repo, "raw"))), line
    assert (repo.root / "raw/app/1.0/a.txt").read_bytes() == b"hello"


def test_a_503_cut_short_is_retried(repo, afile):
    # The status came; only the rest of its body did not.
    repo.set_rules([{"times": 1, "action": {"kind": "short_body", "status": 503, "length": 100, "sent": 10}},
                    {"action": {"kind": "upload", "status": 201, "body": "stored"}}])
    r = upload(repo, afile, "--no_latest", env={"DRAVO_RETRIES": "1"})
    assert r.code == 0, r
    assert r.stdout == "stored\n文件 %s(1.0) 上传成功.\n" % afile
    [line] = retry_lines(r)
    assert line.startswith("文件 %s(1.0) 上传未成功, 1 秒后第 1 次重试 (共 1 次). " % afile), line
    assert "90 bytes remaining" in line
    assert len(repo.requests()) == 2


def test_connect_failure_is_retried(tmp_path, afile):
    server = start_server(tmp_path / "s")
    host = server.host
    server.stop()
    start = time.monotonic()
    r = run_dravo("upload", "-f", afile, "-r", "raw", "-g", "app", "-v", "1.0",
                  env={"DRAVO_SERVER_HOST": host, "DRAVO_SERVER_USER": "admin", "DRAVO_RETRIES": "1"})
    assert r.code == 1
    assert time.monotonic() - start >= 1
    [line] = retry_lines(r)
    assert "1 秒后第 1 次重试" in line and "connect" in line.lower()
    assert PASSWORD not in r.stdout + r.stderr
