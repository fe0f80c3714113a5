"""Replacing an existing archive in the Windows build: the destination keeps what
Windows users expect of it (its attributes: a hidden archive stays hidden), and a
destination that another program holds open is waited for briefly, then written in
place when that program lets others write, and otherwise reported as in use.

Other programs are played by dravo_holder.exe (tests/win), built beside dravo.exe: it
opens the destination with chosen sharing and holds it while the archive is made.
Under wine a file's identity is its inode, which tells a replaced destination (a new
file under the old name) from one written in place.
"""
import os
import subprocess
from pathlib import Path

import pytest

from conftest import DRAVO_CMD, WINDOWS, WINE, clean_env, run_dravo, system_message
from zipcheck import read_zip

pytestmark = pytest.mark.skipif(not WINDOWS, reason="the Windows replace")

EXE = Path(DRAVO_CMD[-1]) if WINDOWS else None
RUNNER = DRAVO_CMD[:-1]  # "wine", or nothing on a real Windows host
HOLDER = EXE.with_name("dravo_holder.exe") if WINDOWS else None
SHARING_VIOLATION = 32


def make_source(root, big=False):
    (root / "src" / "sub").mkdir(parents=True)
    (root / "src" / "a.txt").write_bytes(b"alpha\n")
    (root / "src" / "sub" / "b.txt").write_bytes(b"bravo\n")
    if big:  # enough to compress for a good while, so that a hold can begin meanwhile
        (root / "src" / "big.bin").write_bytes(os.urandom(24 << 20))


def attributes(path):
    """The attribute letters that the system's own attrib command shows for `path`: the
    letters in the columns before the full path ("A  SH        C:\\dir\\out.zip")."""
    out = subprocess.run(RUNNER + ["attrib", path.name], cwd=path.parent, env=clean_env(), stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=60).stdout.decode()
    line = out.splitlines()[0]
    return set(line[:line.index(":\\") - 1].replace(" ", ""))


