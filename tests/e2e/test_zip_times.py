"""`dravo zip`: the modification times that other readers show. One archive with entries
dated 1960, 2020 and 2040, read by python's zipfile, unzip, bsdtar, 7-Zip, Java's
java.util.zip and Go's archive/zip: each shows every time exactly or, where it reads only
the MS-DOS fields (which hold 1980 to 2107), the clamped time, never another century."""
import calendar
import os
import subprocess
import zipfile

import pytest

from conftest import ROOT, run_dravo
from zipcheck import read_zip

READERS = ROOT / "tests" / "readers"
UTC = {**os.environ, "TZ": "UTC"}

TIMES = {
    "1960.txt": -315619200,   # 1960-01-01 00:00:00 UTC
    "2020.txt": 1591014896,   # 2020-06-01 12:34:56
    "2040.txt": 2208988800,   # 2040-01-01 00:00:00
}
DOS_FIRST = 315532800  # 1980-01-01 00:00:00, the MS-DOS fields' first second

# What each reader shows for the times it cannot take exactly: those that know no field
# for a time before 1970 fall back on the MS-DOS fields.
DOS_ONLY_BEFORE_1970 = {"zipfile", "unzip", "bsdtar"}


@pytest.fixture(scope="module")
def dated_archive(tmp_path_factory):
    root = tmp_path_factory.mktemp("times")
    (root / "src").mkdir()
    for name, t in TIMES.items():
        (root / "src" / name).write_text(name)
        os.utime(root / "src" / name, (t, t))
    r = run_dravo("zip", "-p", "src", "-o", "t.zip", cwd=root)
    assert r.code == 0, r
    return root / "t.zip"


def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=UTC, timeout=240, **kw)
    assert p.returncode == 0, f"{cmd}: {p.stderr.decode(errors='replace')[-2000:]}"
    return p.stdout.decode()


def listed(text):
    """name<TAB>seconds lines as {name: seconds}."""
    return {name: int(t) for name, t in (line.split("\t") for line in text.splitlines())}


def extracted(cmd, dest):
    dest.mkdir()
    run(cmd)
    return {name: int(os.stat(dest / name).st_mtime) for name in TIMES}


def shown_by(reader, archive, tmp_path):
    if reader == "zipfile":
        with zipfile.ZipFile(archive) as z:
            return {i.filename: calendar.timegm(i.date_time) for i in z.infolist()}
    if reader == "unzip":
        return extracted(["unzip", "-q", str(archive), "-d", str(tmp_path / "u")], tmp_path / "u")
    if reader == "bsdtar":
        return extracted(["bsdtar", "-xf", str(archive), "-C", str(tmp_path / "b")], tmp_path / "b")
    if reader == "7zz":
        return extracted(["7zz", "x", "-y", f"-o{tmp_path / 's'}", str(archive)], tmp_path / "s")
    if reader == "java":
        return listed(run(["java", str(READERS / "ZipTimes.java"), str(archive)]))
    if reader == "java-stream":
        with open(archive, "rb") as f:
            return listed(run(["java", str(READERS / "ZipTimes.java"), "-"], stdin=f))
    if reader == "go":
        return listed(run(["go", "run", str(READERS / "ziptimes.go"), str(archive)]))
    raise ValueError(reader)


@pytest.mark.parametrize("reader", ["zipfile", "unzip", "bsdtar", "7zz", "java", "java-stream", "go"])
def test_every_reader_shows_each_time_exactly_or_clamped(dated_archive, tmp_path, reader):
    shown = shown_by(reader, dated_archive, tmp_path)
    expected = dict(TIMES)
    if reader in DOS_ONLY_BEFORE_1970:
        expected["1960.txt"] = DOS_FIRST
    assert shown == expected


# ---- SOURCE_DATE_EPOCH ----

EPOCH = 1700000000  # 2023-11-14 22:13:20 UTC


def test_source_date_epoch_makes_rebuilds_byte_identical(tmp_path):
    # The same bytes rebuilt later (newer times everywhere, the tree's directories too)
    # give the same archive; a time before the epoch stays as it was.
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "a.txt").write_text("a" * 1000)
    (src / "old.txt").write_text("old")
    archives = []
    for build, t in enumerate((EPOCH + 5, EPOCH + 86400)):
        for path in (src / "sub" / "a.txt", src / "sub", src):
            os.utime(path, (t, t))
        os.utime(src / "old.txt", (EPOCH - 1000, EPOCH - 1000))
        out = f"build{build}.zip"
        r = run_dravo("zip", "-p", "src", "-o", out, cwd=tmp_path, env={"SOURCE_DATE_EPOCH": str(EPOCH)})
        assert (r.code, r.err) == (0, b""), r
        archives.append((tmp_path / out).read_bytes())
    assert archives[0] == archives[1]
    times = {e.text: e.mtime for e in read_zip(tmp_path / "build0.zip").entries}
    assert times == {"old.txt": EPOCH - 1000, "sub/": EPOCH, "sub/a.txt": EPOCH}
    # Unset or empty, the times are the files' own.
    for env in ({"SOURCE_DATE_EPOCH": None}, {"SOURCE_DATE_EPOCH": ""}):
        r = run_dravo("zip", "-p", "src", "-o", "own.zip", cwd=tmp_path, env=env)
        assert r.code == 0, r
        assert read_zip(tmp_path / "own.zip").by_name("sub/a.txt").mtime == EPOCH + 86400


@pytest.mark.parametrize("value", ["yesterday", "-5", "1.5", "+5", " 5", "5 ", "1e9", "0x10",
                                   "99999999999999999999"])
def test_malformed_source_date_epoch_fails_before_anything_is_created(tmp_path, value):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("f")
    r = run_dravo("zip", "-p", "src", "-o", "out.zip", cwd=tmp_path, env={"SOURCE_DATE_EPOCH": value})
    message = (f'SOURCE_DATE_EPOCH "{value}" is not a time: give the seconds since 1970-01-01 UTC in decimal '
               "digits, such as 1700000000")
    if value.isdigit():  # decimal digits, but beyond what the time holds
        message = f'SOURCE_DATE_EPOCH "{value}" is too large: the seconds since 1970-01-01 UTC go up to 9223372036854775807'
    assert (r.code, r.stdout, r.err) == (1, f"压缩文件失败. {message}\n", b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src"]
