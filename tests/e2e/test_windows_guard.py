"""The start-up guard of the Windows build: started by the Windows shell (parent
process explorer.exe), the program refuses to run; started from a console it runs.

The parent is chosen with dravo_parent_launcher.exe (tests/win), built beside
dravo.exe, which starts the program with PROC_THREAD_ATTRIBUTE_PARENT_PROCESS the way
the shell does on a double-click. These cases run only against the Windows build.
"""
import subprocess
import time
from pathlib import Path

import pytest

from conftest import DRAVO_CMD, WINDOWS, clean_env

pytestmark = pytest.mark.skipif(not WINDOWS, reason="the guard exists on Windows only")

EXPLORER_TEXT = b"This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n"

EXE = Path(DRAVO_CMD[-1]) if WINDOWS else None
RUNNER = DRAVO_CMD[:-1]  # "wine", or nothing on a real Windows host
LAUNCHER = EXE.with_name("dravo_parent_launcher.exe") if WINDOWS else None


def run(argv, cwd=None, timeout=60):
    start = time.monotonic()
    proc = subprocess.run(RUNNER + [str(a) for a in argv], env=clean_env(), cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return proc, time.monotonic() - start


def launch(parent, *args, cwd=None):
    assert LAUNCHER.is_file(), f"{LAUNCHER} was not built"
    return run([LAUNCHER, parent, EXE, *args], cwd=cwd)


@pytest.mark.parametrize("args", [[], ["--version"], ["zip", "-p", "nosuch", "-o", "out.zip"]],
                         ids=["no-args", "version", "zip"])
def test_started_by_the_shell_shows_the_text_waits_and_fails(args, tmp_path):
    proc, elapsed = launch("explorer.exe", *args, cwd=tmp_path)
    assert proc.returncode == 1, proc
    assert proc.stderr == EXPLORER_TEXT
    assert proc.stdout == b""
    assert 5.0 <= elapsed < 25.0
    # Nothing ran: zip would have created its archive first thing.
    assert not (tmp_path / "out.zip").exists()


@pytest.mark.parametrize("parent", ["-", "cmd.exe"], ids=["launcher", "cmd"])
def test_started_by_another_parent_runs_normally(parent):
    proc, elapsed = launch(parent, "--version")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"dravo version 1.0.0\n", b"")
    assert elapsed < 5.0


def test_started_from_cmd_runs_normally():
    proc, _ = run(["cmd.exe", "/c", EXE.name, "--version"], cwd=EXE.parent)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"dravo version 1.0.0\n", b"")
