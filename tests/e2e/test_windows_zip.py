"""`dravo zip` in the Windows build: modes made up from Windows attributes (0o777 for a
directory, 0o666 otherwise, write bits off for a read-only file), hidden files packed,
Windows path forms for the source, destinations that cannot be written, "\\" in
failure paths and the fallback text of an error the system has no message for.

Under wine the tree lives on the Linux file system: a file without write permission
is a read-only file to wine, and a dot file a hidden one.
"""
import os
import signal
import socket
import stat
import zipfile

import pytest

from conftest import DRAVO_CMD, WINDOWS, run_dravo, run_on_pty, system_message
from zipcheck import dos_date_time, read_data, read_zip

pytestmark = pytest.mark.skipif(not WINDOWS, reason="the Windows build's archiver")
WINE = WINDOWS and os.path.basename(DRAVO_CMD[0]).startswith("wine")

BASE_TIME = 1622512801  # 2021-06-01 02:00:01 UTC

FILES = {
    "B.txt": b"upper bee\n",
    "a.txt": b"alpha\n" * 500,
    ".hidden": b"hidden\n",
    "ro.txt": b"read only\n",
    "run.sh": b"#!/bin/sh\n",
    "private.txt": b"owner only\n",
    "empty.txt": b"",
    "x~y.txt": b"tilde\n",
    "中文/文件.txt": "中文内容\n".encode() * 50,
    "sub/deeper/leaf.bin": bytes(range(256)) * 40,
}
DIRS = ["empty", "sub", "sub/deeper", "中文"]
UNIX_MODES = {"ro.txt": 0o444, "run.sh": 0o755, "private.txt": 0o600}


def make_tree(root):
    for d in DIRS:
        (root / d).mkdir(parents=True, exist_ok=True)
    for name, data in FILES.items():
        (root / name).write_bytes(data)
    for name, mode in UNIX_MODES.items():
        os.chmod(root / name, mode)
    for i, p in enumerate(sorted([*FILES, *DIRS])):
        os.utime(root / p, (BASE_TIME + 2 * i, BASE_TIME + 2 * i))


def test_tree_with_windows_modes(tmp_path):
    make_tree(tmp_path / "site")
    r = run_dravo("zip", "-p", "site", "-o", "out.zip", cwd=tmp_path, env={"TZ": "Asia/Shanghai"})
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, out.zip\n", b"")
    archive = read_zip(tmp_path / "out.zip")
    # Byte order of the names ("." < "B" < "a" < "e" ...), each directory before its content.
    assert archive.names() == [".hidden", "B.txt", "a.txt", "empty/", "empty.txt", "private.txt", "ro.txt",
                               "run.sh", "sub/", "sub/deeper/", "sub/deeper/leaf.bin", "x~y.txt", "中文/",
                               "中文/文件.txt"]
    for e in archive.entries:
        name = e.text
        if name.endswith("/"):
            assert (e.external_attr, e.method, e.descriptor_len) == (0x41FF0010, 0, 0), name
            continue
        # Windows has no execute or group bits: every writable file is 0o666.
        attr = 0x81240001 if name == "ro.txt" else 0x81B60000
        assert (e.external_attr, e.method, e.descriptor_len) == (attr, 8, 16), name
        assert read_data(tmp_path / "out.zip", e) == FILES[name], name
        assert e.mtime == int(os.stat(tmp_path / "site" / name).st_mtime), name
        assert (e.dos_time, e.dos_date) == dos_date_time(e.mtime), name  # UTC, whatever the zone
    assert archive.by_name("中文/文件.txt").flags == 0x0808
    assert archive.by_name("a.txt").flags == 0x0008
    with zipfile.ZipFile(tmp_path / "out.zip") as z:
        assert z.testzip() is None


def test_exclusions_compare_names_as_windows_does(tmp_path):
    # Letters of another case match, in patterns anchored or not and in folder patterns.
    make_tree(tmp_path / "site")
    r = run_dravo("zip", "-p", "site", "-o", "out.zip", "-x", "*.TXT", "-x", "SUB/", "-x", "/中文", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, out.zip\n", b"")
    assert read_zip(tmp_path / "out.zip").names() == [".hidden", "empty/", "run.sh"]


@pytest.mark.parametrize("typed", ["src", "SRC", ".\\src\\", "src/", "{abs}", "{abs}\\"])
def test_windows_forms_of_the_source_path(tmp_path, typed):
    (tmp_path / "src" / "css").mkdir(parents=True)
    (tmp_path / "src" / "index.html").write_text("<html></html>\n")
    (tmp_path / "src" / "css" / "main.css").write_text("body {}\n")
    # The absolute form as Windows programs see this folder under wine: drive Z: is "/".
    absolute = "Z:" + str(tmp_path / "src").replace("/", "\\") if WINE else str(tmp_path / "src")
    r = run_dravo("zip", "-p", typed.format(abs=absolute), "-o", "o.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, o.zip\n", b""), typed
    assert read_zip(tmp_path / "o.zip").names() == ["css/", "css/main.css", "index.html"]


@pytest.fixture
def share(tmp_path):
    """tmp_path as the share \\\\SERVER\\share: under wine a UNC share is a link in the
    prefix's dosdevices/unc folder, made here for this test alone. Yields SERVER."""
    if not WINE or not os.environ.get("WINEPREFIX"):
        pytest.skip("a share of a folder of this machine, as wine serves one")
    server = f"dravo-test-{os.getpid()}"
    unc = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "unc")
    os.makedirs(os.path.join(unc, server))
    os.symlink(tmp_path, os.path.join(unc, server, "share"))
    yield server
    os.unlink(os.path.join(unc, server, "share"))
    os.rmdir(os.path.join(unc, server))


