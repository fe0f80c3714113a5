"""Shared fixtures for the end-to-end tests: they run the built program as a user would.

DRAVO_CMD names the program to run (default: build/dravo). It may hold several words,
e.g. "wine /path/to/dravo.exe", to run the Windows build. DRAVO_SANITIZED=1 says that it
is the sanitized build (build-san/dravo, scripts/test-sanitized.sh): the cases that
measure the program's memory are skipped then, as the sanitizers' own bookkeeping is not.
"""
import fcntl
import os
import pty
import select
import shlex
import struct
import subprocess
import termios
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DRAVO_CMD = shlex.split(os.environ.get("DRAVO_CMD", str(ROOT / "build" / "dravo")))
# True when the program under test is the Windows build.
WINDOWS = any(w.lower().endswith(".exe") for w in DRAVO_CMD)
# True when that build runs under wine, whose system messages are its own shorter texts.
WINE = WINDOWS and os.path.basename(DRAVO_CMD[0]).startswith("wine")

# True when the program under test is the sanitized build.
SANITIZED = os.environ.get("DRAVO_SANITIZED") == "1"
# The cases that measure the peak memory of the program.
_MEASURE_MEMORY = {
    "test_memory_stays_flat_for_a_large_file",
    "test_reply_is_printed_as_it_arrives_with_flat_memory",
    "test_memory_is_bounded_for_a_large_file",
}

# Windows' messages for the error codes the tests meet, and wine's for the same codes.
_WINDOWS_MESSAGES = {
    1: ("Incorrect function.", "Invalid function."),
    2: ("The system cannot find the file specified.", "File not found."),
    3: ("The system cannot find the path specified.", "Path not found."),
    5: ("Access is denied.", "Access denied."),
    32: ("The process cannot access the file because it is being used by another process.", "Sharing violation."),
    123: ("The filename, directory name, or volume label syntax is incorrect.", "Invalid name."),
    267: ("The directory name is invalid.", "Directory name invalid."),
}


def system_message(posix_errno, windows_code):
    """The operating system's message that the program under test shows for a failure:
    strerror's on POSIX, the system message table's on Windows (wine's under wine)."""
    if not WINDOWS:
        return os.strerror(posix_errno)
    return _WINDOWS_MESSAGES[windows_code][1 if WINE else 0]


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    @property
    def stdout(self):
        return self.out.decode("utf-8", "surrogateescape")

    @property
    def stderr(self):
        return self.err.decode("utf-8", "surrogateescape")

    def __repr__(self):
        return f"Result(code={self.code}, out={self.out!r}, err={self.err!r})"


def clean_env(extra=None):
    """The environment for a run: no colour, no proxies, unless a test asks for them."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy", "request_method")
           and not k.startswith("DRAVO_") and k not in ("NO_COLOR", "BASH_COMP_DEBUG_FILE")}
    env["NO_COLOR"] = "1"
    if extra:
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
    return env


def run_dravo(*args, env=None, cwd=None, timeout=60, stdin=subprocess.DEVNULL):
    """Runs the program with args; env entries set to None are removed."""
    proc = subprocess.run(DRAVO_CMD + [str(a) for a in args], env=clean_env(env), cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, stdin=stdin)
    return Result(proc)


def run_on_pty(*args, env=None, cwd=None, columns=None, stderr_to=None, timeout=60, when=None):
    """Runs the program with its standard streams on a new pseudo-terminal (of the given
    width; standard error on the file stderr_to instead, when given) and env as in
    run_dravo; returns its exit status and every byte the terminal received.

    when=(marker, act): once the bytes received hold marker, act(fd, n) is called once
    with the terminal's own side and the number of bytes received so far, to act as a
    person would (narrow the window, type Ctrl-C)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            if columns:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
            if stderr_to:
                os.dup2(os.open(stderr_to, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 2)
            if cwd:
                os.chdir(cwd)
            os.execvpe(DRAVO_CMD[0], DRAVO_CMD + [str(a) for a in args], clean_env(env))
        finally:
            os._exit(127)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's other side has gone
                break
            if not chunk:
                break
            out += chunk
            if when and when[0] in out:
                marker, act = when
                when = None
                act(fd, len(out))
    finally:
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes tens of seconds (large or many files); runs in CI")


def pytest_collection_modifyitems(config, items):
    if SANITIZED:
        skip = pytest.mark.skip(reason="the sanitized build's memory is the sanitizers' as much as its own")
        for item in items:
            if item.originalname in _MEASURE_MEMORY:
                item.add_marker(skip)


@pytest.fixture
def dravo():
    return run_dravo


@pytest.fixture
def afile(tmp_path):
    """A small file to upload: "a.txt" holding b"hello"."""
    path = tmp_path / "a.txt"
    path.write_bytes(b"hello")
    return path
