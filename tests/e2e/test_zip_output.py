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

import pytest

from conftest import DRAVO_CMD, WINDOWS, clean_env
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


# ---- folders that refuse a rename or a removal ----

def test_another_users_archive_in_a_sticky_folder_is_written_into(tmp_path):
    as_nobody()
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    (shared / "out.zip").write_bytes(OLD)
    os.chmod(shared / "out.zip", 0o666)  # the root user's, writable by all
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_text("new")
    os.chmod(src, 0o755)
    os.chmod(tmp_path, 0o777)
    code, stdout, err = finish(start_as_nobody(tmp_path, "zip", "-p", "src", "-o", "shared/out.zip"))
    assert (code, stdout, err) == (0, green("shared/out.zip"), b"")
    with zipfile.ZipFile(shared / "out.zip") as z:
        assert z.read("f") == b"new"
    readers_accept(shared / "out.zip")
    assert os.stat(shared / "out.zip").st_uid == 0  # the same file, written into
    assert leftovers(shared) == []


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