# Forward and mixed slashes in the volume part of the source: the verbatim and device
# forms of a drive, and a UNC share.
@pytest.mark.parametrize("typed", ["//?/{drive}/site", "//./{drive}/site", "\\\\?/{drive}/site",
                                   "//{server}/share/site", "\\\\{server}/share/site"])
def test_forward_slashes_in_the_volume_of_the_source(tmp_path, share, typed):
    (tmp_path / "site" / "sub").mkdir(parents=True)
    (tmp_path / "site" / "a.txt").write_text("alpha\n")
    (tmp_path / "site" / "sub" / "b.txt").write_text("bravo\n")
    drive = "Z:" + str(tmp_path).replace("\\", "/")  # drive Z: is "/" under wine
    r = run_dravo("zip", "-p", typed.format(drive=drive, server=share), "-o", "o.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, o.zip\n", b""), typed
    assert read_zip(tmp_path / "o.zip").names() == ["a.txt", "sub/", "sub/b.txt"]
    with zipfile.ZipFile(tmp_path / "o.zip") as z:
        assert z.read("sub/b.txt") == b"bravo\n"


@pytest.mark.parametrize("dest", ["CON", "conout$", "\\\\.\\CON", "\\\\.\\CONOUT$", "//./CON", "\\\\?\\CON"])
def test_the_console_is_refused_before_anything_is_written(tmp_path, dest):
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "a.txt").write_text("alpha\n")
    code, screen = run_on_pty("zip", "-p", "site", "-o", dest, cwd=tmp_path, env={"NO_COLOR": "1"})
    assert code == 1, screen
    assert f"压缩文件失败. 创建Zip文件失败: open {dest}: 压缩文件不写到终端".encode() in screen
    assert b"PK" not in screen


@pytest.mark.skipif(not WINE, reason="a Unix socket in the tree, seen through wine")
def test_failure_path_has_backslashes_and_a_numbered_message(tmp_path):
    # wine lists a Unix socket but cannot open it, and has no text for the error
    # (ERROR_NO_SUCH_DEVICE), so the failure shows the fallback with the number.
    (tmp_path / "src" / "sub").mkdir(parents=True)
    (tmp_path / "src" / "sub" / "a.txt").write_text("a")
    sock = socket.socket(socket.AF_UNIX)
    try:
        sock.bind(str(tmp_path / "src" / "sub" / "sock"))
        r = run_dravo("zip", "-p", "src", "-o", "o.zip", cwd=tmp_path)
    finally:
        sock.close()
    assert (r.code, r.stdout, r.err) == (1, "压缩文件失败. CreateFile src\\sub\\sock: winapi error #433\n", b"")


@pytest.mark.parametrize("out,code", [("missing\\out.zip", 3), ("adir", 5), ("adir\\", 5), ("adir/", 5),
                                      ("newdir\\", 123), ("ro.zip", 5)])