def set_attributes(path, *flags):
    for flag in flags:  # one at a time: wine's attrib takes only the last of several
        subprocess.run(RUNNER + ["attrib", flag, path.name], cwd=path.parent, env=clean_env(), check=True,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


class Holder:
    """dravo_holder.exe holding `path`; released when the block ends."""

    def __init__(self, path, *options):
        assert HOLDER.is_file(), f"{HOLDER} was not built"
        self.proc = subprocess.Popen(RUNNER + [str(HOLDER), *options, path.name], cwd=path.parent, env=clean_env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.said = [self.proc.stdout.readline().decode().strip()]
        assert self.said[0] in ("held", "waiting"), (self.said, self.proc.stderr.read())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        out, err = self.proc.communicate(timeout=60)  # ends its standard input first
        self.said += out.decode().split()
        assert self.proc.returncode == 0, (self.said, err)


def zip_ok(path, names):
    assert read_zip(path).names() == names
    return True


NAMES = ["a.txt", "sub/", "sub/b.txt"]


@pytest.mark.parametrize("flags,want", [(["+h"], {"A", "H"}), (["+h", "+s"], {"A", "H", "S"}), ([], {"A"})],
                         ids=["hidden", "hidden-system", "plain"])
def test_replace_keeps_the_attributes(tmp_path, flags, want):
    make_source(tmp_path)
    out = tmp_path / "out.zip"
    out.write_bytes(b"previous")
    if flags:
        set_attributes(out, *flags)
    assert attributes(out) == want
    before = out.stat().st_ino
    r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, out.zip\n", b"")
    assert zip_ok(out, NAMES)
    assert out.stat().st_ino != before  # replaced, not written over
    assert attributes(out) == want
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.zip", "src"]


def test_brief_hold_is_waited_out(tmp_path):
    # Held by a program that shares reading and writing but not deleting, for 300 ms
    # after the run has begun its archive: the replace is tried again and succeeds.
    make_source(tmp_path)
    out = tmp_path / "out.zip"
    out.write_bytes(b"previous")
    set_attributes(out, "+h")
    before = out.stat().st_ino
    with Holder(out, "--share", "rw", "--release-after-new-file", "300") as holder:
        r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path)
    assert holder.said == ["held", "released"]
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, out.zip\n", b"")
    assert zip_ok(out, NAMES)
    assert out.stat().st_ino != before
    assert attributes(out) == {"A", "H"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.zip", "src"]


def test_lasting_hold_that_lets_others_write_gets_the_archive_written_in(tmp_path):
    # As a viewer or a server holds a file for as long as it runs: the archive is copied
    # into the destination, which stays the same file.
    make_source(tmp_path)
    out = tmp_path / "out.zip"
    out.write_bytes(b"previous " * 2000)  # longer than the new archive
    set_attributes(out, "+h")
    before = out.stat().st_ino
    with Holder(out, "--share", "rw") as holder:
        r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path)
        assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, out.zip\n", b"")
    assert holder.said == ["held", "released"]
    assert zip_ok(out, NAMES)  # no bytes of the longer old content remain after the archive
    assert out.stat().st_ino == before
    assert attributes(out) == {"A", "H"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.zip", "src"]


@pytest.mark.parametrize("when", ["from-the-start", "once-the-archive-is-begun"])
def test_hold_that_prevents_writing_says_the_file_is_in_use(tmp_path, when):
    # Held by a program that lets others only read. From the start, the destination
    # cannot be opened for writing and nothing is made; a hold that begins while the
    # archive is made (the archive is large enough for it) is met when the finished
    # archive is to take its place. Either way the destination stays as it was.
    make_source(tmp_path, big=when != "from-the-start")
    out = tmp_path / "out.zip"
    out.write_bytes(b"previous")
    options = ["--share", "r"] + (["--open-after-new-file"] if when != "from-the-start" else [])
    with Holder(out, *options) as holder:
        r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path, timeout=120)
    message = system_message(0, SHARING_VIOLATION)
    if when == "from-the-start":
        assert holder.said == ["held", "released"]
        want = f"压缩文件失败. 创建Zip文件失败: open out.zip: {message}\n"
    else:
        assert holder.said == ["waiting", "held", "released"]
        want = f"压缩文件失败. write out.zip: {message}\n"
    assert (r.code, r.stdout, r.err) == (1, want, b"")
    assert out.read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.zip", "src"]


def test_hold_at_the_start_that_ends_soon_is_waited_for(tmp_path):
    # Held, denying writing, when the run begins, and let go 400 ms later: the run waits
    # for it as for a held replace, and the archive takes its place.
    make_source(tmp_path)
    out = tmp_path / "out.zip"
    out.write_bytes(b"previous")
    with Holder(out, "--share", "r", "--release-after", "400") as holder:
        r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path)
    assert holder.said == ["held", "released"]
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, out.zip\n", b"")
    assert zip_ok(out, NAMES)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.zip", "src"]


# A holder that shares writing but not reading: the copy into the file could not save
# the old bytes first, so it could not undo itself, and it is not made; the file stays as
# it was and the run says it is in use. Old files longer and shorter than the archive.
@pytest.mark.parametrize("old", [b"previous " * 2000, b"short"], ids=["longer", "shorter"])
def test_hold_that_shares_writing_but_not_reading_keeps_the_old_archive(tmp_path, old):
    make_source(tmp_path)
    out = tmp_path / "out.zip"
    out.write_bytes(old)
    with Holder(out, "--share", "w") as holder:
        r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path)
        want = f"压缩文件失败. write out.zip: {system_message(0, SHARING_VIOLATION)}\n"
        assert (r.code, r.stdout, r.err) == (1, want, b"")
    assert holder.said == ["held", "released"]
    assert out.read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.zip", "src"]


