"""`dravo zip`: where the archive goes. Streams that are not files, an old archive that
must survive every failure and interruption when it cannot be replaced by a rename, and
folders that refuse renames or removals."""
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import DRAVO_CMD, SANITIZED, WINDOWS, clean_env, run_dravo, run_on_pty
from test_zip import HeldFile, as_nobody, green, leftovers, msg, readers_accept, red

pytestmark = pytest.mark.skipif(WINDOWS, reason="POSIX file system features")


def bash(script, cwd):
    return subprocess.run(["bash", "-c", script], cwd=cwd, env=clean_env({"DRAVO": DRAVO_CMD[0]}),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


# ---- destinations that are not files ----

@pytest.mark.parametrize("how", [
    '"$DRAVO" zip -p src -o /dev/stdout | cat > x.zip',
    '"$DRAVO" zip -p src -o /dev/fd/3 3>&1 >/dev/null | cat > x.zip',
    '"$DRAVO" zip -p src -o >(cat > x.zip); wait $!',
])
def test_a_stream_destination_receives_the_archive_alone(tmp_path, how):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "data.bin").write_bytes(os.urandom(300000))  # more than a pipe holds
    r = bash(how, tmp_path)
    assert r.returncode == 0, r.stderr
    with zipfile.ZipFile(tmp_path / "x.zip") as z:
        assert z.read("data.bin") == (tmp_path / "src" / "data.bin").read_bytes()
    readers_accept(tmp_path / "x.zip")
    if "/dev/stdout" in how:
        # The stream holds the archive and nothing else: the message goes to the other one.
        assert r.stderr.decode() == green("/dev/stdout")
    else:
        assert r.stderr == b""


def test_a_dash_is_a_file_of_that_name_not_standard_output(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_text("a")
    r = bash('"$DRAVO" zip -p src -o - | cat', tmp_path)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, green("-"), b""), r  # the message alone
    with zipfile.ZipFile(tmp_path / "-") as z:
        assert z.read("a.txt") == b"a"


def archive_between(data, head, tail, tmp_path):
    """Checks that `data` is `head`, an archive of src, then `tail`."""
    assert data.startswith(head) and data.endswith(tail), (data[:40], data[-40:])
    (tmp_path / "x.zip").write_bytes(data[len(head):len(data) - len(tail)])
    with zipfile.ZipFile(tmp_path / "x.zip") as z:
        assert z.read("data.bin") == (tmp_path / "src" / "data.bin").read_bytes()
    readers_accept(tmp_path / "x.zip")


