"""`dravo zip`: the archive checked field by field from its bytes and by independent readers,
every failure with its exact text and exit status, and Zip64."""
import contextlib
import datetime
import errno
import fcntl
import os
import random
import shutil
import signal
import socket
import stat
import struct
import subprocess
import threading
import time
import zipfile

import pytest

from conftest import WINDOWS, run_dravo, system_message
from zipcheck import dos_date_time, read_data, read_zip

posix_only = pytest.mark.skipif(WINDOWS, reason="POSIX file system features")

USAGE = ("Usage:\n  dravo zip [flags]\n\nFlags:\n"
         "  -x, --exclude stringArray   不压缩的条目 (可重复): *.log, build/, docs/**/*.tmp\n"
         "  -h, --help                  help for zip\n"
         "  -o, --out string            输出文件\n"
         "  -p, --path string           根路径\n")
SEPARATOR = "=" * 37 + "\n"


def green(out):
    return f"已创建压缩文件, {out}\n"


def red(text):
    return f"压缩文件失败. {text}\n"


def msg(code, windows_code=None):
    """The system's message for POSIX error `code`, or on Windows for `windows_code`."""
    return system_message(code, windows_code) if windows_code else os.strerror(code)


def set_mtime(path, seconds):
    os.utime(path, (seconds, seconds), follow_symlinks=False)


# Modification times (UTC) given to the tree, one per path, all distinct.
BASE_TIME = 1622512801  # 2021-06-01 02:00:01 UTC, which is 10:00:01 at UTC+8


def make_tree(root):
    """A tree with nested and empty directories, an empty file, "~" and Chinese names,
    names whose byte order differs from their case-blind order, a read-only file and a
    symbolic link."""
    files = {
        "b.txt": b"bee\n" * 1000,
        "a.txt": b"alpha\n",
        "B.txt": b"upper bee\n",
        "A/z.txt": b"zed\n",
        "empty.txt": b"",
        "x~y.txt": b"tilde\n",
        "中文目录/文件.txt": "中文内容\n".encode() * 100,
        "nested/deep/deeper/leaf.bin": bytes(range(256)) * 300,
        "ro.txt": b"read only\n",
        ".hidden": b"hidden\n",
    }
    dirs = ["A", "empty", "nested", "nested/deep", "nested/deep/deeper", "nested/empty2", "中文目录"]
    root.mkdir()
    for d in dirs:
        (root / d).mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (root / name).write_bytes(data)
    os.chmod(root / "ro.txt", 0o444)
    os.symlink("b.txt", root / "link")
    # Setting a time changes no directory's time, so the order does not matter.
    for i, p in enumerate(sorted([*files, *dirs, "link"])):
        set_mtime(root / p, BASE_TIME + 3 * i)
    return files


def expected_walk(root):
    """(entry name, path) in the order of the walk: depth-first, names in byte order,
    links not followed."""
    out = []

    def visit(path, rel):
        for name in sorted(os.listdir(os.fsencode(path))):
            child = os.path.join(path, os.fsdecode(name))
            r = rel + os.fsdecode(name)
            st = os.lstat(child)
            if stat.S_ISDIR(st.st_mode):
                out.append((r + "/", child))
                visit(child, r + "/")
            else:
                out.append((r, child))

    visit(str(root), "")
    return out


def expected_attr(st):
    m = st.st_mode
    for test, t in ((stat.S_ISDIR, 0o040000), (stat.S_ISLNK, 0o120000), (stat.S_ISSOCK, 0o140000),
                    (stat.S_ISFIFO, 0o010000), (stat.S_ISCHR, 0o020000), (stat.S_ISBLK, 0o060000)):
        if test(m):
            break
    else:
        t = 0o100000
    attr = (t | (m & 0o777)) << 16
    if t == 0o040000:
        attr |= 0x10
    if not m & 0o200:
        attr |= 0x01
    return attr


def needs_utf8(name):
    special = any(ord(c) < 0x20 or ord(c) > 0x7D or c == "\\" for c in name)
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return special


def readers_accept(path, readers=("zipfile", "unzip", "zipinfo", "7z")):
    if "zipfile" in readers:
        with zipfile.ZipFile(path) as z:
            assert z.testzip() is None
    for tool, cmd in (("unzip", ["unzip", "-t", "-qq", str(path)]),
                      ("zipinfo", ["zipinfo", "-v", str(path)]),
                      ("7z", ["7z", "t", str(path)]),
                      ("bsdtar", ["bsdtar", "-tvf", str(path)])):
        if tool in readers:
            p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            assert p.returncode == 0, f"{tool}: {p.stdout.decode(errors='replace')[-2000:]}"


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".dravo-"))


@posix_only
def test_tree_field_by_field(tmp_path):
    src = tmp_path / "site"
    files = make_tree(src)
    r = run_dravo("zip", "-p", "site", "-o", "out.zip", cwd=tmp_path, env={"TZ": "Asia/Shanghai"})
    assert (r.code, r.stdout, r.err) == (0, green("out.zip"), b"")
    archive = read_zip(tmp_path / "out.zip")
    walk = expected_walk(src)
    assert archive.names() == [n for n, _ in walk]
    assert archive.names()[:3] == [".hidden", "A/", "A/z.txt"]  # byte order: "." < "A" < "B" < "a"
    assert archive.names().index("B.txt") < archive.names().index("a.txt")
    for (name, path), e in zip(walk, archive.entries):
        st = os.lstat(path)
        assert e.external_attr == expected_attr(st), name
        assert e.mtime == int(st.st_mtime)
        assert (e.dos_time, e.dos_date) == dos_date_time(int(st.st_mtime)), name
        utf8 = 0x0800 if needs_utf8(name) else 0
        if name.endswith("/"):
            assert (e.flags, e.method, e.descriptor_len) == (utf8, 0, 0), name
        else:
            assert (e.flags, e.method, e.descriptor_len) == (0x0008 | utf8, 8, 16), name
            if os.path.islink(path):  # a link's data is its target text
                assert read_data(tmp_path / "out.zip", e) == os.fsencode(os.readlink(path)), name
                continue
            with open(path, "rb") as f:
                assert read_data(tmp_path / "out.zip", e) == f.read()
    # Named cases.
    assert archive.by_name("x~y.txt").flags == 0x0808
    assert archive.by_name("中文目录/").flags == 0x0800
    assert archive.by_name("中文目录/文件.txt").flags == 0x0808
    assert archive.by_name("a.txt").flags == 0x0008
    empty = archive.by_name("empty.txt")
    assert (empty.uncompressed_size, empty.crc, empty.flags, empty.descriptor_len) == (0, 0, 0x0008, 16)
    assert empty.compressed_size > 0
    assert archive.by_name("ro.txt").external_attr == 0x81240001
    assert archive.by_name("link").external_attr >> 16 == 0o120777
    assert archive.by_name("empty/").external_attr & 0xFFFF == 0x10
    assert "nested/empty2/" in archive.names()
    # UTC, not local time: 02:00:01 UTC even though the run's zone is UTC+8.
    first = archive.by_name(".hidden")
    assert first.mtime == BASE_TIME
    assert (first.dos_time, first.dos_date) == (2 * 2048, 1 + 6 * 32 + 41 * 512)
    readers_accept(tmp_path / "out.zip")


