"""Shared fixtures for the end-to-end tests: they run the built program as a user would.

DRAVO_CMD names the program to run (default: build/dravo). It may hold several words,
e.g. "wine /path/to/dravo.exe", to run the Windows build. DRAVO_SANITIZED=1 says that it
is the sanitized build (build-san/dravo, scripts/test-sanitized.sh): the cases that
measure the program's memory are skipped then, as the sanitizers' own bookkeeping is not.
"""
import contextlib
import fcntl
import os
import pty
import re
import select
import shlex
import signal
import struct
import subprocess
import termios
import threading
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


class PtyRun:
    """The program running on a pseudo-terminal, as an act of run_on_pty's sees it: the
    terminal's own side (fd), the process (pid) and every byte received so far (out)."""

    def __init__(self, pid, fd):
        self.pid = pid
        self.fd = fd
        self.out = b""
        self.status = None  # the wait status, once the process has been waited for

    def read(self, timeout):
        """Reads what has arrived within timeout seconds; False once the other side has gone."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:  # the terminal's other side has gone
            return False
        self.out += chunk
        return bool(chunk)

    @contextlib.contextmanager
    def held(self):
        """Stops the program and takes in all it wrote before it stopped; it goes on when
        the block ends. A change made inside the block (the window's size) is there for
        everything it draws after the bytes received by then."""
        os.kill(self.pid, signal.SIGSTOP)
        _, status = os.waitpid(self.pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):  # it had ended already
            self.status = status
        while select.select([self.fd], [], [], 0)[0] and self.read(0):
            pass
        try:
            yield
        finally:
            if self.status is None:
                os.kill(self.pid, signal.SIGCONT)


def run_on_pty(*args, env=None, cwd=None, columns=None, stderr_to=None, timeout=60, when=()):
    """Runs the program with its standard streams on a new pseudo-terminal (of the given
    width; standard error on the file stderr_to instead, when given) and env as in
    run_dravo; returns its exit status and every byte the terminal received.

    when=[(marker, act), ...], to act as a person would (narrow the window, type Ctrl-C):
    once the bytes received after the previous act hold marker (bytes, a compiled pattern
    over bytes, or a function that is given those bytes and says whether they do),
    act(run) is called once with the PtyRun; then the next pair is waited for. One pair
    may be given alone."""
    if when and not isinstance(when, list):
        when = [when]
    steps = list(when)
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
    run = PtyRun(pid, fd)
    since = 0  # where the next marker is looked for
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline and run.read(1):
            while steps:
                marker, act = steps[0]
                if isinstance(marker, re.Pattern):
                    seen = marker.search(run.out, since)
                elif callable(marker):
                    seen = marker(run.out[since:])
                else:
                    seen = marker in run.out[since:]
                if not seen:
                    break
                steps.pop(0)
                act(run)
                since = len(run.out)
    finally:
        os.close(fd)
    status = run.status
    if status is None:
        _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), run.out


class SlowPipe:
    """A named pipe to give the program as its archive's destination, read by a thread
    of the test's that takes nothing until it is released (release(), or `hold` seconds
    after the program opened it), and then all there is. The program writes the archive
    into it as it is made, so a run whose archive is larger than a pipe holds cannot end
    before the release, however fast the machine: it is slow by construction.
    `data` is all that was read, once the program has closed its end."""

    def __init__(self, path, hold=None):
        self.path = Path(path)
        os.mkfifo(self.path)
        self.data = b""
        self.opened = threading.Event()
        self._go = threading.Event()
        self._hold = hold
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        with open(self.path, "rb", buffering=0) as f:  # waits for the program
            self.opened.set()
            self._go.wait(self._hold if self._hold is not None else 120)
            chunks = []
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                chunks.append(chunk)
            self.data = b"".join(chunks)

    def release(self, *_):
        """Lets the reader read; takes and ignores an act's argument, to be an act itself."""
        self._go.set()

    def close(self):
        """Waits for the reader; one still waiting for a writer is given an empty one."""
        self.release()
        if not self.opened.is_set():
            try:
                os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        self._thread.join(30)
        assert not self._thread.is_alive(), "the pipe's reader did not end"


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
