"""`dravo zip` under injected faults: tests/fault/fault.c fails the N-th call of the file
system functions that the output uses (open, read, write, fsync, fdatasync, rename,
linkat, fallocate, ftruncate, close), for every N until a run no longer makes that many
calls. Whatever fails, the destination holds the old archive byte for byte or the new
one whole, nothing is left beside it, no run exits 0 without the new archive and none
reports a failure with the new archive in place.

DRAVO_FAULT_FIGURES=FILE appends each case's figures to FILE."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import DRAVO_CMD, SANITIZED, WINDOWS, clean_env
from test_zip import as_nobody, readers_accept

SHIM = Path(DRAVO_CMD[0]).resolve().parent / "dravo_fault.so"

pytestmark = [
    pytest.mark.skipif(WINDOWS, reason="LD_PRELOAD is the POSIX loader's"),
    # The sanitizers' runtime must come first among the loaded libraries.
    pytest.mark.skipif(SANITIZED, reason="the sanitized build takes no preloaded library"),
    pytest.mark.skipif(not SHIM.exists(), reason="the fault injector is built with the unit tests"),
]

OLD_SHORT = b"PK\x05\x06" + b"\0" * 18 + b"an older archive, short" * 5
OLD_LONG = b"an older archive, longer than the new one\n" * 30000
EIO = 5
EINTR = 4
EACCES = 13
ENOSPC = 28


def make_source(root):
    src = root / "src"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_text("alpha\n" * 100)
    (src / "b.bin").write_bytes(os.urandom(200_000))  # more than one write of the archive
    (src / "sub" / "c.txt").write_text("gamma")
    for p in (src, src / "sub"):
        os.chmod(p, 0o755)
    for p in (src / "a.txt", src / "b.bin", src / "sub" / "c.txt"):
        os.chmod(p, 0o644)


class Way:
    """One way to the destination: how it is set up before each run, and how a run is
    started."""

    def __init__(self, root, name):
        self.root, self.name = root, name
        self.reports = Path(tempfile.mkdtemp(prefix="dravo-fault-"))
        os.chmod(self.reports, 0o777)
        self.tmp = Path(tempfile.mkdtemp(prefix="dravo-fault-tmp-"))
        os.chmod(self.tmp, 0o777)
        self.folder = root / "dest"
        self.folder.mkdir()
        self.dest = self.folder / "out.zip"
        self.old = None
        self.prefix = []
        self.mounted = None
        self.stdout = name == "stdout"
        if name in ("replace", "stdout"):
            self.old = OLD_LONG
        elif name.startswith("bind"):
            self.old = OLD_SHORT if name == "bind-short" else OLD_LONG
            self.outside = root / "outside.zip"
            self.outside.write_bytes(self.old)
            self.dest.write_bytes(b"")
            if subprocess.run(["mount", "--bind", str(self.outside), str(self.dest)],
                              stderr=subprocess.DEVNULL).returncode != 0:
                self.cleanup()
                pytest.skip("cannot bind-mount a file here")
            self.mounted = self.dest
        elif name == "tmpdir":
            # A file that the unprivileged user may write in a folder where it may make
            # no file: the archive is made in TMPDIR and copied in.
            self.prefix = as_nobody()
            self.old = OLD_LONG
            self.dest.write_bytes(self.old)
            os.chown(self.dest, 65534, 65534)
            os.chmod(self.folder, 0o755)
            os.chmod(root, 0o777)

    def reset(self):
        if self.old is None:
            if self.dest.exists():
                self.dest.unlink()
        else:
            with open(self.dest, "r+b" if self.mounted else "wb") as f:  # the same file
                f.write(self.old)
                f.truncate()

    def run(self, n, threads, errno=EIO, calls=None):
        report = self.reports / "report"
        if report.exists():
            report.unlink()
        env = clean_env({"DRAVO_ZIP_THREADS": str(threads), "DRAVO_FAULT_N": str(n), "DRAVO_FAULT_ERRNO": str(errno),
                         "DRAVO_FAULT_REPORT": str(report), "TMPDIR": str(self.tmp),
                         "DRAVO_FAULT_CALLS": calls})
        dest = "/dev/stdout" if self.stdout else "dest/out.zip"
        # The loader of the program alone takes the injector, not the tools before it.
        cmd = self.prefix + ["env", f"LD_PRELOAD={SHIM}"] + DRAVO_CMD + ["zip", "-p", "src", "-o", dest]
        out = open(self.dest, "wb") if self.stdout else subprocess.PIPE
        try:
            p = subprocess.run(cmd, cwd=self.root, env=env, stdout=out, stderr=subprocess.PIPE, timeout=60)
        finally:
            if self.stdout:
                out.close()
        text = report.read_text() if report.exists() else ""
        failed = [line.split()[1] for line in text.splitlines() if line.startswith("failed ")]
        message = (p.stdout or b"").decode(errors="replace") + p.stderr.decode(errors="replace")
        return p.returncode, failed[0] if failed else None, message

    def leftovers(self):
        beside = sorted(n for n in os.listdir(self.folder) if n != "out.zip")
        return beside + sorted(os.listdir(self.tmp))

    def cleanup(self):
        if self.mounted:
            subprocess.run(["umount", str(self.mounted)], check=True)
            self.mounted = None
        shutil.rmtree(self.reports, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


@pytest.fixture
def way(tmp_path, request):
    make_source(tmp_path)
    w = Way(tmp_path, request.param)
    yield w
    w.cleanup()


def reference(way, threads):
    """The archive that a run without a fault makes."""
    way.reset()
    code, failed, message = way.run(0, threads)
    assert (code, failed) == (0, None), message
    readers_accept(way.dest, readers=("zipfile", "unzip"))
    return way.dest.read_bytes()


def figures(line):
    path = os.environ.get("DRAVO_FAULT_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


# The errors: one that no other way mends, a full disk, and a refusal, which sends a run
# another way (a folder that refuses the temporary file: the archive is made in TMPDIR).
@pytest.mark.parametrize("errno", [EIO, ENOSPC, EACCES], ids=["EIO", "ENOSPC", "EACCES"])
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("way", ["new", "replace", "bind-short", "bind-long", "tmpdir", "stdout"], indirect=True)
def test_every_failed_call_keeps_the_old_archive_or_makes_the_new_one_whole(way, threads, errno):
    new = reference(way, threads)
    runs = kept = whole = restored = 0
    for n in range(1, 5000):
        way.reset()
        code, failed, message = way.run(n, threads, errno=errno)
        state = f"{way.name}, {threads} threads, errno {errno}, call {n} ({failed}) failed: exit {code}, {message!r}"
        if failed is None:  # fewer calls than n: the sweep is through
            assert code == 0 and way.dest.read_bytes() == new, state
            break
        runs += 1
        got = way.dest.read_bytes() if way.dest.exists() else None
        if code == 0:
            assert got == new, "a success without the new archive: " + state
            whole += 1
        elif way.stdout:
            pass  # a stream written as the archive is made holds what was written
        else:
            # A failure is told only while it is true: the new archive is not in place.
            assert got != new, "a failure told with the new archive in place: " + state
            assert got == way.old, "neither archive: " + state
            kept += 1
        if "restored" in message:
            assert got == way.old, state
            restored += 1
        assert way.leftovers() == [], state
    else:
        pytest.fail("the sweep did not end")
    figures(f"{way.name} threads={threads} errno={errno}: runs={runs} old-kept={kept} new-whole={whole} "
            f"restored={restored} false-successes=0")


@pytest.mark.parametrize("way", ["replace", "bind-long"], indirect=True)
def test_interrupted_calls_are_made_again(way):
    """EINTR from the calls that a signal may cut short is no failure."""
    new = reference(way, 1)
    for n in range(1, 100):
        way.reset()
        code, failed, message = way.run(n, 1, errno=EINTR, calls="fsync,fdatasync,ftruncate,rename")
        assert code == 0 and way.dest.read_bytes() == new, f"call {n} ({failed}): {message!r}"
        if failed is None:
            break


@pytest.mark.parametrize("way", ["bind-short", "bind-long", "tmpdir"], indirect=True)
def test_a_copy_that_fails_puts_the_old_archive_back_and_says_so(way):
    """The third fsync of a run that copies in is the destination's, after all of the new
    bytes went over the old ones (the first two: the finished archive, the saved copy)."""
    reference(way, 1)
    way.reset()
    code, failed, message = way.run(3, 1, calls="fsync")
    assert (code, failed) == (1, "fsync"), message
    assert message == f"压缩文件失败. write dest/out.zip (the old archive is restored): {os.strerror(EIO)}\n"
    assert way.dest.read_bytes() == way.old
    assert way.leftovers() == []
