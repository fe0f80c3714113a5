#!/usr/bin/env python3
"""Builds the zip benchmark's corpus from files on this machine, the same way every time.

Sources, each walked in sorted order, regular files only (links are not copied, so every
archiver reads the same bytes): /usr/include, /usr/share/doc, /usr/share/man, the Python
standard library, and shared libraries up to a byte budget. Every copy gets one fixed
modification time. Prints the file count, the byte count and a digest of the list of
(path, size) pairs: equal digests mean equal corpora.

usage: make_corpus.py DEST          (DEST is emptied first)
       make_corpus.py --large FILE [MiB]   one large compressible file (default 1024 MiB)
"""
import glob
import hashlib
import os
import shutil
import sys

MTIME = 1704067200  # 2024-01-01 00:00:00 UTC
SOURCES = [
    # (name in the corpus, source directory, file pattern or None, byte budget or None)
    ("include", "/usr/include", None, None),
    ("doc", "/usr/share/doc", None, None),
    ("man", "/usr/share/man", None, None),
    ("python", sorted(glob.glob("/usr/lib/python3.[0-9]*"))[-1:], None, None),
    ("lib", "/usr/lib/x86_64-linux-gnu", ".so", 64 << 20),
]


def regular_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield path


def build(dest):
    if os.path.exists(dest):
        shutil.rmtree(dest)
    os.makedirs(dest)
    digest = hashlib.sha256()
    files = total = 0
    for tag, src, pattern, budget in SOURCES:
        srcs = src if isinstance(src, list) else [src]
        used = 0
        for root in srcs:
            for path in regular_files(root):
                if pattern and pattern not in os.path.basename(path):
                    continue
                size = os.path.getsize(path)
                if budget is not None and used + size > budget:
                    continue
                rel = os.path.join(tag, os.path.relpath(path, root))
                out = os.path.join(dest, rel)
                os.makedirs(os.path.dirname(out), exist_ok=True)
                try:
                    shutil.copyfile(path, out)
                except OSError:
                    continue  # unreadable: not part of the corpus
                os.chmod(out, 0o644)
                os.utime(out, (MTIME, MTIME))
                used += size
                files += 1
                total += size
                digest.update(f"{rel}\0{size}\n".encode("utf-8", "surrogateescape"))
    for dirpath, _, _ in os.walk(dest):
        os.utime(dirpath, (MTIME, MTIME))
    print(f"corpus {dest}: {files} files, {total / 1e6:.1f} MB, list digest {digest.hexdigest()[:16]}")


def build_large(path, mib):
    """Shared libraries, repeated until the size is reached: compressible like real data."""
    libs = [p for p in regular_files("/usr/lib/x86_64-linux-gnu") if ".so" in os.path.basename(p)]
    want = mib << 20
    with open(path, "wb") as out:
        written = 0
        while written < want:
            for lib in libs:
                with open(lib, "rb") as f:
                    data = f.read(want - written)
                out.write(data)
                written += len(data)
                if written >= want:
                    break
    os.utime(path, (MTIME, MTIME))
    print(f"large file {path}: {written / 1e6:.1f} MB")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--large":
        build_large(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1024)
    elif len(sys.argv) == 2:
        build(sys.argv[1])
    else:
        sys.exit(__doc__)
