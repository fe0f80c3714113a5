"""The command shell as a user sees it: help texts, command-line errors, streams, exit status."""
import os
import pty
import select
import subprocess

import pytest

from conftest import DRAVO_CMD, WINDOWS, clean_env, run_dravo

ROOT_USAGE_HEAD = (
    "Usage:\n"
    "  dravo [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  upload      上传文件\n"
    "  zip         压缩文件\n"
)
ROOT_USAGE_TAIL = '\nUse "dravo [command] --help" for more information about a command.\n'
ROOT_HELP = (
    "vantle分发工具\n\n" + ROOT_USAGE_HEAD +
    "\n"
    "Flags:\n"
    "  -h, --help      help for dravo\n"
    "  -v, --version   version for dravo\n" + ROOT_USAGE_TAIL)

UPLOAD_USAGE = (
    "Usage:\n"
    "  dravo upload [flags]\n"
    "\n"
    "Flags:\n"
    "  -f, --file string      需要上传的文件\n"
    "  -g, --group string     文件在仓库中的组\n"
    "  -h, --help             help for upload\n"
    "      --no_latest        不使用最新版本标记\n"
    "  -r, --repos string     文件所在仓库\n"
    "  -v, --version string   文件版本\n")
UPLOAD_HELP = "上传文件\n\n" + UPLOAD_USAGE

ZIP_USAGE = (
    "Usage:\n"
    "  dravo zip [flags]\n"
    "\n"
    "Flags:\n"
    "  -x, --exclude stringArray   不压缩的条目 (可重复): *.log, build/, docs/**/*.tmp\n"
    "  -h, --help                  help for zip\n"
    "  -o, --out string            输出文件\n"
    "  -p, --path string           根路径\n")
ZIP_HELP = "压缩文件\n\n" + ZIP_USAGE

HELP_HELP = (
    "Help provides help for any command in the application.\n"
    "Simply type dravo help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  dravo help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n")

SEP = "=====================================\n"


def report(message):
    return SEP + "命令执行出错! \n" + message + "\n" + SEP


@pytest.mark.parametrize("args,want", [
    ([], ROOT_HELP),
    (["-h"], ROOT_HELP),
    (["--help"], ROOT_HELP),
    (["help"], ROOT_HELP),
    (["--help", "--version"], ROOT_HELP),
    (["-h", "upload"], ROOT_HELP),
    (["--help", "upload"], ROOT_HELP),
    (["--", "upload"], ROOT_HELP),
    (["upload", "-h"], UPLOAD_HELP),
    (["upload", "--help"], UPLOAD_HELP),
    (["help", "upload"], UPLOAD_HELP),
    (["help", "upload", "extra"], UPLOAD_HELP),
    (["zip", "-h"], ZIP_HELP),
    (["help", "zip"], ZIP_HELP),
    (["help", "help"], HELP_HELP),
    (["help", "-h"], HELP_HELP),
    (["-v"], "dravo version 1.0.0\n"),
    (["--version"], "dravo version 1.0.0\n"),
    (["-v", "upload"], "dravo version 1.0.0\n"),
])
def test_help_and_version_go_to_stdout(args, want):
    r = run_dravo(*args)
    assert (r.code, r.stdout, r.stderr) == (0, want, "")


@pytest.mark.parametrize("word,suggestion", [
    ("foo", ""),
    ("hel", ""),
    ("Upload", "\n\nDid you mean this?\n\tupload\n"),
    ("UPLOAD", "\n\nDid you mean this?\n\tupload\n"),
    ("zp", "\n\nDid you mean this?\n\tzip\n"),
    ("c", "\n\nDid you mean this?\n\tcompletion\n"),
])
def test_unknown_command(word, suggestion):
    r = run_dravo(word)
    message = f'unknown command "{word}" for "dravo"{suggestion}'
    assert r.code == 1
    assert r.stderr == f"Error: {message}\nRun 'dravo --help' for usage.\n"
    assert r.stdout == report(message)