@posix_only
def test_names_are_relative_to_the_source(tmp_path):
    site = tmp_path / "site"
    (site / "css").mkdir(parents=True)
    (site / "index.html").write_text("<html></html>\n")
    (site / "css" / "main.css").write_text("body {}\n")
    for path in ("site", "./site/", str(site), str(site) + "/"):
        out = tmp_path / "o.zip"
        r = run_dravo("zip", "-p", path, "-o", "o.zip", cwd=tmp_path)
        assert r.code == 0, r
        assert read_zip(out).names() == ["css/", "css/main.css", "index.html"], path


@posix_only
def test_names_flag_rule_edges(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / os.fsdecode(b"bad\xff.txt")).write_bytes(b"x")
    (src / "back\\slash").write_bytes(b"x")
    (src / "plain}").write_bytes(b"x")
    r = run_dravo("zip", "-p", "src", "-o", "o.zip", cwd=tmp_path)
    assert r.code == 0, r
    a = read_zip(tmp_path / "o.zip")
    flags = {e.name: e.flags for e in a.entries}
    assert flags == {b"back\\slash": 0x0808, b"bad\xff.txt": 0x0008, b"plain}": 0x0008}


@posix_only
def test_source_is_followed_and_must_be_a_directory(tmp_path):
    (tmp_path / "f.txt").write_text("x")
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "inner").write_text("y")
    os.symlink("d", tmp_path / "dlink")
    os.symlink("f.txt", tmp_path / "flink")
    os.mkfifo(tmp_path / "fifo")
    # A link named as the source is followed, with or without a trailing separator.
    for path in ("dlink", "dlink/"):
        r = run_dravo("zip", "-p", path, "-o", "o.zip", cwd=tmp_path)
        assert (r.code, r.stdout, r.err) == (0, green("o.zip"), b"")
        assert read_zip(tmp_path / "o.zip").names() == ["inner"]
    # Anything else than a directory fails; nothing is created and an existing archive stays.
    for path in ("f.txt", "flink", "fifo"):
        for existing in (False, True):
            if existing:
                old = old_archive(tmp_path / "o.zip")
            else:
                os.remove(tmp_path / "o.zip")
            r = run_dravo("zip", "-p", path, "-o", "o.zip", cwd=tmp_path, timeout=20)
            assert (r.code, r.stdout, r.err) == (1, red(f"open {path}: {msg(errno.ENOTDIR)}"), b""), path
            assert (tmp_path / "o.zip").read_bytes() == old if existing else not (tmp_path / "o.zip").exists()
            assert leftovers(tmp_path) == []


def check_links(archive, links):
    """Every link in `links` (entry name: target) is a link entry whose data is its target
    text, and unzip and bsdtar recreate the same links."""
    a = read_zip(archive)
    with zipfile.ZipFile(archive) as z:
        for name, target in links.items():
            e = a.by_name(name)
            assert e.external_attr >> 16 == 0o120777, name
            assert (e.method, e.uncompressed_size) == (8, len(os.fsencode(target))), name
            assert z.read(name) == os.fsencode(target), name
    readers_accept(archive)
    for tool in ("unzip", "bsdtar"):
        out = extract(archive, tool, archive.parent / f"x-{tool}")
        for name, target in links.items():
            assert os.readlink(out / name) == target, (tool, name)
    return a


@posix_only
def test_links_are_stored_as_links(tmp_path):
    src = tmp_path / "app"
    (src / "node_modules" / ".bin").mkdir(parents=True)
    (src / "node_modules" / "tool").mkdir()
    (src / "node_modules" / "tool" / "cli.js").write_text("#!/usr/bin/env node\n")
    (src / "releases" / "v2").mkdir(parents=True)
    (src / "releases" / "v2" / "index.html").write_text("v2")
    links = {
        "node_modules/.bin/tool": "../tool/cli.js",   # to a file
        "current": "releases/v2",                      # to a directory: not descended into
        "dangling": "nowhere/missing.txt",             # to nothing
        "zero": "/dev/zero",                           # to a device that never ends
        "中文链接": "releases/v2/index.html",           # a name and a target of UTF-8
    }
    for name, target in links.items():
        os.symlink(target, src / name)
    r = run_dravo("zip", "-p", "app", "-o", "app.zip", cwd=tmp_path, timeout=20)
    assert (r.code, r.stdout, r.err) == (0, green("app.zip"), b"")
    a = check_links(tmp_path / "app.zip", links)
    assert a.names() == ["current", "dangling", "node_modules/", "node_modules/.bin/", "node_modules/.bin/tool",
                         "node_modules/tool/", "node_modules/tool/cli.js", "releases/", "releases/v2/",
                         "releases/v2/index.html", "zero", "中文链接"]


@posix_only
def test_root_of_the_file_system_has_links(tmp_path):
    # / holds links to directories on most systems (/bin, /lib): packing a part of it that
    # has them must not fail on them. /etc has links to files and to directories.
    links = {}
    for name in sorted(os.listdir("/etc")):
        if os.path.islink(os.path.join("/etc", name)):
            links[name] = os.readlink(os.path.join("/etc", name))
    if not links:
        pytest.skip("no links in /etc")
    src = tmp_path / "etc"
    src.mkdir()
    for name, target in links.items():
        os.symlink(target, src / name)
    r = run_dravo("zip", "-p", "etc", "-o", "etc.zip", cwd=tmp_path, timeout=60)
    assert (r.code, r.stdout, r.err) == (0, green("etc.zip"), b"")
    check_links(tmp_path / "etc.zip", links)