def test_an_inbound_pipe_of_one_instance_receives_the_archive(tmp_path):
    # The pipe is opened once, for writing only: its one connection is the archive's.
    make_source(tmp_path)
    server_exe = EXE.with_name("dravo_pipe_server.exe")
    name = f"dravo-test-{os.getpid()}"
    server = subprocess.Popen(RUNNER + [str(server_exe), name, "got.zip"], cwd=tmp_path, env=clean_env(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = server.stdout.readline().decode().strip()
        # An empty first line means the server has ended: what it said on stderr tells why.
        assert first == "listening", server.stderr.read().decode(errors="replace") if not first else first
        dest = f"\\\\.\\pipe\\{name}"
        r = run_dravo("zip", "-p", "src", "-o", dest, cwd=tmp_path)
        said, err = server.communicate(timeout=60)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    assert (r.code, r.stdout, r.err) == (0, f"已创建压缩文件, {dest}\n", b""), err
    assert said.decode().split() == ["received", str((tmp_path / "got.zip").stat().st_size)]
    assert zip_ok(tmp_path / "got.zip", NAMES)


def test_a_mapped_destination_longer_than_the_archive_is_written_whole_or_kept(tmp_path):
    # A program maps the old archive into memory (sharing reading and writing, not
    # deleting): the rename is refused, and cutting a file under a mapped view is
    # refused too. The end is set before the first new byte, so that the refusal comes
    # while nothing has changed: the old archive stays byte for byte, or (where the
    # system lets the end move) the new one is whole.
    make_source(tmp_path)
    out = tmp_path / "out.zip"
    old = b"previous " * 20000  # longer than the new archive
    out.write_bytes(old)
    with Holder(out, "--share", "rw", "--map") as holder:
        r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path, timeout=120)
    assert holder.said == ["held", "released"]
    if r.code == 0:
        assert (r.stdout, r.err) == ("已创建压缩文件, out.zip\n", b"")
        assert zip_ok(out, NAMES)
    else:
        assert r.stdout.startswith("压缩文件失败. write out.zip: "), r.stdout
        assert out.read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.zip", "src"]


@pytest.fixture
def small_drive(tmp_path):
    """Drive M: of the wine prefix, a 1 MiB file system of its own. Yields its folder."""
    if not WINE or not os.environ.get("WINEPREFIX") or os.geteuid() != 0:
        pytest.skip("a drive of its own, as wine maps one, on a file system mounted here")
    folder = tmp_path / "m"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    letter = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "m:")
    if os.path.lexists(letter):
        os.unlink(letter)
    os.symlink(folder, letter)
    yield folder
    os.unlink(letter)
    subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("typed", ["M:out.zip", "M:\\out.zip"])
def test_a_held_destination_on_a_drive_without_room_for_the_copy_is_kept(tmp_path, small_drive, typed):
    # The finished archive fits beside the old one, but the copy into the held old one
    # would need that room again: the room is asked of the destination's own drive,
    # however the destination is typed, before anything is changed.
    make_source(tmp_path)
    (tmp_path / "src" / "big.bin").write_bytes(os.urandom(600 << 10))
    out = small_drive / "out.zip"
    out.write_bytes(b"previous")
    with Holder(out, "--share", "rw") as holder:
        r = run_dravo("zip", "-p", "src", "-o", typed, cwd=tmp_path, timeout=120)
    assert holder.said == ["held", "released"]
    assert (r.code, r.err) == (1, b"")
    assert r.stdout.startswith(f"压缩文件失败. write {typed}: "), r.stdout
    assert out.read_bytes() == b"previous"
    assert sorted(p.name for p in small_drive.iterdir()) == ["out.zip"]


def test_a_hard_kill_while_the_holder_is_waited_for_leaves_no_temporary_file(tmp_path):
    # A holder that shares reading and writing, not deleting, for as long as it runs:
    # the run waits for it (about 1.5 s), then copies the archive in. The run is killed
    # as taskkill /F would, at moments from the finished archive to the copy's end:
    # whichever it meets, the temporary file goes with the process, and the destination
    # holds the old archive or the new one.
    import time
    make_source(tmp_path)
    out = tmp_path / "out.zip"
    old = b"previous " * 2000
    for delay in (0.0, 0.4, 0.8, 1.2):
        out.write_bytes(old)
        with Holder(out, "--share", "rw"):
            proc = subprocess.Popen(DRAVO_CMD + ["zip", "-p", "src", "-o", "out.zip"], cwd=tmp_path,
                                    env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 60
                while not any(p.name.startswith(".dravo-") for p in tmp_path.iterdir()):
                    assert proc.poll() is None and time.monotonic() < deadline, "no temporary file was made"
                    time.sleep(0.005)
                time.sleep(delay)
            finally:
                proc.kill()
                proc.communicate(timeout=60)
            deadline = time.monotonic() + 10  # the system closes the killed process's files
            while any(p.name.endswith(".tmp") for p in tmp_path.iterdir()) and time.monotonic() < deadline:
                time.sleep(0.05)
        left = sorted(p.name for p in tmp_path.iterdir())
        assert left == ["out.zip", "src"], (delay, left)
        assert out.read_bytes() == old or zip_ok(out, NAMES), delay