@pytest.mark.parametrize("args,message", [
    (["upload"], 'required flag(s) "file", "group", "repos", "version" not set'),
    (["upload", "-f", "a.txt", "-r", "raw", "-g", "app"], 'required flag(s) "version" not set'),
    (["upload", "--", "-f", "a.txt", "-r", "raw", "-g", "app", "-v", "1"], 'required flag(s) "file", "group", "repos", "version" not set'),
    (["upload", "--file"], "flag needs an argument: --file"),
    (["upload", "-f"], "flag needs an argument: 'f' in -f"),
    (["upload", "-hf"], "flag needs an argument: 'f' in -f"),
    (["upload", "--File", "x"], "unknown flag: --File"),
    (["upload", "--no-latest"], "unknown flag: --no-latest"),
    (["upload", "--foo=bar"], "unknown flag: --foo"),
    (["upload", "-x"], "unknown shorthand flag: 'x' in -x"),
    (["upload", "---x"], "bad flag syntax: ---x"),
    (["upload", "--=x"], "bad flag syntax: --=x"),
    (["upload", "-h", "--foo"], "unknown flag: --foo"),
    (["upload", "--no_latest=yes"],
     'invalid argument "yes" for "--no_latest" flag: bool: parsing "yes": invalid syntax'),
])
def test_upload_command_line_errors(args, message):
    r = run_dravo(*args)
    assert r.code == 1
    assert r.stderr == f"Error: {message}\n{UPLOAD_USAGE}\n"
    assert r.stdout == report(message)


@pytest.mark.parametrize("args,message", [
    (["zip"], 'required flag(s) "out", "path" not set'),
    (["zip", "-p", "src"], 'required flag(s) "out" not set'),
])
def test_zip_required_flags(args, message):
    r = run_dravo(*args)
    assert (r.code, r.stderr, r.stdout) == (1, f"Error: {message}\n{ZIP_USAGE}\n", report(message))


def test_root_flag_error_shows_root_usage_with_its_flags():
    r = run_dravo("--no_latest", "upload", "-f", "x")
    message = "unknown flag: --no_latest"
    usage = ROOT_USAGE_HEAD + "\nFlags:\n  -h, --help      help for dravo\n  -v, --version   version for dravo\n" + ROOT_USAGE_TAIL
    assert (r.code, r.stderr, r.stdout) == (1, f"Error: {message}\n{usage}\n", report(message))


def test_help_command_flag_error():
    r = run_dravo("help", "-x")
    message = "unknown shorthand flag: 'x' in -x"
    usage = "Usage:\n  dravo help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n"
    assert (r.code, r.stderr, r.stdout) == (1, f"Error: {message}\n{usage}\n", report(message))


@pytest.mark.parametrize("words,topic", [
    (["nosuch"], "[`nosuch`]"),
    (["a", "b"], "[`a` `b`]"),
    (["a`b"], '["a`b"]'),
])
def test_unknown_help_topic(words, topic):
    r = run_dravo("help", *words)
    assert r.code == 0
    assert r.stdout == ""
    assert r.stderr == f"Unknown help topic {topic}\n" + ROOT_USAGE_HEAD + ROOT_USAGE_TAIL


def test_flags_before_the_command_word_reach_the_command(tmp_path):
    # Parsing succeeds and the required check passes: the command goes on to its work.
    r = run_dravo("-f", "missing.txt", "upload", "-r", "raw", "-g", "app", "-v", "1.0",
                  cwd=tmp_path, env={"DRAVO_SERVER_HOST": "127.0.0.1", "DRAVO_SERVER_USER": "u"})
    assert r.code == 1
    assert "required flag" not in r.stderr
    assert "missing.txt" in r.stdout


UNQUOTED = "it takes flags only; quote a flag value that holds blanks"