@posix_only
def test_walk_reads_the_directory_it_lists(tmp_path):
    # lnk/../sub is real/sub to the system (lnk is real/inner), but sub when cleaned
    # lexically: both hold a.txt, with different contents. The archive holds one
    # directory, names and data.
    (tmp_path / "real" / "inner").mkdir(parents=True)
    (tmp_path / "real" / "sub").mkdir()
    (tmp_path / "real" / "sub" / "a.txt").write_text("from real/sub")
    (tmp_path / "real" / "sub" / "only-real.txt").write_text("only in real/sub")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "a.txt").write_text("from ./sub")
    os.symlink("real/inner", tmp_path / "lnk")
    r = run_dravo("zip", "-p", "lnk/../sub", "-o", "o.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, green("o.zip"), b"")
    with zipfile.ZipFile(tmp_path / "o.zip") as z:
        assert {n: z.read(n) for n in z.namelist()} == {"a.txt": b"from real/sub",
                                                         "only-real.txt": b"only in real/sub"}


def make_deep(top, depth, leaf=b"deep"):
    """top/d/d/.../d/leaf.txt, `depth` folders below top, made through folder descriptors
    (Python's own tree functions recurse too deep for it)."""
    top.mkdir(parents=True)
    fd = os.open(top, os.O_RDONLY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        fd, old = os.open("d", os.O_RDONLY, dir_fd=fd), fd
        os.close(old)
    f = os.open("leaf.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(f, leaf)
    os.close(f)
    os.close(fd)


@posix_only
@pytest.mark.skipif(not shutil.which("prlimit"), reason="needs prlimit")
def test_deep_tree_under_a_low_hard_open_file_limit(tmp_path):
    # 2 000 levels where no more than 1 024 files may be open, not even by raising the
    # soft limit: the walk holds a bounded number of directories open. A file beside
    # each of a few folders on the way makes the walk come back up through levels it let
    # go of and reopen them.
    from conftest import DRAVO_CMD, clean_env
    depth = 2000
    make_deep(tmp_path / "src", depth)
    for level in (1, 500, 1999):
        (tmp_path / "src" / ("d/" * level) / "z.txt").write_text(f"after {level}")
    try:
        p = subprocess.run(["prlimit", "--nofile=1024:1024", "--", *DRAVO_CMD, "zip", "-p", "src", "-o", "o.zip"],
                           cwd=tmp_path, env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=120)
        assert (p.returncode, p.stdout.decode(), p.stderr) == (0, green("o.zip"), b"")
        archive = read_zip(tmp_path / "o.zip")
        want = (["d/" * level for level in range(1, depth + 1)] + ["d/" * depth + "leaf.txt"]
                + ["d/" * level + "z.txt" for level in (1999, 500, 1)])  # each after all below it
        assert archive.names() == want
        with zipfile.ZipFile(tmp_path / "o.zip") as z:
            assert z.read("d/" * depth + "leaf.txt") == b"deep"
            for level in (1, 500, 1999):
                assert z.read("d/" * level + "z.txt") == f"after {level}".encode()
    finally:
        subprocess.run(["rm", "-rf", str(tmp_path / "src")])


@posix_only
def test_level_reopened_by_name_must_be_the_one_examined(tmp_path):
    # The walk has let go of src/a while deep below it; while it waits to open a file at
    # the bottom (a large one, which the walk opens itself), src/a is moved away and another folder takes its name. Coming back up, the
    # walk must not go on in the newcomer (whose z.txt is not the listed one), nor
    # through a link put there.
    for replacement in ("folder", "link"):
        case = tmp_path / replacement
        case.mkdir()
        make_deep(case / "src" / "a", 100)
        bottom = case / "src" / "a" / ("d/" * 100)
        (bottom / "held").write_bytes(OPENED_BY_THE_WALK)
        (case / "src" / "a" / "z.txt").write_text("listed")
        (case / "other").mkdir()
        (case / "other" / "z.txt").write_text("not listed")

        def swap(case=case, replacement=replacement):
            os.rename(case / "src" / "a", case / "moved")
            if replacement == "folder":
                os.rename(case / "other", case / "src" / "a")
            else:
                os.symlink(case / "other", case / "src" / "a")

        r = run_held(["zip", "-p", "src", "-o", "o.zip"], bottom / "held", lambda _: swap(), cwd=case)
        code = errno.ENOENT if replacement == "folder" else errno.ENOTDIR
        assert (r.code, r.stdout) == (1, red(f"open src/a: {msg(code)}")), replacement
        assert not (case / "o.zip").exists()


@posix_only
def test_devices_are_stored_by_type_never_read(tmp_path):
    # A copied root file system's dev/zero would be read until the disk is full, and a
    # block device would copy a whole disk (this one has no disk behind it: opening it
    # fails). Both are empty stored entries of their type; the pipe and the file after
    # them are packed as ever.
    src = tmp_path / "src"
    (src / "dev").mkdir(parents=True)
    try:
        os.mknod(src / "dev" / "zero", 0o666 | stat.S_IFCHR, os.makedev(1, 5))
        os.mknod(src / "dev" / "loop-none", 0o640 | stat.S_IFBLK, os.makedev(7, 250))
    except PermissionError:
        pytest.skip("device nodes cannot be made here")
    (src / "dev" / "z.txt").write_text("after the devices")
    set_mtime(src / "dev" / "zero", 2208988805)  # 2040
    r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path, timeout=20)
    assert (r.code, r.stdout, r.err) == (0, green("out.zip"), b"")
    archive = read_zip(tmp_path / "out.zip")
    assert archive.names() == ["dev/", "dev/loop-none", "dev/z.txt", "dev/zero"]
    for name in ("dev/loop-none", "dev/zero"):
        e = archive.by_name(name)
        attr = expected_attr(os.lstat(src / name))  # of the device's type
        assert attr >> 16 & 0o170000 in (0o020000, 0o060000)
        assert (e.external_attr, e.method, e.flags, e.crc, e.compressed_size, e.uncompressed_size,
                e.descriptor_len) == (attr, 0, 0, 0, 0, 0, 0), name
    assert archive.by_name("dev/zero").mtime == 2208988805
    assert read_data(tmp_path / "out.zip", archive.by_name("dev/z.txt")) == b"after the devices"
    readers_accept(tmp_path / "out.zip", ("zipfile", "unzip", "zipinfo", "7z", "bsdtar"))


@posix_only
def test_thread_count_over_the_most_is_the_most(tmp_path):
    # The README's word and the program's: a value over 32 means 32 compressing threads
    # (counted while the walk waits to open a large file), besides the walk and the writer,
    # and readers of the files' bytes: one up to 2, from 3 on a third of them (at most 4);
    # more are started only once reads wait for the disk.
    from conftest import ROOT
    row = next(line for line in (ROOT / "README.md").read_text().splitlines() if "`DRAVO_ZIP_THREADS`" in line)
    assert "over 32 means 32" in row, row
    src = tmp_path / "src"
    src.mkdir()
    (src / "held").write_bytes(OPENED_BY_THE_WALK)
    for setting, workers in (("999", 32 + 4), ("64", 32 + 4), ("33", 32 + 4), ("32", 32 + 4), ("9", 9 + 3),
                             ("3", 3 + 1), ("2", 2 + 1), ("1", 1 + 1)):
        threads = []
        r = run_held(["zip", "-p", "src", "-o", "o.zip"], src / "held",
                     lambda proc: threads.append(len(os.listdir(f"/proc/{proc.pid}/task"))), cwd=tmp_path,
                     env={"DRAVO_ZIP_THREADS": setting})
        assert (threads, r.code) == ([workers + 2], 0), setting


# A file of a piece or more (512 KiB), which the walk opens itself; smaller ones the
# pipeline's threads open while the walk goes on.
OPENED_BY_THE_WALK = b"h" * (512 << 10)


class HeldFile:
    """Keeps a run waiting in its open of a file of the test's own, at a known point and
    however fast it is otherwise: a write lease on the file makes another process's open
    of it wait until the lease is let go of (or the system's lease-break-time, 45 s by
    default, has passed)."""

    def __init__(self, path):
        self._old_handler = signal.signal(signal.SIGIO, signal.SIG_IGN)  # the lease's break notice
        self._fd = os.open(path, os.O_RDWR)
        try:
            fcntl.fcntl(self._fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        except OSError:
            self.release()
            raise

    def wait_for_opener(self, timeout=20):
        """Whether some process has come to open the file (and waits) within `timeout` s."""
        deadline = time.monotonic() + timeout
        while fcntl.fcntl(self._fd, fcntl.F_GETLEASE) == fcntl.F_WRLCK:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def release(self):
        if self._fd is not None:
            os.close(self._fd)  # lets go of the lease: the waiting open goes on
            self._fd = None
            signal.signal(signal.SIGIO, self._old_handler)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def run_held(args, held_path, while_held, cwd, env=None, timeout=20):
    """Runs the program with `held_path` held (HeldFile); once the run waits to open it,
    calls while_held(proc), then lets the run go on. Returns its Result."""
    from conftest import DRAVO_CMD, clean_env
    with HeldFile(held_path) as held:
        proc = subprocess.Popen(DRAVO_CMD + args, cwd=cwd, env=clean_env(env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            assert held.wait_for_opener(), "the run never came to open the held file"
            while_held(proc)
        except BaseException:
            proc.kill()
            proc.communicate()
            raise
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    from conftest import Result
    return Result(subprocess.CompletedProcess(args, proc.returncode, out, err))


def pipe_writer(pipe, pieces, pause, while_open=None):
    """A thread that opens the named pipe for writing (waiting for its reader), calls
    while_open(), then writes the pieces with a pause after each and closes it."""
    def write():
        try:
            with open(pipe, "wb") as f:
                if while_open:
                    while_open()
                for piece in pieces:
                    f.write(piece)
                    f.flush()
                    time.sleep(pause)
        except BrokenPipeError:  # the reader ended
            pass

    t = threading.Thread(target=write, daemon=True)
    t.start()
    return t


@posix_only
def test_folder_swapped_for_a_link_during_the_walk_is_not_followed(tmp_path):
    # While the walk waits to open d/a-held, d is moved away and a link to a folder of
    # secrets takes its place: the walk goes on in the folder it listed.
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "a-held").write_bytes(OPENED_BY_THE_WALK)
    (src / "d" / "z.txt").write_text("listed")
    (tmp_path / "secret").mkdir()
    (tmp_path / "secret" / "z.txt").write_text("secret")

    def swap():
        os.rename(src / "d", tmp_path / "moved")
        os.symlink(tmp_path / "secret", src / "d")

    r = run_held(["zip", "-p", "src", "-o", "o.zip"], src / "d" / "a-held", lambda _: swap(), cwd=tmp_path)
    assert (r.code, r.stdout) == (0, green("o.zip"))
    with zipfile.ZipFile(tmp_path / "o.zip") as z:
        assert z.namelist() == ["d/", "d/a-held", "d/z.txt"]
        assert z.read("d/a-held") == OPENED_BY_THE_WALK
        assert z.read("d/z.txt") == b"listed"


def test_last_flag_wins(tmp_path):
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    (tmp_path / "two" / "t.txt").write_text("t")
    r = run_dravo("zip", "-p", "one", "-o", "a.zip", "-p", "two", "--out", "b.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, green("b.zip"), b"")
    assert not (tmp_path / "a.zip").exists()
    assert read_zip(tmp_path / "b.zip").names() == ["t.txt"]


def test_help_wins_over_missing_flags(tmp_path):
    r = run_dravo("zip", "-h", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, "压缩文件\n\n" + USAGE, b"")


@pytest.mark.parametrize("args,missing", [((), '"out", "path"'), (("-p", "src"), '"out"'),
                                          (("-o", "x.zip"), '"path"')])
def test_required_flags(tmp_path, args, missing):
    r = run_dravo("zip", *args, cwd=tmp_path)
    message = f"required flag(s) {missing} not set"
    assert r.code == 1
    assert r.stderr == f"Error: {message}\n{USAGE}\n"
    assert r.stdout == f"{SEPARATOR}命令执行出错! \n{message}\n{SEPARATOR}"
    assert list(tmp_path.iterdir()) == []


def old_archive(path):
    path.write_bytes(b"previous archive")
    return b"previous archive"


def test_missing_source_creates_and_destroys_nothing(tmp_path):
    r = run_dravo("zip", "-p", "nope", "-o", "out.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (1, red(f"CreateFile nope: {msg(errno.ENOENT, 2)}"), b"")
    assert list(tmp_path.iterdir()) == []  # not even an empty archive
    old = old_archive(tmp_path / "out.zip")
    r = run_dravo("zip", "-p", "nope", "-o", "out.zip", cwd=tmp_path)
    assert r.code == 1
    assert (tmp_path / "out.zip").read_bytes() == old
    assert leftovers(tmp_path) == []


def test_empty_path(tmp_path):
    r = run_dravo("zip", "-p", "", "-o", "out.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (1, red(f"Lstat : {msg(errno.ENOENT, 3)}"), b"")
    assert list(tmp_path.iterdir()) == []


def test_empty_out_is_refused_by_its_flag(tmp_path):
    # A CI variable never set: the message says which flag is empty, as for -r, -g, -v.
    (tmp_path / "src").mkdir()
    r = run_dravo("zip", "-p", "src", "-o", "", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (1, red("--out (-o) is empty: it names the archive to write"), b"")
    assert [p.name for p in tmp_path.iterdir()] == ["src"]


# --- exclusions ---------------------------------------------------------------------------

def exclusion_tree(root):
    for rel, data in [("app.py", "a"), ("debug.log", "l"), ("docs/guide.md", "g"), ("docs/notes.tmp", "t"),
                      ("docs/deep/x.tmp", "x"), ("lib/docs/keep.md", "k"), ("lib/cache", "a file named cache"),
                      ("cache/blob", "b"), ("node/cache/blob", "b"), ("sub/trace.log", "s")]:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(data)


def unzip_names(archive):
    """The names `unzip -l` lists, in its order."""
    out = subprocess.run(["unzip", "-l", str(archive)], capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("---")) + 1
    end = next(i for i in range(start, len(lines)) if lines[i].startswith("---"))
    return [l.split(None, 3)[3] for l in lines[start:end]]


def test_exclusions_read_by_unzip(tmp_path):
    src = tmp_path / "src"
    exclusion_tree(src)
    r = run_dravo("zip", "-p", "src", "-o", "o.zip", "-x", "*.log", "--exclude", "cache/", "-x", "docs/**/*.tmp",
                  cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, green("o.zip"), b"")
    assert unzip_names(tmp_path / "o.zip") == [
        "app.py", "docs/", "docs/deep/", "docs/guide.md", "lib/", "lib/cache", "lib/docs/", "lib/docs/keep.md",
        "node/", "sub/"]
    readers_accept(tmp_path / "o.zip")


@posix_only
def test_an_excluded_folder_is_not_walked(tmp_path):
    # Unreadable, it fails nothing when excluded; not excluded, the same tree fails.
    src = tmp_path / "src"
    exclusion_tree(src)
    for d in [tmp_path, src] + [p for p in src.rglob("*") if p.is_dir()]:
        d.chmod(0o755)
    (src / "cache").chmod(0)
    r = run_as_nobody(tmp_path, "zip", "-p", "src", "-o", "o.zip", "-x", "/cache", "-x", "*.log")
    assert (r.code, r.stdout, r.err) == (0, green("o.zip"), b"")
    names = read_zip(tmp_path / "o.zip").names()
    assert [n for n in names if "cache" in n or n.endswith(".log")] == ["lib/cache", "node/cache/", "node/cache/blob"]
    r = run_as_nobody(tmp_path, "zip", "-p", "src", "-o", "o2.zip")
    assert (r.code, r.stdout) == (1, red(f"open src/cache: {msg(errno.EACCES)}"))


def test_patterns_that_match_nothing_leave_the_archive_as_it_was(tmp_path):
    src = tmp_path / "src"
    exclusion_tree(src)
    assert run_dravo("zip", "-p", "src", "-o", "plain.zip", cwd=tmp_path).code == 0
    r = run_dravo("zip", "-p", "src", "-o", "x.zip", "-x", "*.bak", "-x", "nothing/", "-x", "/docs/none", cwd=tmp_path)
    assert r.code == 0
    assert (tmp_path / "x.zip").read_bytes() == (tmp_path / "plain.zip").read_bytes()


@pytest.mark.parametrize("pattern,why", [
    ("[a", 'a "[" is not closed by a "]" in the same part of the name'),
    ("!keep.log", 'a pattern that begins with "!" (taking back an earlier exclusion) is not supported; '
                  'write "\\!" for a name that begins with "!"'),
])
def test_a_malformed_pattern_is_refused_before_anything_is_created(tmp_path, pattern, why):
    (tmp_path / "src").mkdir()
    r = run_dravo("zip", "-p", "src", "-o", "o.zip", "-x", "*.log", "-x", pattern, cwd=tmp_path)
    quoted = '"' + pattern + '"'
    assert (r.code, r.stdout, r.err) == (1, red(f"--exclude (-x) {quoted}: {why}"), b"")
    assert [p.name for p in tmp_path.iterdir()] == ["src"]


@pytest.mark.parametrize("out,code", [("missing/out.zip", errno.ENOENT), ("adir", errno.EISDIR),
                                      ("adir/", errno.EISDIR), ("newdir/", errno.EISDIR)])
@posix_only
def test_destination_cannot_be_created(tmp_path, out, code):
    (tmp_path / "adir").mkdir()
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("f")
    r = run_dravo("zip", "-p", "nope-is-not-reached", "-o", out, cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (1, red(f"创建Zip文件失败: open {out}: {msg(code)}"), b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["adir", "src"]
    assert list((tmp_path / "adir").iterdir()) == []


def as_nobody():
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to run as an unprivileged user")
    from conftest import DRAVO_CMD
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
    if subprocess.run(prefix + ["test", "-x", DRAVO_CMD[0]]).returncode != 0:
        pytest.skip("the unprivileged user cannot run the program from here")
    return prefix


def run_as_nobody(tmp_path, *args, env=None):
    from conftest import DRAVO_CMD, Result, clean_env
    os.chmod(tmp_path, 0o777)
    proc = subprocess.run(as_nobody() + DRAVO_CMD + [str(a) for a in args], cwd=tmp_path, env=clean_env(env),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return Result(proc)


@posix_only
def test_no_access(tmp_path):
    src = tmp_path / "src"
    (src / "locked").mkdir(parents=True)
    (src / "secret.txt").write_text("s")
    os.chmod(src, 0o755)
    os.chmod(src / "locked", 0o700)
    os.chmod(src / "secret.txt", 0o600)
    ro = tmp_path / "ro"
    ro.mkdir()
    os.chmod(ro, 0o555)
    (tmp_path / "readonly.zip").write_text("keep")
    os.chmod(tmp_path / "readonly.zip", 0o444)
    eacces = msg(errno.EACCES)
    r = run_as_nobody(tmp_path, "zip", "-p", "src", "-o", "ro/out.zip")
    assert (r.code, r.stdout) == (1, red(f"创建Zip文件失败: open ro/out.zip: {eacces}"))
    r = run_as_nobody(tmp_path, "zip", "-p", "src", "-o", "readonly.zip")
    assert (r.code, r.stdout) == (1, red(f"创建Zip文件失败: open readonly.zip: {eacces}"))
    assert (tmp_path / "readonly.zip").read_text() == "keep"
    r = run_as_nobody(tmp_path, "zip", "-p", "src", "-o", "out.zip")
    assert (r.code, r.stdout, r.err) == (1, red(f"open src/locked: {eacces}"), b"")
    os.chmod(src / "locked", 0o755)
    r = run_as_nobody(tmp_path, "zip", "-p", "src", "-o", "out.zip")
    assert (r.code, r.stdout, r.err) == (1, red(f"open src/secret.txt: {eacces}"), b"")
    assert not (tmp_path / "out.zip").exists()
    assert leftovers(tmp_path) == []


@posix_only
def test_open_failure_leaves_the_previous_archive(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_text("a" * 100000)
    (src / "secret").write_text("s")
    os.chmod(src / "secret", 0o600)  # not the unprivileged user's to read
    old = old_archive(tmp_path / "out.zip")
    os.chmod(tmp_path / "out.zip", 0o666)
    r = run_as_nobody(tmp_path, "zip", "-p", "src", "-o", "out.zip")
    assert (r.code, r.stdout, r.err) == (1, red(f"open src/secret: {msg(errno.EACCES)}"), b"")
    assert (tmp_path / "out.zip").read_bytes() == old
    assert leftovers(tmp_path) == []


@posix_only
def test_write_failure(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f.bin").write_bytes(os.urandom(100000))
    r = run_dravo("zip", "-p", "src", "-o", "/dev/full", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (1, red(f"write /dev/full: {msg(errno.ENOSPC)}"), b"")


@posix_only
def test_device_destination_is_written_in_place(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("f")
    r = run_dravo("zip", "-p", "src", "-o", "/dev/null", cwd=tmp_path)
    assert (r.code, r.stdout) == (0, green("/dev/null"))
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


def test_existing_archive_is_replaced(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "new.txt").write_text("new")
    (tmp_path / "out.zip").write_bytes(b"x" * 100000)
    r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path)
    assert r.code == 0
    assert read_zip(tmp_path / "out.zip").names() == ["new.txt"]
    assert leftovers(tmp_path) == []


def run_with_umask(tmp_path, umask, *args):
    from conftest import DRAVO_CMD, clean_env
    subprocess.run(["sh", "-c", f'umask {umask:o}; exec "$@"', "sh", *DRAVO_CMD, *args],
                   cwd=tmp_path, env=clean_env(), check=True, stdout=subprocess.DEVNULL)


@posix_only
@pytest.mark.parametrize("umask", [0o022, 0o027, 0o077])
def test_new_archive_mode_and_replaced_archive_rights(tmp_path, umask):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("f")
    # name: (mode, owner, group) of an existing archive, or None for a new one
    existing = {"private.zip": (0o600, None, None), "shared.zip": (0o664, None, None)}
    if os.geteuid() == 0:  # root can give files away, and keeps their owner when replacing them
        existing["theirs.zip"] = (0o640, 65534, 65534)
        existing["group.zip"] = (0o640, 0, 65534)
    for name, (mode, uid, gid) in existing.items():
        (tmp_path / name).write_text("old")
        os.chmod(tmp_path / name, mode)
        if uid is not None:
            os.chown(tmp_path / name, uid, gid)
    before = {name: os.stat(tmp_path / name) for name in existing}
    for out in ("new.zip", *existing):
        run_with_umask(tmp_path, umask, "zip", "-p", "src", "-o", out)
        assert read_zip(tmp_path / out).names() == ["f"], out
    assert stat.S_IMODE(os.stat(tmp_path / "new.zip").st_mode) == 0o666 & ~umask
    for name, old in before.items():
        st = os.stat(tmp_path / name)
        assert st.st_ino != old.st_ino, name  # replaced, not rewritten
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (stat.S_IMODE(old.st_mode), old.st_uid,
                                                                      old.st_gid), name
    assert leftovers(tmp_path) == []


@posix_only
def test_dangling_link_destination_is_written_at_its_target(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("f")
    (tmp_path / "dist").mkdir()
    os.symlink("dist/app.zip", tmp_path / "app.zip")     # nothing there yet
    os.symlink("app.zip", tmp_path / "latest.zip")       # a link to that link
    for out in ("latest.zip", "app.zip"):
        r = run_dravo("zip", "-p", "src", "-o", out, cwd=tmp_path)
        assert (r.code, r.stdout) == (0, green(out))
        assert os.readlink(tmp_path / "app.zip") == "dist/app.zip"
        assert os.readlink(tmp_path / "latest.zip") == "app.zip"
        assert read_zip(tmp_path / "dist" / "app.zip").names() == ["f"]
    assert leftovers(tmp_path) == [] and leftovers(tmp_path / "dist") == []


@posix_only
def test_writable_archive_in_a_read_only_folder_is_written_in_place(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_text("new content")
    (tmp_path / "ro").mkdir()
    (tmp_path / "ro" / "out.zip").write_text("old")
    os.chown(tmp_path / "ro" / "out.zip", 65534, 65534)
    os.chmod(tmp_path / "ro", 0o755)  # the unprivileged user may not make files there
    os.chmod(src, 0o755)
    r = run_as_nobody(tmp_path, "zip", "-p", "src", "-o", "ro/out.zip")
    assert (r.code, r.stdout, r.err) == (0, green("ro/out.zip"), b"")
    with zipfile.ZipFile(tmp_path / "ro" / "out.zip") as z:
        assert z.read("f") == b"new content"
    readers_accept(tmp_path / "ro" / "out.zip")
    # A failure before anything is written leaves it as it was.
    (tmp_path / "ro" / "out.zip").write_text("old")
    r = run_as_nobody(tmp_path, "zip", "-p", "nope", "-o", "ro/out.zip")
    assert r.code == 1
    assert (tmp_path / "ro" / "out.zip").read_text() == "old"
    assert leftovers(tmp_path / "ro") == []


@posix_only
@pytest.mark.parametrize("size", [100, 300000])  # less than a pipe holds, and more
def test_named_pipe_destination_waits_for_its_reader_and_delivers_every_byte(tmp_path, size):
    src = tmp_path / "src"
    src.mkdir()
    (src / "data.bin").write_bytes(os.urandom(size))
    os.mkfifo(tmp_path / "out.pipe")
    received = []

    def read():
        time.sleep(1)  # the program waits for its reader, as "> pipe" does
        fd = os.open(tmp_path / "out.pipe", os.O_RDONLY | os.O_NONBLOCK)  # no waiting for a writer
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb") as f:
            received.append(f.read())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    r = run_dravo("zip", "-p", "src", "-o", "out.pipe", cwd=tmp_path, timeout=20)
    reader.join(10)
    assert (r.code, r.stdout) == (0, green("out.pipe"))
    (tmp_path / "copy.zip").write_bytes(received[0])
    with zipfile.ZipFile(tmp_path / "copy.zip") as z:
        assert z.read("data.bin") == (src / "data.bin").read_bytes()
    readers_accept(tmp_path / "copy.zip")
    assert stat.S_ISFIFO(os.stat(tmp_path / "out.pipe").st_mode)


@posix_only
def test_link_destination_replaces_the_target(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("f")
    (tmp_path / "real.zip").write_text("old")
    os.symlink("real.zip", tmp_path / "link.zip")
    r = run_dravo("zip", "-p", "src", "-o", "link.zip", cwd=tmp_path)
    assert r.code == 0
    assert os.path.islink(tmp_path / "link.zip")
    assert read_zip(tmp_path / "real.zip").names() == ["f"]


def test_archive_inside_the_source_is_skipped(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_text("a")
    (src / "out.zip").write_text("an older archive")
    for _ in range(2):
        r = run_dravo("zip", "-p", "src", "-o", "src/out.zip", cwd=tmp_path)
        assert (r.code, r.stdout) == (0, green("src/out.zip"))
        # Neither the archive being written nor the one it replaces is packed.
        assert read_zip(src / "out.zip").names() == ["a.txt"]
    # Skipped by identity, not by name: a copy under another name is packed.
    shutil.copy(src / "out.zip", src / "copy.zip")
    r = run_dravo("zip", "-p", "src", "-o", "./src//out.zip", cwd=tmp_path)
    assert read_zip(src / "out.zip").names() == ["a.txt", "copy.zip"]
    assert leftovers(src) == []


@posix_only
@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_hard_link_of_the_destination_inside_the_source_keeps_its_content(tmp_path, threads):
    # Only the name being replaced is left out: another name of that file keeps what it
    # holds once the archive is renamed into place, and is packed with it.
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_bytes(b"the text of a")
    os.link(src / "a.txt", src / "out.zip")
    os.link(src / "a.txt", src / "sub" / "out.zip")  # the same name in another folder
    r = run_dravo("zip", "-p", "src", "-o", "src/out.zip", cwd=tmp_path, env={"DRAVO_ZIP_THREADS": threads})
    assert (r.code, r.stdout) == (0, green("src/out.zip"))
    assert (src / "a.txt").read_bytes() == b"the text of a"
    archive = read_zip(src / "out.zip")
    assert archive.names() == ["a.txt", "sub/", "sub/out.zip"]
    assert read_data(src / "out.zip", archive.by_name("a.txt")) == b"the text of a"
    assert read_data(src / "out.zip", archive.by_name("sub/out.zip")) == b"the text of a"


@posix_only
def test_named_pipes_and_sockets_are_stored_by_type_never_opened(tmp_path):
    # A pipe whose writer keeps it open without ever writing would hold a run that reads
    # it for as long as the writer lives, and a socket cannot be opened at all: both are
    # empty stored entries of their type, as devices are, and the run ends at once.
    src = tmp_path / "src"
    (src / "run").mkdir(parents=True)
    os.mkfifo(src / "run" / "events.pipe", 0o640)
    holder = os.open(src / "run" / "events.pipe", os.O_RDWR | os.O_NONBLOCK)  # a writer that never writes
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(src / "run" / "app.sock"))
    os.chmod(src / "run" / "app.sock", 0o600)
    (src / "run" / "z.txt").write_text("after them")
    set_mtime(src / "run" / "events.pipe", 1600000000)
    try:
        r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path, timeout=20)
    finally:
        sock.close()
        os.close(holder)
    assert (r.code, r.stdout, r.err) == (0, green("out.zip"), b"")
    archive = read_zip(tmp_path / "out.zip")
    assert archive.names() == ["run/", "run/app.sock", "run/events.pipe", "run/z.txt"]
    for name, mode in (("run/app.sock", 0o140600), ("run/events.pipe", 0o010640)):
        e = archive.by_name(name)
        assert (e.external_attr, e.method, e.flags, e.crc, e.compressed_size, e.uncompressed_size,
                e.descriptor_len) == (mode << 16, 0, 0, 0, 0, 0, 0), name
    assert archive.by_name("run/events.pipe").mtime == 1600000000
    assert read_data(tmp_path / "out.zip", archive.by_name("run/z.txt")) == b"after them"
    readers_accept(tmp_path / "out.zip", ("zipfile", "unzip", "zipinfo", "7z", "bsdtar"))


# ---- compression on several threads ----

PIECE = 512 << 10  # the pipeline's piece size (archive/pipeline.h)


def piece_size_tree(root):
    """Files at, below and above the piece size and its multiples: text, incompressible
    bytes and zeros."""
    text = b"".join(b"line %d of a text that repeats itself with small changes\n" % i for i in range(60000))
    noise = os.urandom(3 * PIECE + 11)
    files = {
        "0-empty": b"",
        "1-byte": b"x",
        "piece-1.txt": text[:PIECE - 1],
        "piece.txt": text[:PIECE],
        "piece+1.bin": noise[:PIECE + 1],
        "sub/3-pieces.zero": bytes(3 * PIECE),
        "sub/3-pieces+5.zero": bytes(3 * PIECE + 5),
        "sub/3-pieces+11.bin": noise,
        "sub/several.txt": text * 2,
        "z.txt": b"the last one\n",
    }
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    return files


def test_archive_is_the_same_at_every_thread_count(tmp_path):
    files = piece_size_tree(tmp_path / "src")
    archives = {}
    for threads in ("1", "2", "3", "64", None):  # None: as many as the process may use
        out = f"out-{threads or 'all'}.zip"
        r = run_dravo("zip", "-p", "src", "-o", out, cwd=tmp_path, env={"DRAVO_ZIP_THREADS": threads})
        assert (r.code, r.stdout, r.err) == (0, green(out), b""), threads
        archives[threads] = (tmp_path / out).read_bytes()
    assert all(a == archives["1"] for a in archives.values())
    archive = read_zip(tmp_path / "out-1.zip")
    assert archive.names() == ["0-empty", "1-byte", "piece+1.bin", "piece-1.txt", "piece.txt", "sub/",
                               "sub/3-pieces+11.bin", "sub/3-pieces+5.zero", "sub/3-pieces.zero",
                               "sub/several.txt", "z.txt"]
    with zipfile.ZipFile(tmp_path / "out-1.zip") as z:
        for name, data in files.items():
            assert z.read(name) == data, name  # every byte, with its CRC-32 checked
    readers_accept(tmp_path / "out-1.zip", ("unzip", "7z"))


@posix_only
@pytest.mark.parametrize("threads", ["1", "2", "8"])
def test_first_failure_in_walk_order_is_reported(tmp_path, threads):
    # A file that the run may not read between two large ones: whatever is compressed
    # first, the failure is that file's, the run stops there, and the previous archive
    # stays as it was.
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.bin").write_bytes(os.urandom(4 << 20))
    (src / "b.secret").write_text("s")
    os.chmod(src / "b.secret", 0o600)  # not the unprivileged user's to read
    (src / "c.bin").write_bytes(os.urandom(4 << 20))
    old = old_archive(tmp_path / "out.zip")
    os.chmod(tmp_path / "out.zip", 0o666)
    r = run_as_nobody(tmp_path, "zip", "-p", "src", "-o", "out.zip", env={"DRAVO_ZIP_THREADS": threads})
    assert (r.code, r.stdout, r.err) == (1, red(f"open src/b.secret: {msg(errno.EACCES)}"), b"")
    assert (tmp_path / "out.zip").read_bytes() == old
    assert leftovers(tmp_path) == []


@posix_only
@pytest.mark.skipif(not os.path.exists("/usr/bin/time"), reason="measures a Linux process")
@pytest.mark.parametrize("threads", ["8", "64"])
def test_memory_is_bounded_for_a_large_file(tmp_path, threads):
    # 128 MiB of words: read far faster than it is compressed, so a reader without a bound
    # would hold most of it in memory; and many threads asked for do not each add their
    # own buffers.
    from conftest import DRAVO_CMD, clean_env
    (tmp_path / "src").mkdir()
    rand = random.Random(1)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta", b"iota", b"kappa"]
    block = b" ".join(rand.choice(words) + b"%d" % rand.randrange(1000) for _ in range(150000))[:1 << 20]
    with open(tmp_path / "src" / "big.txt", "wb") as f:
        for _ in range(128):
            f.write(block)
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + DRAVO_CMD + ["zip", "-p", "src", "-o", "big.zip"],
                          cwd=tmp_path, env=clean_env({"DRAVO_ZIP_THREADS": threads}),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    assert proc.returncode == 0, proc
    peak_kib = int(proc.stderr.decode().strip().splitlines()[-1])
    assert peak_kib < 64 * 1024, peak_kib
    with zipfile.ZipFile(tmp_path / "big.zip") as z:
        assert z.getinfo("big.txt").file_size == 128 << 20


def extract(archive, tool, dest, tz="UTC"):
    """Extracts `archive` into `dest` with unzip or bsdtar, in the zone `tz`."""
    dest.mkdir()
    cmd = {"unzip": ["unzip", "-q", str(archive), "-d", str(dest)],
           "bsdtar": ["bsdtar", "-xf", str(archive), "-C", str(dest)]}[tool]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env={**os.environ, "TZ": tz})
    assert p.returncode == 0, f"{tool}: {p.stdout.decode(errors='replace')}"
    return dest


@posix_only
def test_times_outside_the_header_fields(tmp_path):
    # name: (modification time, MS-DOS date and time as zipfile shows it, whether the
    # extended timestamp (the time's 32 bits) is written, whether an NTFS field is)
    cases = {
        "1901.txt": (-2 ** 31, (1980, 1, 1, 0, 0, 0), False, True),
        "1960.txt": (-315619200, (1980, 1, 1, 0, 0, 0), False, True),
        "1969.txt": (-2, (1980, 1, 1, 0, 0, 0), False, True),          # the last even second before 1970
        "1975.txt": (157766400, (1980, 1, 1, 0, 0, 0), True, False),   # 1975-01-01: before MS-DOS time
        "2000.txt": (946684801, (2000, 1, 1, 0, 0, 0), True, False),
        "2038a.txt": (2 ** 31 - 1, (2038, 1, 19, 3, 14, 6), True, False),  # the last second read alike
        "2038b.txt": (2 ** 31, (2038, 1, 19, 3, 14, 8), True, True),   # one second past the signed count
        "2040.txt": (2208988805, (2040, 1, 1, 0, 0, 4), True, True),
        "2106.txt": (2 ** 32 - 1, (2106, 2, 7, 6, 28, 14), True, True),  # the last second of the field
        "2110.txt": (4417977600, (2107, 12, 31, 23, 59, 58), False, True),  # 2110-01-01: after MS-DOS time
    }
    src = tmp_path / "src"
    src.mkdir()
    for name, (t, *_) in cases.items():
        (src / name).write_text(name)
        set_mtime(src / name, t)
    r = run_dravo("zip", "-p", "src", "-o", "t.zip", cwd=tmp_path)
    assert (r.code, r.stdout) == (0, green("t.zip"))
    a = read_zip(tmp_path / "t.zip")
    with zipfile.ZipFile(tmp_path / "t.zip") as z:
        shown = {i.filename: i.date_time for i in z.infolist()}
    for name, (t, dos, extended, ntfs) in cases.items():
        e = a.by_name(name)
        assert (shown[name], e.mtime, e.ntfs_mtime) == (dos, t if extended else None, t if ntfs else None), name
    readers_accept(tmp_path / "t.zip", ("zipfile", "unzip", "zipinfo", "7z", "bsdtar"))
    # Far from UTC, the extractors restore the true time from the extended timestamp
    # (the MS-DOS time, which they take as local time, would be 8 hours off), past 2038
    # too. (What each reader shows before 1970 and after 2106: test_zip_times.py.)
    for tool in ("unzip", "bsdtar"):
        out = extract(tmp_path / "t.zip", tool, tmp_path / tool, tz="Asia/Shanghai")
        for name, (t, _, extended, _) in cases.items():
            if extended:
                assert int(os.stat(out / name).st_mtime) == t, (tool, name)


# ---- interrupted runs ----

def interrupt_while_packing(tmp_path, out_dir, sig, huge_file=False):
    """Starts a run that packs src, into out_dir/out.zip over an older archive, sends it
    `sig` while it waits to open src/held (HeldFile), and checks that it ended leaving the
    older archive and nothing else. Returns the temporary files seen beside the archive
    while the run went on, and the run's exit status. With `huge_file` (for the Windows
    program under wine, whose opens a lease does not hold), src/held is instead a sparse
    file of 1 TiB, which no machine reads in the seconds the run is given, and the signal
    goes once the temporary file has appeared."""
    from conftest import DRAVO_CMD, clean_env
    src = tmp_path / "src"
    src.mkdir(exist_ok=True)
    (src / "a.txt").write_text("a" * 100000)
    (out_dir / "out.zip").write_bytes(b"older archive")
    if huge_file:
        with open(src / "held", "wb") as f:
            f.truncate(1 << 40)
        held = contextlib.nullcontext()
    else:
        (src / "held").write_text("held")
        held = HeldFile(src / "held")
    with held:
        proc = subprocess.Popen(DRAVO_CMD + ["zip", "-p", "src", "-o", str(out_dir / "out.zip")], cwd=tmp_path,
                                env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if huge_file:
                deadline = time.monotonic() + 20
                while not leftovers(out_dir) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.01)
            else:
                assert held.wait_for_opener(), "the run never came to open the held file"
            seen = leftovers(out_dir)
            assert proc.poll() is None
            proc.send_signal(sig)
            proc.wait(20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert leftovers(out_dir) == []
    assert (out_dir / "out.zip").read_bytes() == b"older archive"
    return seen, proc.returncode


@posix_only
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_interrupted_run_leaves_nothing(tmp_path, sig):
    # The archive is inside the source, so litter would end up in the next archive.
    (tmp_path / "src").mkdir()
    seen, status = interrupt_while_packing(tmp_path, tmp_path / "src", sig)
    assert status == -sig  # ended by the signal, as it would have without the cleanup
    assert seen == []  # an unnamed temporary file: nothing to see, nothing to leave
    r = run_dravo("zip", "-p", "src", "-o", "src/again.zip", cwd=tmp_path, timeout=20)
    assert r.code == 0
    assert read_zip(tmp_path / "src" / "again.zip").names() == ["a.txt", "held", "out.zip"]


@posix_only
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGALRM, signal.SIGUSR1,
                                 signal.SIGUSR2, signal.SIGPIPE, signal.SIGXCPU, signal.SIGXFSZ])
def test_interrupted_run_removes_a_named_temporary_file(tmp_path, sig):
    # A file system without unnamed temporary files (FUSE here): the temporary file has a
    # name from the start, and the signal handler removes it.
    if os.geteuid() != 0 or not shutil.which("bindfs") or not os.path.exists("/dev/fuse"):
        pytest.skip("needs root, bindfs and /dev/fuse for a file system without O_TMPFILE")
    (tmp_path / "backing").mkdir()
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    if subprocess.run(["bindfs", str(tmp_path / "backing"), str(mnt)]).returncode != 0:
        pytest.skip("bindfs cannot mount here")
    try:
        seen, status = interrupt_while_packing(tmp_path, mnt, sig)
        assert status == -sig
        assert len(seen) == 1 and seen[0].endswith(".tmp")
    finally:
        unmount = shutil.which("fusermount3") or shutil.which("fusermount")
        subprocess.run([unmount, "-u", str(mnt)])


# ---- Zip64 ----

@pytest.mark.slow
@posix_only
def test_zip64_file_of_4gib(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    size = (4 << 30) + 12345
    with open(src / "big.bin", "wb") as f:  # sparse: costs no disk
        f.truncate(size)
    (src / "small.txt").write_text("after the big one\n")
    r = run_dravo("zip", "-p", "src", "-o", "big.zip", cwd=tmp_path, timeout=600)
    assert (r.code, r.stdout) == (0, green("big.zip")), r
    a = read_zip(tmp_path / "big.zip", verify_data=False)
    big = a.by_name("big.bin")
    assert big.uncompressed_size == size
    assert big.zip64 and big.version_needed == 45 and big.descriptor_len == 24
    assert big.local_zip64  # examined at 4 GiB: the local header announces the 8-byte sizes
    assert (big.compressed_size, big.uncompressed_size) != (0xFFFFFFFF, 0xFFFFFFFF)
    small = a.by_name("small.txt")
    assert not small.zip64 and not small.local_zip64 and small.descriptor_len == 16 and small.version_needed == 20
    assert read_data(tmp_path / "big.zip", small) == b"after the big one\n"
    # A reader of the stream (bsdtar from a pipe, which cannot seek to the central
    # directory) finds the descriptor's length in the local header: every byte of the big
    # file, and the entry after it.
    stream = subprocess.Popen(["bash", "-c", "set -o pipefail; cat big.zip | bsdtar -xOf - | wc -c"], cwd=tmp_path,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    # The two fastest readers on 4 GiB, side by side: 7z tests the archive in the background
    # while zipfile reads it. 7z reports a header whose offset field disagrees with the Zip64
    # field as "Headers Error" (a warning: its exit status is 0 anyway), so its output is read too.
    seven = subprocess.Popen(["7z", "t", str(tmp_path / "big.zip")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        readers_accept(tmp_path / "big.zip", ("zipfile",))
    finally:
        out, _ = seven.communicate()
        streamed, _ = stream.communicate()
    assert (stream.returncode, streamed) == (0, b"%d\n" % (size + 18)), streamed[-2000:]
    assert seven.returncode == 0, f"7z: {out.decode(errors='replace')[-2000:]}"
    assert b"Error" not in out and b"Warning" not in out, out.decode(errors="replace")


@pytest.mark.slow
@posix_only
def test_zip64_file_that_grows_past_4gib_while_it_is_read(tmp_path):
    # Opened at 1 GiB, the file is 4 GiB + 1 MiB by the time it is read to its end. Its local
    # header (gone out before the growth) says 4-byte sizes, which a reader of the stream
    # would take for the 8-byte sizes the entry needs: the run fails naming the file, and
    # the stream it has written ends without a central directory. The destination is a named
    # pipe that the test reads: its first bytes hold the file's local header, so the file has
    # been opened, while the run, held by the unread pipe, cannot have read past its first
    # few MiB.
    from conftest import DRAVO_CMD, clean_env
    src = tmp_path / "src"
    src.mkdir()
    with open(src / "big.bin", "wb") as f:
        f.write(os.urandom(4 << 20))  # compresses to more than the pipe and the write buffer hold
        f.truncate(1 << 30)
    size = (4 << 30) + (1 << 20)
    os.mkfifo(tmp_path / "out.pipe")
    proc = subprocess.Popen(DRAVO_CMD + ["zip", "-p", "src", "-o", "out.pipe"], cwd=tmp_path, env=clean_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        with open(tmp_path / "out.pipe", "rb", buffering=0) as pipe, open(tmp_path / "grown.zip", "wb") as out:
            first = pipe.read(65536)
            assert first[:4] == b"PK\x03\x04"
            assert struct.unpack("<H", first[4:6])[0] == 20  # no Zip64 announced
            with open(src / "big.bin", "r+b") as f:
                f.truncate(size)
            out.write(first)
            shutil.copyfileobj(pipe, out, 1 << 20)
        proc.wait(600)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    said = proc.stdout.read().decode()
    assert proc.returncode == 1, said
    assert said == "压缩文件失败. zip: big.bin grew to 4 GiB or more while it was read, more than its local header announced\n"
    with open(tmp_path / "grown.zip", "rb") as f:
        f.seek(-22, 2)
        assert f.read(4) != b"PK\x05\x06"  # no end record: no reader takes it for whole


@pytest.mark.slow
@posix_only
def test_zip64_more_than_65535_entries(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    n = 66000
    for d in range(66):
        sub = src / f"d{d:02}"
        sub.mkdir()
        for i in range(1000 - 1):  # 66 directories + 65934 files = 66000 entries
            (sub / f"{i:03}").touch()
    r = run_dravo("zip", "-p", "src", "-o", "many.zip", cwd=tmp_path, timeout=600)
    assert (r.code, r.stdout) == (0, green("many.zip"))
    a = read_zip(tmp_path / "many.zip", verify_data=False)
    assert a.zip64_end
    assert len(a.entries) == n
    assert a.names()[:3] == ["d00/", "d00/000", "d00/001"]
    readers_accept(tmp_path / "many.zip", ("zipfile", "unzip", "7z"))
