"""A tree that changes while it is packed: what an entry stores comes from the file as it
is opened, never from the earlier look.

The walk examines names ahead of their turn (in a folder of more than 64 names) and the
pipeline's threads open small files late, so the time between examining a name and
opening it is long. strace makes a swap in that time certain: it holds the open of one
name (`n150`) for some seconds; the test waits until strace has logged the name's
examination, then puts something else in its place, before the held open goes on.
"""
import os
import shutil
import stat
import subprocess
import time
import zipfile

import pytest

from conftest import DRAVO_CMD, SANITIZED, WINDOWS, clean_env

pytestmark = pytest.mark.skipif(WINDOWS or shutil.which("strace") is None, reason="strace on Linux")

HOLD_SECONDS = 3


def make_tree(root, folder=False):
    """root/src with 300 names n100..n399; n150 a small file, or a folder holding one."""
    src = root / "src"
    src.mkdir()
    for i in range(100, 400):
        (src / f"n{i}").write_bytes(b"file %d\n" % i)
    if folder:
        (src / "n150").unlink()
        (src / "n150").mkdir()
        (src / "n150" / "inner.txt").write_bytes(b"inner\n")
    return src


def run_with_swap(root, src, swap, threads, name="n150", held="openat", when="", after="newfstatat(", wrap=(),
                  named=True):
    """Runs dravo with the open of `name` held (or the call `held`, the `when`-th of a
    thread); once strace has logged the call `after` on `name` (its examination), swap()
    runs. A call on the open file names no file (named=False): strace writes its line as
    the call begins, so a held call is seen while it is held. Returns (returncode,
    stderr, archive path)."""
    log = root / "strace.log"
    out = root / f"o{threads}.zip"
    # The name as the walk gives it to the calls on its folder, and its path for the calls
    # on the open file.
    cmd = ["strace", "-f", "-qq", "-o", str(log), "-P", name, "-P", f"src/{name}",
           "-e", f"trace=openat,{held},newfstatat,fstatat64",
           "-e", f"inject={held}:delay_enter={HOLD_SECONDS * 1000000}{when}"]
    env = clean_env({"DRAVO_ZIP_THREADS": str(threads)})
    if SANITIZED:  # the leak checker cannot run under a tracer; the other checks do
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    proc = subprocess.Popen(list(wrap) + cmd + DRAVO_CMD + ["zip", "-p", "src", "-o", out.name], cwd=root, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        def logged():
            return log.exists() and any(after in line and (not named or f'"{name}"' in line)
                                        for line in log.read_text().splitlines())

        while not logged():
            assert time.monotonic() < deadline, f"{name} was never examined"
            assert proc.poll() is None, f"dravo ended before examining {name}"
            time.sleep(0.02)
        swap()
        said_out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    said = "".join(line for line in err.decode().splitlines(keepends=True) if not line.startswith("strace: "))
    return proc.returncode, said, out, said_out.decode()


def entry_type(info):
    return stat.S_IFMT(info.external_attr >> 16)


def test_a_file_replaced_by_a_pipe_whose_writer_never_writes_is_stored_as_a_pipe(tmp_path):
    src = make_tree(tmp_path)
    held = []

    def swap():
        (src / "n150").unlink()
        os.mkfifo(src / "n150")
        held.append(os.open(src / "n150", os.O_RDWR | os.O_NONBLOCK))  # a writer that never writes

    try:
        code, err, out, _ = run_with_swap(tmp_path, src, swap, threads=4)
    finally:
        for fd in held:
            os.close(fd)
    assert code == 0, err
    with zipfile.ZipFile(out) as z:
        info = z.getinfo("n150")
        assert entry_type(info) == stat.S_IFIFO and info.file_size == 0 and info.compress_type == 0
        assert z.read("n151") == b"file 151\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="mknod needs root")
def test_a_file_replaced_by_an_endless_device_is_stored_as_a_device(tmp_path):
    src = make_tree(tmp_path)

    def swap():
        (src / "n150").unlink()
        os.mknod(src / "n150", 0o666 | stat.S_IFCHR, os.makedev(1, 5))  # as /dev/zero

    code, err, out, _ = run_with_swap(tmp_path, src, swap, threads=4)
    assert code == 0, err
    with zipfile.ZipFile(out) as z:
        info = z.getinfo("n150")
        assert entry_type(info) == stat.S_IFCHR and info.file_size == 0


@pytest.mark.parametrize("threads", [1, 15])
def test_a_rewritten_file_keeps_its_new_time_with_its_new_bytes(tmp_path, threads):
    src = make_tree(tmp_path)

    def swap():
        fresh = src / ".n150.new"
        fresh.write_bytes(b"rewritten later\n")
        os.chmod(fresh, 0o600)
        os.utime(fresh, (1000000000, 1000000000))  # 2001-09-09 01:46:40 UTC
        os.replace(fresh, src / "n150")

    code, err, out, _ = run_with_swap(tmp_path, src, swap, threads)
    assert code == 0, err
    with zipfile.ZipFile(out) as z:
        info = z.getinfo("n150")
        assert z.read("n150") == b"rewritten later\n"
        assert info.date_time == (2001, 9, 9, 1, 46, 40)
        assert (info.external_attr >> 16) & 0o777 == 0o600


@pytest.mark.parametrize("threads", [1, 4])
def test_a_folder_replaced_by_a_link_is_stored_as_the_link(tmp_path, threads):
    src = make_tree(tmp_path, folder=True)
    (tmp_path / "elsewhere").mkdir()

    def swap():
        shutil.rmtree(src / "n150")
        os.symlink("../elsewhere", src / "n150")

    code, err, out, _ = run_with_swap(tmp_path, src, swap, threads)
    assert code == 0, err
    with zipfile.ZipFile(out) as z:
        info = z.getinfo("n150")
        assert entry_type(info) == stat.S_IFLNK and z.read("n150") == b"../elsewhere"
        assert not any(n.startswith("n150/") for n in z.namelist())


@pytest.mark.parametrize("threads", [1, 8])
def test_a_file_that_grows_while_read_is_stored_as_read_and_named_in_a_warning(tmp_path, threads):
    # A large file (read in pieces by the pipeline's threads) whose first read is held
    # while 1 MiB is appended: stored with all it held by its end, and named on standard
    # error; the run succeeds. The file grows once a read has begun, so after the open file
    # was first described (which comes before any read) and before its reads end.
    src = make_tree(tmp_path)
    first = os.urandom(3 << 20)
    more = b"appended while it was read\n" * 40000
    (src / "log").write_bytes(first)

    def grow():
        with open(src / "log", "ab") as f:
            f.write(more)

    code, err, out, _ = run_with_swap(tmp_path, src, grow, threads, name="log", held="pread64", when=":when=1",
                                      after="pread64(", named=False)
    assert code == 0, err
    assert err == "warning: src/log changed while it was read; it is stored as read\n"
    with zipfile.ZipFile(out) as z:
        assert z.read("log") == first + more
        assert z.testzip() is None


def test_a_file_that_grows_past_4_gib_while_read_fails_clearly(tmp_path):
    # Opened at 1 MiB, its local header says 4-byte sizes; grown (sparse) to 4.4 GiB while
    # its first read is held (so after it was opened and described), it could not be told
    # to a reader of the stream: the run fails naming it, and no archive is left.
    src = make_tree(tmp_path)
    (src / "log").write_bytes(os.urandom(1 << 20))

    def grow():
        os.truncate(src / "log", 4500 << 20)

    try:
        code, err, out, said = run_with_swap(tmp_path, src, grow, 4, name="log", held="pread64", when=":when=1",
                                             after="pread64(", named=False)
    finally:
        (src / "log").unlink()
    assert code == 1, err
    assert "zip: log grew to 4 GiB or more while it was read, more than its local header announced" in said
    assert not out.exists()


@pytest.mark.skipif(not os.path.exists("/usr/bin/time"), reason="GNU time")
def test_memory_stays_flat_for_a_small_file_replaced_by_a_large_one(tmp_path):
    # 6 bytes when examined, 256 MiB (half noise, half text) when opened: read on through
    # bounded buffers, the run's peak resident memory stays under 64 MiB (GNU time measures
    # it, over strace and the program it runs).
    src = make_tree(tmp_path)
    big = tmp_path / "big"
    block = os.urandom(1 << 20) + b"a line of a log, with a number 12345\n" * 28340
    with open(big, "wb") as f:
        for _ in range(128):
            f.write(block)
    rss = tmp_path / "rss"
    code, err, out, _ = run_with_swap(tmp_path, src, lambda: os.replace(big, src / "n150"), 15,
                                      wrap=["/usr/bin/time", "-f", "%M", "-o", str(rss)])
    assert code == 0, err
    with zipfile.ZipFile(out) as z:
        assert z.getinfo("n150").file_size == 128 * len(block)
        assert z.testzip() is None
    assert int(rss.read_text().split()[-1]) < 64 << 10  # KiB
