#!/usr/bin/env python3
"""Makes a tree of many tiny files, the same every time: FOLDERS folders of FILES files each
(default 1000 x 1000: a million files), each file 1 to 64 bytes of text, one fixed time.

usage: make_tiny_tree.py DIR [FOLDERS [FILES]]
"""
import os
import random
import sys

root = sys.argv[1]
folders = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
files = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
rng = random.Random(40)
stamp = 1700000000
words = [b"alpha", b"beta", b"gamma", b"delta", b"\n", b" ", b"0123"]
for d in range(folders):
    folder = os.path.join(root, f"g{d // 100:02d}", f"d{d:04d}")
    os.makedirs(folder, exist_ok=True)
    for f in range(files):
        path = os.path.join(folder, f"f{f:04d}.txt")
        data = b"".join(rng.choice(words) for _ in range(rng.randint(1, 12)))[:64]
        with open(path, "wb") as out:
            out.write(data)
        os.utime(path, (stamp, stamp))
print(f"{root}: {folders * files} files in {folders} folders")
