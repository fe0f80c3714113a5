"""A tree 2 000 levels deep: the walk keeps its own list of the directories it is in
instead of going one call deeper per level, so no depth of tree overflows the stack; it
holds only the deepest few levels open, and comes back up through the others by name.

On Linux the program runs with 256 KiB of stack: a walk that recurses per level needs
some 300 bytes a level and fails there at this depth (it passes with 1 MiB). Under wine
the program has the stack a Windows program gets; there every open of a path costs time
in the square of the path's depth (2 000 levels took 17 minutes), and the Unix path that
wine makes of the bottom folder would be longer than the system's limit of 4096 bytes. So
the tree is 500 levels deep there unless DRAVO_DEEP_LEVELS asks for another depth.
"""
import os
import resource
import subprocess
import zipfile

import pytest

from conftest import DRAVO_CMD, WINDOWS, WINE, clean_env
from zipcheck import read_zip

DEPTH = int(os.environ.get("DRAVO_DEEP_LEVELS") or (500 if WINE else 2000))


# Levels with a file beside their folder: the walk comes back up to them after the
# bottom, through levels it no longer holds open.
BESIDE = sorted({1, DEPTH // 2, DEPTH - 1})


def make_chain(root, depth):
    """root/src/d/d/.../d/leaf.txt, `depth` folders below src, and a file z.txt at the
    levels BESIDE, made through folder handles so that no call's path is long."""
    (root / "src").mkdir()
    fd = os.open(root / "src", os.O_RDONLY)
    try:
        for level in range(depth):
            if level in BESIDE:
                side = os.open("z.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.write(side, b"level %d\n" % level)
                os.close(side)
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        leaf = os.open("leaf.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(leaf, b"bottom\n")
        os.close(leaf)
    finally:
        os.close(fd)


def remove_chain(top):
    """Removes a chain of single folders with short paths only, from the top down: the
    test's folder is removed by a walk that recurses once per level."""
    spare = [top.with_name(".up0"), top.with_name(".up1")]
    current, turn = top, 0
    while True:
        inner = [current / n for n in os.listdir(current)]
        folders = [p for p in inner if p.is_dir() and not p.is_symlink()]
        for p in inner:
            if p not in folders:
                p.unlink()
        if folders:
            os.rename(folders[0], spare[turn])
        current.rmdir()
        if not folders:
            return
        current, turn = spare[turn], 1 - turn


def small_stack():
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    resource.setrlimit(resource.RLIMIT_STACK, (256 << 10, hard))


@pytest.fixture
def chain(tmp_path):
    make_chain(tmp_path, DEPTH)
    yield tmp_path / "src"
    remove_chain(tmp_path / "src")


def test_tree_thousands_of_levels_deep(tmp_path, chain):
    proc = subprocess.run(DRAVO_CMD + ["zip", "-p", "src", "-o", "deep.zip"], cwd=tmp_path, env=clean_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=1800,
                          preexec_fn=None if WINDOWS else small_stack)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "已创建压缩文件, deep.zip\n".encode(), b"")
    beside = ["d/" * level + "z.txt" for level in reversed(BESIDE)]  # each after all below it
    want = ["d/" * level for level in range(1, DEPTH + 1)] + ["d/" * DEPTH + "leaf.txt"] + beside
    assert read_zip(tmp_path / "deep.zip").names() == want
    with zipfile.ZipFile(tmp_path / "deep.zip") as z:
        assert z.testzip() is None
        assert z.read("d/" * DEPTH + "leaf.txt") == b"bottom\n"
        for level in BESIDE:
            assert z.read("d/" * level + "z.txt") == b"level %d\n" % level


def few_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))


@pytest.mark.skipif(WINDOWS, reason="a limit on open descriptors")
def test_deep_and_wide_trees_under_a_limit_of_16_open_files(tmp_path):
    # 300 folders deep, and 3 000 folders of one file each: the walk
    # shares out what the limit leaves, at every thread count.
    make_chain(tmp_path, 300)
    deep = tmp_path / "src"
    wide = tmp_path / "wide"
    for i in range(3000):
        (wide / f"d{i:04d}").mkdir(parents=True)
        (wide / f"d{i:04d}" / "f.txt").write_bytes(b"%d\n" % i)
    try:
        for tree in (deep, wide):
            archives = set()
            for threads in (1, 3, 4, 8, 15):
                out = tmp_path / f"{tree.name}{threads}.zip"
                proc = subprocess.run(DRAVO_CMD + ["zip", "-p", tree.name, "-o", out.name], cwd=tmp_path,
                                      env=clean_env({"DRAVO_ZIP_THREADS": str(threads)}), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=300, preexec_fn=few_descriptors)
                assert proc.returncode == 0, (tree.name, threads, proc.stdout.decode(), proc.stderr.decode())
                archives.add(out.read_bytes())
            assert len(archives) == 1, tree.name  # the same bytes at every thread count
            with zipfile.ZipFile(out) as z:
                assert z.testzip() is None
                assert len(z.namelist()) == (301 + sum(level < 300 for level in BESIDE) if tree is deep else 6000)
    finally:
        remove_chain(deep)