def test_destination_cannot_be_written(tmp_path, out, code):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_text("a")
    (tmp_path / "adir").mkdir()
    (tmp_path / "ro.zip").write_bytes(b"previous")
    os.chmod(tmp_path / "ro.zip", 0o444)  # the read-only attribute
    r = run_dravo("zip", "-p", "src", "-o", out, cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (1, f"压缩文件失败. 创建Zip文件失败: open {out}: {system_message(0, code)}\n", b"")
    assert (tmp_path / "ro.zip").read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["adir", "ro.zip", "src"]
    assert list((tmp_path / "adir").iterdir()) == []


@pytest.mark.skipif(not WINE, reason="the run under wine, held by a file too large to read in time")
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
def test_interrupted_run_leaves_nothing(tmp_path, sig):
    # The temporary file is marked to be deleted when closed: however the process ends,
    # even killed, the system removes it. (wine turns SIGINT into Ctrl-C, and ends the
    # process with status 0 where Windows gives 0xC000013A: the status is not compared;
    # the older archive left in place shows that the run did not finish.)
    from test_zip import interrupt_while_packing
    (tmp_path / "src").mkdir()
    seen, _ = interrupt_while_packing(tmp_path, tmp_path / "src", sig, huge_file=True)
    assert len(seen) == 1  # it had a name while the run went on


def test_source_that_is_not_a_folder_fails(tmp_path):
    (tmp_path / "f.txt").write_text("x")
    (tmp_path / "o.zip").write_bytes(b"previous")
    r = run_dravo("zip", "-p", "f.txt", "-o", "o.zip", cwd=tmp_path)
    assert (r.code, r.stdout, r.err) == (1, f"压缩文件失败. open f.txt: {system_message(0, 267)}\n", b"")
    assert (tmp_path / "o.zip").read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.txt", "o.zip"]


def test_paths_past_the_classic_limit_given_relative(tmp_path):
    # A tree whose paths run past 260 characters below the current folder: the source,
    # a folder deep inside it, and the archive itself named by relative paths longer
    # than that, with "." and ".." parts and either separator.
    parts = [f"level{i:02d}-" + "x" * 20 for i in range(12)]  # 28 characters each
    deep = tmp_path.joinpath("src", *parts)
    deep.mkdir(parents=True)
    (deep / "leaf.txt").write_bytes(b"deep\n")
    (tmp_path / "out" / parts[0] / parts[1] / parts[2]).mkdir(parents=True)
    rel_deep = "\\".join(["src", *parts[:6], ".", parts[6], "..", *parts[6:]])
    assert len(rel_deep) > 260
    dest = "out/" + "/".join(parts[:3]) + "/" + "..\\" + parts[2] + "\\" + "a" * 200 + ".zip"
    assert len(dest) > 260
    for source, want in [("src", ["/".join(parts[:i + 1]) + "/" for i in range(12)] + ["/".join(parts) + "/leaf.txt"]),
                         (rel_deep, ["leaf.txt"])]:
        r = run_dravo("zip", "-p", source, "-o", dest, cwd=tmp_path)
        assert (r.code, r.stdout, r.err) == (0, f"已创建压缩文件, {dest}\n", b""), source
        written = tmp_path / "out" / parts[0] / parts[1] / parts[2] / ("a" * 200 + ".zip")
        assert read_zip(written).names() == want
        with zipfile.ZipFile(written) as z:
            assert z.read(want[-1]) == b"deep\n"
    assert sorted(p.name for p in written.parent.iterdir()) == ["a" * 200 + ".zip"]  # no temporary file left


# Names that the ordinary form of a path would not take as they stand: the system trims a
# final dot or blank, and takes a device's name (with any extension) for the device.
LITERAL_TREES = {
    "trimmed": {"x": b"plain x\n", "x.": b"x with a dot\n", "b": b"plain b\n", "b ": b"b with a blank\n",
                "u/only.": b"only with a dot\n", "dir/in.txt": b"in the plain folder\n",
                "dir./in.txt": b"in the dotted folder\n"},
    "devices": {name: f"the file {name}\n".encode() for name in
                ("aux", "aux.h", "com1", "con", "lpt1", "nul", "prn", "sub/CONIN$", "sub/Nul.txt")},
}


@pytest.mark.skipif(not WINE, reason="names that Windows itself does not let a program make")
@pytest.mark.parametrize("tree", sorted(LITERAL_TREES))
def test_every_listed_name_is_the_file_it_names(tmp_path, tree):
    files = LITERAL_TREES[tree]
    for name, data in files.items():
        (tmp_path / "src" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "src" / name).write_bytes(data)
    r = run_dravo("zip", "-p", "src", "-o", "o.zip", cwd=tmp_path, timeout=60)
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, o.zip\n", b"")
    archive = read_zip(tmp_path / "o.zip")
    folders = {name.rsplit("/", 1)[0] + "/" for name in files if "/" in name}
    walk_order = sorted([*files, *folders], key=lambda n: [part.encode() for part in n.rstrip("/").split("/")])
    assert archive.names() == walk_order
    for name, data in files.items():
        e = archive.by_name(name)
        assert (e.external_attr >> 16, read_data(tmp_path / "o.zip", e)) == (0o100666, data), name


@pytest.mark.skipif(not WINE, reason="a device node of the Linux file system, seen through wine")
def test_device_is_stored_by_type_never_read(tmp_path):
    # wine shows a character device as one (dev/zero of a copied root file system): an
    # empty stored entry of its type, not a stream read until the disk is full.
    (tmp_path / "src").mkdir()
    try:
        os.mknod(tmp_path / "src" / "zero", 0o644 | stat.S_IFCHR, os.makedev(1, 5))
    except PermissionError:
        pytest.skip("device nodes cannot be made here")
    (tmp_path / "src" / "z.txt").write_bytes(b"after the device\n")
    r = run_dravo("zip", "-p", "src", "-o", "o.zip", cwd=tmp_path, timeout=30)
    assert (r.code, r.stdout, r.err) == (0, "已创建压缩文件, o.zip\n", b"")
    archive = read_zip(tmp_path / "o.zip")
    zero = archive.by_name("zero")
    assert (zero.external_attr, zero.method, zero.uncompressed_size, zero.descriptor_len) == (0o020666 << 16, 0, 0, 0)
    assert read_data(tmp_path / "o.zip", archive.by_name("z.txt")) == b"after the device\n"