# A descriptor that names a file is written through, at its position, as `cat` would
# write it: what the shell wrote before stays, and what it writes after follows.
@pytest.mark.parametrize("how, stream", [
    ('echo line > log; "$DRAVO" zip -p src -o /dev/stdout >> log', "stderr"),
    ('{ echo line; "$DRAVO" zip -p src -o /dev/stdout; echo TAIL; } > log', "stderr"),
    ('echo line > log; "$DRAVO" zip -p src -o /dev/fd/3 3>> log', "stdout"),
    ('{ echo line >&4; "$DRAVO" zip -p src -o /proc/self/fd/4; echo TAIL >&4; } 4> log', "stdout"),
    ('{ echo line >&2; "$DRAVO" zip -p src -o /dev/stderr; echo TAIL >&2; } 2> log', "stdout"),
])
def test_a_descriptor_naming_a_file_gets_the_archive_at_its_position(tmp_path, how, stream):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "data.bin").write_bytes(os.urandom(300000))
    r = bash(how, tmp_path)
    assert r.returncode == 0, r.stderr
    dest = how.split(" -o ")[1].split()[0].rstrip(";")
    assert (r.stdout if stream == "stdout" else r.stderr).decode() == green(dest)
    assert (r.stderr if stream == "stdout" else r.stdout) == b""
    archive_between((tmp_path / "log").read_bytes(), b"line\n", b"TAIL\n" if "TAIL" in how else b"", tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["log", "src", "x.zip"]


def test_with_the_archive_on_standard_output_a_failure_goes_to_standard_error(tmp_path):
    r = bash('"$DRAVO" zip -p missing -o /dev/stdout > x.zip', tmp_path)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", red(f"CreateFile missing: {msg(2)}"))
    assert "压缩".encode() not in (tmp_path / "x.zip").read_bytes()  # the stream holds no message


def test_with_standard_output_named_but_closed_the_failure_goes_to_standard_error(tmp_path):
    (tmp_path / "src").mkdir()
    r = bash('"$DRAVO" zip -p src -o /dev/stdout >&-', tmp_path)
    assert (r.returncode, r.stderr.decode()) == (1, red(f"创建Zip文件失败: open /dev/stdout: {msg(9)}"))


@pytest.mark.parametrize("dest", ["/dev/stdout", "TTY"])
def test_a_terminal_is_refused_before_anything_is_written(tmp_path, dest):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_bytes(b"PK must not reach the terminal")
    if dest == "TTY":
        _, slave = os.openpty()  # a terminal of its own, named by its path
        dest = os.ttyname(slave)
    code, screen = run_on_pty("zip", "-p", "src", "-o", dest, cwd=tmp_path, env={"NO_COLOR": "1"})
    assert code == 1
    assert screen.decode().replace("\r\n", "\n") == red(f"创建Zip文件失败: open {dest}: 压缩文件不写到终端")


@pytest.fixture
def bound_file(tmp_path):
    """work/out.zip, a file bind-mounted over from outside.zip, as a container's volume
    of one file is."""
    outside = tmp_path / "outside.zip"
    outside.write_bytes(b"older archive\n")
    (tmp_path / "work").mkdir()
    inside = tmp_path / "work" / "out.zip"
    inside.write_bytes(b"")
    if subprocess.run(["mount", "--bind", str(outside), str(inside)], stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("cannot bind-mount a file here")
    yield outside
    subprocess.run(["umount", str(inside)], check=True)


def test_a_bind_mounted_destination_file_is_written_into(tmp_path, bound_file):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("new")
    r = run_dravo("zip", "-p", "src", "-o", "work/out.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, green("work/out.zip"), b"")
    with zipfile.ZipFile(bound_file) as z:  # the file outside holds it: the same file
        assert z.read("f") == b"new"
    readers_accept(bound_file)
    assert leftovers(tmp_path / "work") == []


# ---- an archive that cannot be replaced by a rename ----

OLD = b"older archive, kept byte for byte\n" * 1000


@pytest.fixture
def nobody_tmp():
    """A temporary folder of the unprivileged user's own (the test's own is out of its
    reach), which a run must leave empty."""
    folder = tempfile.mkdtemp(prefix="dravo-test-")
    os.chmod(folder, 0o777)
    yield folder
    left = os.listdir(folder)
    shutil.rmtree(folder)
    assert left == []


@contextlib.contextmanager
def locked_folder_archive(tmp_path, folder_name="ro"):
    """ro/out.zip, written by the unprivileged user, in a folder it may not make files
    in. Yields the archive's path."""
    as_nobody()
    folder = tmp_path / folder_name
    folder.mkdir(exist_ok=True)
    out = folder / "out.zip"
    out.write_bytes(OLD)
    os.chown(out, 65534, 65534)
    os.chmod(folder, 0o755)
    os.chmod(tmp_path, 0o777)
    yield out
    assert leftovers(folder) == []


def start_as_nobody(tmp_path, *args, tmp="/nonexistent"):
    env = clean_env({"TMPDIR": tmp})
    return subprocess.Popen(as_nobody() + DRAVO_CMD + list(args), cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(proc):
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, out.decode(), err


def big_source(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.bin").write_bytes(os.urandom(3 << 20))  # written out long before the failure
    os.chmod(src, 0o755)
    return src


def test_a_failed_run_keeps_the_old_archive_byte_for_byte(tmp_path, nobody_tmp):
    with locked_folder_archive(tmp_path) as out:
        src = big_source(tmp_path)
        (src / "z.txt").write_text("secret")
        os.chmod(src / "z.txt", 0o600)
        code, stdout, err = finish(start_as_nobody(tmp_path, "zip", "-p", "src", "-o", "ro/out.zip", tmp=nobody_tmp))
        assert (code, stdout, err) == (1, red(f"open src/z.txt: {msg(13)}"), b"")
        assert out.read_bytes() == OLD


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_run_keeps_the_old_archive_byte_for_byte(tmp_path, nobody_tmp, sig):
    with locked_folder_archive(tmp_path) as out:
        src = big_source(tmp_path)
        (src / "z-held").write_text("held")
        with HeldFile(src / "z-held") as held:
            proc = start_as_nobody(tmp_path, "zip", "-p", "src", "-o", "ro/out.zip", tmp=nobody_tmp)
            try:
                assert held.wait_for_opener(), "the run never came to open the held file"
                assert proc.poll() is None
                proc.send_signal(sig)
            finally:
                code, _, _ = finish(proc)
        assert code == -sig
        assert out.read_bytes() == OLD


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB file system of its own at tmp_path/full."""
    full = tmp_path / "full"
    full.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(full)]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield full
    subprocess.run(["umount", str(full)], check=True)


def test_a_disk_without_room_for_the_new_archive_keeps_the_old_one(tmp_path, nobody_tmp, small_disk):
    with locked_folder_archive(tmp_path, "full") as out:
        big_source(tmp_path)  # 3 MiB that do not compress
        code, stdout, err = finish(start_as_nobody(tmp_path, "zip", "-p", "src", "-o", "full/out.zip", tmp=nobody_tmp))
        assert (code, stdout, err) == (1, red(f"write full/out.zip: {msg(28)}"), b"")
        assert out.read_bytes() == OLD


@pytest.mark.parametrize("trouble", ["missing", "locked", "a file", "full"])
def test_a_temporary_folder_that_cannot_take_the_archive_is_named(tmp_path, nobody_tmp, trouble):
    """shared/b.zip may be written by all, but its folder takes no new file: the archive
    is made in TMPDIR, and when TMPDIR cannot take it, the message names the folder, the
    setting that named it and why it was used."""
    as_nobody()
    shared = tmp_path / "shared"
    shared.mkdir()
    (shared / "b.zip").write_bytes(OLD)
    os.chmod(shared / "b.zip", 0o666)
    big_source(tmp_path)
    os.chmod(tmp_path, 0o777)
    tmp = Path(nobody_tmp) / "tmp"  # reachable by the unprivileged user
    mounted = False
    why = "(TMPDIR, used as the folder of shared/b.zip takes no new file)"
    if trouble == "missing":
        expected = f"创建Zip文件失败: open {tmp} {why}: {msg(2)}"
    elif trouble == "locked":
        tmp.mkdir(mode=0o700)
        expected = f"创建Zip文件失败: open {tmp} {why}: {msg(13)}"
    elif trouble == "a file":
        tmp.write_text("not a folder")
        expected = f"创建Zip文件失败: open {tmp} {why}: {msg(20)}"
    else:
        tmp.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=1777", "tmpfs", str(tmp)]).returncode != 0:
            pytest.skip("cannot mount a tmpfs here")
        mounted = True
        expected = f"write {tmp} {why}: {msg(28)}"
    try:
        code, stdout, err = finish(start_as_nobody(tmp_path, "zip", "-p", "src", "-o", "shared/b.zip", tmp=str(tmp)))
        assert (code, stdout, err) == (1, red(expected), b"")
        assert (shared / "b.zip").read_bytes() == OLD
        if mounted:
            assert os.listdir(tmp) == []
    finally:
        if mounted:
            subprocess.run(["umount", str(tmp)], check=True)
        if tmp.is_dir():
            tmp.rmdir()
        elif tmp.exists():
            tmp.unlink()


@pytest.fixture
def cow_disk(tmp_path):
    """A small copy-on-write file system (btrfs in a loop device) at tmp_path/cow."""
    if shutil.which("mkfs.btrfs") is None:
        pytest.skip("no mkfs.btrfs here")
    image = tmp_path / "cow.img"
    with open(image, "wb") as f:
        f.truncate(128 << 20)
    if subprocess.run(["mkfs.btrfs", "-q", "-M", str(image)], capture_output=True).returncode != 0:
        pytest.skip("cannot make a btrfs image here")
    cow = tmp_path / "cow"
    cow.mkdir()
    if subprocess.run(["mount", "-o", "loop", str(image), str(cow)], capture_output=True).returncode != 0:
        pytest.skip("cannot mount a btrfs image here")
    yield cow
    subprocess.run(["umount", str(cow)], check=True)


def free_bytes(path):
    subprocess.run(["sync", "-f", str(path)], check=True)
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def test_a_nearly_full_copy_on_write_disk_keeps_the_old_archive(tmp_path, nobody_tmp, cow_disk):
    """Overwriting on btrfs takes new blocks: 5 MiB free cannot take an 8 MiB copy, even
    over an 8 MiB old archive, and the old archive must not be touched."""
    as_nobody()
    folder = cow_disk / "full"
    folder.mkdir()
    old = os.urandom(8 << 20)
    (folder / "out.zip").write_bytes(old)
    os.chown(folder / "out.zip", 65534, 65534)
    os.chmod(cow_disk, 0o755)
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.bin").write_bytes(os.urandom(8 << 20))
    os.chmod(src, 0o755)
    os.chmod(src / "a.bin", 0o644)
    os.chmod(tmp_path, 0o777)
    subprocess.run(["fallocate", "-l", str(free_bytes(cow_disk) - (5 << 20)), str(cow_disk / "filler")], check=True)
    assert 4 << 20 <= free_bytes(cow_disk) <= 6 << 20
    code, stdout, err = finish(start_as_nobody(tmp_path, "zip", "-p", "src", "-o", "cow/full/out.zip", tmp=nobody_tmp))
    assert (code, stdout, err) == (1, red(f"write cow/full/out.zip: {msg(28)}"), b"")
    assert (folder / "out.zip").read_bytes() == old


# ---- folders that refuse a rename or a removal ----

@pytest.fixture
def no_reservation(tmp_path):
    """tmp_path/fuse: a file system that reserves no room for a file (FUSE, through
    bindfs, has no fallocate)."""
    if not shutil.which("bindfs") or not os.path.exists("/dev/fuse"):
        pytest.skip("needs bindfs and /dev/fuse")
    (tmp_path / "backing").mkdir()
    mnt = tmp_path / "fuse"
    mnt.mkdir()
    if subprocess.run(["bindfs", "-o", "allow_other", str(tmp_path / "backing"), str(mnt)]).returncode != 0:
        pytest.skip("bindfs cannot mount here")
    yield mnt
    subprocess.run(["umount", str(mnt)], check=True)


@pytest.mark.parametrize("where", ["here", "fuse"])
def test_another_users_archive_in_a_sticky_folder_is_written_into(tmp_path, request, where):
    # On FUSE the copy goes on without a reservation, which that file system cannot make.
    as_nobody()
    shared = (request.getfixturevalue("no_reservation") if where == "fuse" else tmp_path) / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    (shared / "out.zip").write_bytes(OLD)
    os.chmod(shared / "out.zip", 0o666)  # the root user's, writable by all
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_text("new")
    os.chmod(src, 0o755)
    os.chmod(tmp_path, 0o777)
    before = os.stat(shared / "out.zip").st_ino
    dest = os.path.relpath(shared / "out.zip", tmp_path)
    code, stdout, err = finish(start_as_nobody(tmp_path, "zip", "-p", "src", "-o", dest))
    assert (code, stdout, err) == (0, green(dest), b"")
    with zipfile.ZipFile(shared / "out.zip") as z:
        assert z.read("f") == b"new"
    readers_accept(shared / "out.zip")
    assert (os.stat(shared / "out.zip").st_uid, os.stat(shared / "out.zip").st_ino) == (0, before)  # written into
    assert leftovers(shared) == []


def protected_symlinks():
    try:
        with open("/proc/sys/fs/protected_symlinks") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


@pytest.mark.parametrize("target", ["a file", "nothing yet"])
def test_a_link_planted_in_a_sticky_folder_is_not_followed(tmp_path, target):
    """Another user's link in a sticky folder that is not theirs: the kernel refuses to
    follow it (protected_symlinks), and so does the run."""
    if not protected_symlinks():
        pytest.skip("the kernel follows such links here (fs.protected_symlinks is not 1)")
    if os.geteuid() != 0:
        pytest.skip("needs root to plant another user's link")
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    victim = tmp_path / "victim.zip"
    if target == "a file":
        victim.write_bytes(OLD)
    os.symlink(victim, shared / "out.zip")
    os.lchown(shared / "out.zip", 65534, 65534)
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("new")
    r = run_dravo("zip", "-p", "src", "-o", "shared/out.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (1, red(f"创建Zip文件失败: open shared/out.zip: {msg(13)}"), b"")
    assert (victim.read_bytes() == OLD) if target == "a file" else not victim.exists()


@pytest.fixture
def append_only(tmp_path):
    folder = tmp_path / "ap"
    folder.mkdir()
    if shutil.which("chattr") is None or subprocess.run(["chattr", "+a", str(folder)]).returncode != 0:
        pytest.skip("no append-only folders here")
    yield folder
    subprocess.run(["chattr", "-a", str(folder)], check=True)


def test_an_append_only_folder_gets_new_and_replaced_archives_without_litter(tmp_path, append_only):
    src = tmp_path / "src"
    src.mkdir()
    for content in ("first", "second"):
        (src / "f").write_text(content)
        r = subprocess.run(DRAVO_CMD + ["zip", "-p", "src", "-o", "ap/out.zip"], cwd=tmp_path, env=clean_env(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        assert (r.returncode, r.stdout.decode(), r.stderr) == (0, green("ap/out.zip"), b"")
        with zipfile.ZipFile(append_only / "out.zip") as z:
            assert z.read("f") == content.encode()
        assert os.listdir(append_only) == ["out.zip"]


# ---- a destination that another program makes meanwhile ----

def test_a_new_destination_made_meanwhile_is_replaced(tmp_path):
    """out.zip is not there when the run starts; another program makes it while the run
    waits for a file of the source: the finished archive replaces it."""
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_text("new")
    (src / "z-held").write_text("held")
    with HeldFile(src / "z-held") as held:
        proc = subprocess.Popen(DRAVO_CMD + ["zip", "-p", "src", "-o", "out.zip"], cwd=tmp_path, env=clean_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert held.wait_for_opener(), "the run never came to open the held file"
            (tmp_path / "out.zip").write_bytes(b"made by another run")
        finally:
            held.release()
            out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out.decode(), err) == (0, green("out.zip"), b"")
    with zipfile.ZipFile(tmp_path / "out.zip") as z:
        assert z.read("a.txt") == b"new"
    assert leftovers(tmp_path) == []


# ---- memory that cannot be had ----

# The sanitizers' runtime reserves more address space at the start than these limits.
@pytest.mark.skipif(SANITIZED, reason="the sanitized build needs more address space to start")
def test_a_run_without_enough_memory_fails_like_any_other(tmp_path):
    """Address space limits from too small for the threads to enough: each run ends
    with its archive, or with one red line and status 1 and nothing left; none is ended
    by the C++ runtime (status 134, no red line)."""
    src = tmp_path / "src"
    src.mkdir()
    (src / "big.bin").write_bytes(os.urandom(20 << 20))
    (src / "small.txt").write_text("small")
    outcomes = set()
    for kib in range(40_000, 320_000, 20_000):
        if (tmp_path / "o.zip").exists():
            (tmp_path / "o.zip").unlink()
        r = bash(f'ulimit -v {kib}; DRAVO_ZIP_THREADS=8 "$DRAVO" zip -p src -o o.zip', tmp_path)
        out = r.stdout.decode()
        assert r.returncode in (0, 1), (kib, r.returncode, r.stderr)
        if r.returncode == 0:
            assert out == green("o.zip")
            readers_accept(tmp_path / "o.zip", readers=("zipfile",))
        else:
            assert out.startswith("压缩文件失败. ") and out.count("\n") == 1, (kib, out)
            assert not (tmp_path / "o.zip").exists()
        outcomes.add(r.returncode)
        assert leftovers(tmp_path) == []
    assert 1 in outcomes, "no limit was too small: the case shows nothing"


def test_a_standard_output_left_non_blocking_is_waited_for(tmp_path):
    """The parent hands over a pipe that does not block and reads it only later: the
    archive, larger than the pipe holds, is written whole as the pipe takes it."""
    import fcntl
    import time
    (tmp_path / "src").mkdir()
    data = os.urandom(600_000)
    (tmp_path / "src" / "data.bin").write_bytes(data)
    reader, writer = os.pipe()
    fcntl.fcntl(writer, fcntl.F_SETFL, fcntl.fcntl(writer, fcntl.F_GETFL) | os.O_NONBLOCK)
    proc = subprocess.Popen(DRAVO_CMD + ["zip", "-p", "src", "-o", "/dev/stdout"], cwd=tmp_path, env=clean_env(),
                            stdout=writer, stderr=subprocess.PIPE)
    os.close(writer)
    time.sleep(0.3)  # the pipe fills meanwhile
    with os.fdopen(reader, "rb") as f:
        got = f.read()
    err = proc.communicate(timeout=60)[1]
    assert (proc.returncode, err) == (0, green("/dev/stdout").encode())
    (tmp_path / "x.zip").write_bytes(got)
    with zipfile.ZipFile(tmp_path / "x.zip") as z:
        assert z.read("data.bin") == data


def test_a_temporary_file_that_a_killed_run_left_is_removed_by_the_next_run(tmp_path):
    """A run locks its temporary file while it has it open; a later run into the folder
    removes the ones that no run holds and that have been left alone for a minute. A
    saved copy of an old archive (".old") is the user's to put back, and stays."""
    import fcntl
    import time
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_text("a")
    old = time.time() - 120
    names = {"left": ".dravo-123456.tmp", "held": ".dravo-777.tmp", "recent": ".dravo-888.tmp",
             "saved": ".dravo-999.old", "other": ".dravo-x1.tmp"}
    for key, name in names.items():
        (tmp_path / name).write_bytes(b"PK" * 100)
        if key != "recent":
            os.utime(tmp_path / name, (old, old))
    with open(tmp_path / names["held"], "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # a run that is still at work
        r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, green("out.zip"), b"")
    assert leftovers(tmp_path) == sorted(n for k, n in names.items() if k != "left")