@pytest.mark.parametrize("args,message,usage", [
    # a version that lost its quotes: nothing is published under "1.2"
    (["upload", "-f", "a.zip", "-r", "raw", "-g", "app", "-v", "1.2", "rc1"],
     f'unexpected argument "rc1" for "dravo upload": {UNQUOTED}', UPLOAD_USAGE),
    (["upload", "a", "b", "-f", "a.zip", "-r", "raw", "-g", "app", "-v", "1"],
     f'unexpected argument "a" for "dravo upload": {UNQUOTED}', UPLOAD_USAGE),
    (["zip", "-p", ".", "-o", "out.zip", "dist2"], f'unexpected argument "dist2" for "dravo zip": {UNQUOTED}',
     ZIP_USAGE),
    (["zip", "-p", ".", "-o", "out.zip", "--", "-x"], f'unexpected argument "-x" for "dravo zip": {UNQUOTED}',
     ZIP_USAGE),
    # the command line's own failures come first, with their own texts
    (["zip", "-p", ".", "dist2"], 'required flag(s) "out" not set', ZIP_USAGE),
    (["zip", "-p", ".", "-o", "out.zip", "dist2", "--bogus"], "unknown flag: --bogus", ZIP_USAGE),
    (["upload", "x", "-f"], "flag needs an argument: 'f' in -f", UPLOAD_USAGE),
])
def test_words_that_are_no_flags_are_refused_before_anything_is_done(tmp_path, args, message, usage):
    (tmp_path / "a.zip").write_bytes(b"PK")
    r = run_dravo(*args, cwd=tmp_path, env={"DRAVO_SERVER_HOST": "127.0.0.1:9", "DRAVO_SERVER_USER": "u"})
    assert (r.code, r.stdout, r.stderr) == (1, report(message), f"Error: {message}\n{usage}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.zip"]


def test_output_to_file_has_no_escape_bytes_even_with_colour_allowed(tmp_path):
    out = tmp_path / "out.txt"
    with open(out, "wb") as f:
        p = subprocess.run(DRAVO_CMD + ["foo"], stdout=f, stderr=subprocess.PIPE,
                           env=clean_env({"NO_COLOR": None, "TERM": "xterm"}))
    assert p.returncode == 1
    data = out.read_bytes()
    assert b"\x1b" not in data
    assert data.decode() == report('unknown command "foo" for "dravo"')


def run_on_terminal(args, env):
    """Runs the program with standard output on a pseudo-terminal; returns (status, bytes)."""
    master, slave = pty.openpty()
    p = subprocess.Popen(DRAVO_CMD + args, stdout=slave, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL, env=clean_env(env))
    os.close(slave)
    data = b""
    while True:
        ready, _, _ = select.select([master], [], [], 10)
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    os.close(master)
    return p.wait(timeout=10), data.replace(b"\r\n", b"\n")


@pytest.mark.skipif(WINDOWS, reason="terminal colour on POSIX")
@pytest.mark.parametrize("env,coloured", [
    ({"NO_COLOR": None, "TERM": "xterm"}, True),
    ({"NO_COLOR": "", "TERM": "xterm"}, True),
    ({"NO_COLOR": "0", "TERM": "xterm"}, False),
    ({"NO_COLOR": None, "TERM": "dumb"}, False),
    ({"NO_COLOR": None, "TERM": "DUMB"}, True),
])
def test_colour_on_a_terminal(env, coloured):
    status, data = run_on_terminal(["foo"], env)
    assert status == 1
    msg = 'unknown command "foo" for "dravo"'
    red, reset = b"\x1b[31m", b"\x1b[0m"
    sep = "=====================================\n".encode()
    if coloured:
        want = (red + sep + reset + red + ("命令执行出错! \n" + msg + "\n").encode() + reset + red + sep + reset)
    else:
        want = report(msg).encode()
    assert data == want


@pytest.mark.skipif(WINDOWS, reason="/dev/full")
def test_version_line_that_cannot_be_written_fails_but_help_does_not():
    with open("/dev/full", "wb") as full:
        v = subprocess.run(DRAVO_CMD + ["--version"], stdout=full, stderr=subprocess.PIPE, env=clean_env())
        h = subprocess.run(DRAVO_CMD + ["--help"], stdout=full, stderr=subprocess.PIPE, env=clean_env())
    message = "write /dev/stdout: " + os.strerror(28)
    assert v.returncode == 1
    assert v.stderr.decode().startswith(message + "\nError: " + message + "\n" + "Usage:\n")
    assert (h.returncode, h.stderr) == (0, b"")
