"""A small, strict reader of the ZIP archives that `dravo zip` writes.

No common archive reader compares a data descriptor with the central directory; this one
does. `read_zip` walks the whole file and checks that it is exactly: local header, data,
data descriptor (file entries) for every entry in order from offset 0, then the central
directory, then (when needed) the Zip64 end record and locator, then the end record,
with nothing between or after; and that every local header, data descriptor and central
header agree. It returns the entries as the central directory gives them.
"""
import struct
import zlib
from dataclasses import dataclass, field

LOCAL_SIG = 0x04034B50
CENTRAL_SIG = 0x02014B50
DESCRIPTOR_SIG = 0x08074B50
END_SIG = 0x06054B50
ZIP64_END_SIG = 0x06064B50
ZIP64_LOCATOR_SIG = 0x07064B50
MAX32 = 0xFFFFFFFF
MAX16 = 0xFFFF


class ZipCheckError(AssertionError):
    pass


def need(cond, what):
    if not cond:
        raise ZipCheckError(what)


@dataclass
class Entry:
    name: bytes
    version_made_by: int
    version_needed: int
    flags: int
    method: int
    dos_time: int
    dos_date: int
    crc: int
    compressed_size: int
    uncompressed_size: int
    internal_attr: int
    external_attr: int
    offset: int
    extra: bytes            # central extra field
    local_extra: bytes
    descriptor_len: int     # 0 (none), 16 or 24
    data_offset: int = 0
    mtime: int = 0          # the extended timestamp's 32 bits, unsigned; None when it is left out
    ntfs_mtime: int = None  # the NTFS field's modification time in whole seconds since 1970; None without one
    zip64: bool = False     # a Zip64 field in the central header
    local_zip64: bool = False  # version 45 and a Zip64 field in the local header
    time_extra: bytes = b""    # the central extra's time fields (all but the Zip64 field)

    @property
    def text(self):
        return self.name.decode("utf-8", "surrogateescape")

    @property
    def is_dir(self):
        return self.name.endswith(b"/")

    @property
    def is_device(self):
        """A character or block device, a named pipe or a socket (stored without data), by
        the Unix type in the external attributes."""
        return (self.external_attr >> 16) & 0o170000 in (0o020000, 0o060000, 0o010000, 0o140000)


@dataclass
class Archive:
    entries: list
    cd_offset: int
    cd_size: int
    zip64_end: bool
    size: int
    extra: dict = field(default_factory=dict)

    def names(self):
        return [e.text for e in self.entries]

    def by_name(self, name):
        for e in self.entries:
            if e.text == name:
                return e
        raise KeyError(name)


def parse_extra(extra):
    """The fields of an extra block as a list of (id, data)."""
    out = []
    i = 0
    while i < len(extra):
        need(i + 4 <= len(extra), "truncated extra field")
        fid, size = struct.unpack_from("<HH", extra, i)
        need(i + 4 + size <= len(extra), "extra field longer than its block")
        out.append((fid, extra[i + 4:i + 4 + size]))
        i += 4 + size
    return out


def read_zip(path, verify_data=True):
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()

        def at(offset, n):
            f.seek(offset)
            b = f.read(n)
            need(len(b) == n, f"archive ends inside a record at {offset}")
            return b

        need(size >= 22, "shorter than an end record")
        end = at(size - 22, 22)
        sig, disk, cd_disk, n_disk, n_total, cd_size, cd_offset, comment_len = struct.unpack("<IHHHHIIH", end)
        need(sig == END_SIG, "no end record in the last 22 bytes (or a comment)")
        need(disk == 0 and cd_disk == 0 and comment_len == 0, "end record: disks or comment")
        need(n_disk == n_total, "end record: entry counts differ")
        zip64_end = n_total == MAX16 or cd_size == MAX32 or cd_offset == MAX32
        tail_start = size - 22
        if zip64_end:
            need(n_total == MAX16 and cd_size == MAX32 and cd_offset == MAX32,
                 "end record: Zip64 markers must all be set together")
            loc = at(size - 22 - 20, 20)
            lsig, ldisk, rec_offset, total_disks = struct.unpack("<IIQI", loc)
            need(lsig == ZIP64_LOCATOR_SIG and ldisk == 0 and total_disks == 1, "Zip64 locator")
            need(rec_offset == size - 22 - 20 - 56, "Zip64 end record not right before its locator")
            rec = at(rec_offset, 56)
            (rsig, rest, made, needed, d1, d2, n_disk, n_total, cd_size, cd_offset) = struct.unpack("<IQHHIIQQQQ", rec)
            need(rsig == ZIP64_END_SIG and rest == 44 and made == 45 and needed == 45 and d1 == 0 and d2 == 0,
                 "Zip64 end record fields")
            need(n_disk == n_total, "Zip64 end record: entry counts differ")
            need(n_total >= MAX16 or cd_size >= MAX32 or cd_offset >= MAX32, "Zip64 end record without need")
            tail_start = rec_offset
        need(cd_offset + cd_size == tail_start, "central directory does not end where the end records start")

        # Central directory.
        cd = at(cd_offset, cd_size)
        entries = []
        i = 0
        for _ in range(n_total):
            need(i + 46 <= len(cd), "central directory shorter than its count")
            (csig, made, needed, flags, method, t, d, crc, csize, usize, nlen, xlen, clen, dstart, iattr,
             eattr, off) = struct.unpack_from("<IHHHHHHIIIHHHHHII", cd, i)
            need(csig == CENTRAL_SIG, f"central header signature at {cd_offset + i}")
            name = cd[i + 46:i + 46 + nlen]
            extra = cd[i + 46 + nlen:i + 46 + nlen + xlen]
            need(clen == 0 and dstart == 0, "central header: comment or disk start")
            i += 46 + nlen + xlen + clen
            e = Entry(name, made, needed, flags, method, t, d, crc, csize, usize, iattr, eattr, off, extra, b"", 0)
            fields = parse_extra(extra)
            e.time_extra = b"".join(struct.pack("<HH", fid, len(data)) + data for fid, data in fields if fid != 1)
            # The time fields: the extended timestamp and an NTFS field after it, either
            # one left out where the time calls for it (checked by the tests of times).
            if fields and fields[0][0] == 0x5455:
                need(len(fields[0][1]) == 5 and fields[0][1][0] == 1, f"{name!r}: extended timestamp")
                e.mtime = struct.unpack("<I", fields[0][1][1:])[0]
                fields = fields[1:]
            else:
                e.mtime = None
            if fields and fields[0][0] == 0x000A:
                data = fields[0][1]
                need(len(data) == 32 and data[:8] == b"\0\0\0\0\x01\x00\x18\x00", f"{name!r}: NTFS field")
                mtime, atime, ctime = struct.unpack("<QQQ", data[8:])
                need(mtime == atime == ctime and mtime % 10_000_000 == 0, f"{name!r}: NTFS field's times")
                e.ntfs_mtime = mtime // 10_000_000 - 11644473600
                fields = fields[1:]
            if fields:
                need(fields[0][0] == 0x0001 and len(fields[0][1]) == 24, f"{name!r}: Zip64 field")
                # Every header field that the Zip64 field carries stands at 0xFFFFFFFF.
                need((csize, usize, off) == (MAX32, MAX32, MAX32), f"{name!r}: Zip64 field but header fields "
                     f"{(csize, usize, off)}")
                e.uncompressed_size, e.compressed_size, off64 = struct.unpack("<QQQ", fields[0][1])
                e.offset = off64
                e.zip64 = True
                need(e.compressed_size >= MAX32 or e.uncompressed_size >= MAX32 or off64 >= MAX32,
                     f"{name!r}: Zip64 field without need")
                fields = fields[1:]
            need(not fields, f"{name!r}: unexpected extra fields")
            entries.append(e)
        need(i == len(cd), "central directory longer than its entries")

        # Entries, in order, back to back from offset 0.
        pos = 0
        for e in entries:
            need(e.offset == pos, f"{e.name!r}: local header at {e.offset}, expected {pos}")
            (lsig, lneed, lflags, lmethod, lt, ld, lcrc, lcsize, lusize, lnlen, lxlen) = struct.unpack(
                "<IHHHHHIIIHH", at(pos, 30))
            need(lsig == LOCAL_SIG, f"{e.name!r}: local header signature")
            need(at(pos + 30, lnlen) == e.name, f"{e.name!r}: local name differs")
            e.local_extra = at(pos + 30 + lnlen, lxlen)
            # A file examined at 4 GiB or more announces the Zip64 forms: version 45, both
            # sizes 0xFFFFFFFF, and after the time fields a Zip64 field whose sizes are 0.
            need(lneed in (20, 45), f"{e.name!r}: local version needed {lneed}")
            e.local_zip64 = lneed == 45
            need((lflags, lmethod, lt, ld) == (e.flags, e.method, e.dos_time, e.dos_date),
                 f"{e.name!r}: local and central headers disagree")
            lsizes = (MAX32, MAX32) if e.local_zip64 else (0, 0)
            need((lcrc, (lcsize, lusize)) == (0, lsizes), f"{e.name!r}: local CRC/sizes must be 0 {lsizes}")
            local_zip64_field = struct.pack("<HHQQ", 1, 16, 0, 0) if e.local_zip64 else b""
            need(e.local_extra == e.time_extra + local_zip64_field,
                 f"{e.name!r}: local extra must be the central one's time fields (and the Zip64 field)")
            pos += 30 + lnlen + lxlen
            e.data_offset = pos
            if e.is_dir or e.is_device:
                need(not e.local_zip64, f"{e.name!r}: Zip64 in the header of an entry without data")
                need(e.method == 0 and not e.flags & 0x0008, f"{e.name!r}: directory or device must be stored, "
                     "no descriptor")
                need(e.compressed_size == 0 and e.uncompressed_size == 0 and e.crc == 0, f"{e.name!r}: data")
                continue
            need(e.method == 8 and e.flags & 0x0008, f"{e.name!r}: file must be DEFLATE with a descriptor")
            pos += e.compressed_size
            big = e.compressed_size >= MAX32 or e.uncompressed_size >= MAX32 or e.local_zip64
            need(e.version_needed == (45 if big else 20), f"{e.name!r}: version needed {e.version_needed}")
            if big:
                dsig, dcrc, dcsize, dusize = struct.unpack("<IIQQ", at(pos, 24))
                e.descriptor_len = 24
            else:
                dsig, dcrc, dcsize, dusize = struct.unpack("<IIII", at(pos, 16))
                e.descriptor_len = 16
            need(dsig == DESCRIPTOR_SIG, f"{e.name!r}: data descriptor signature")
            need((dcrc, dcsize, dusize) == (e.crc, e.compressed_size, e.uncompressed_size),
                 f"{e.name!r}: data descriptor {(dcrc, dcsize, dusize)} vs central "
                 f"{(e.crc, e.compressed_size, e.uncompressed_size)}")
            pos += e.descriptor_len
            if verify_data:
                data = inflate(f, e)
                need(len(data) == e.uncompressed_size, f"{e.name!r}: inflated size")
                need(zlib.crc32(data) == e.crc, f"{e.name!r}: CRC-32")
        need(pos == cd_offset, f"central directory at {cd_offset}, entries end at {pos}")
        for e in entries:
            need(e.version_made_by == 0x0314, f"{e.name!r}: version made by")
            need(e.internal_attr == 0, f"{e.name!r}: internal attributes")
        return Archive(entries, cd_offset, cd_size, zip64_end, size)


def inflate(f, e):
    """The entry's data, checking that the raw DEFLATE stream ends exactly at its size."""
    f.seek(e.data_offset)
    raw = f.read(e.compressed_size)
    d = zlib.decompressobj(-15)
    data = d.decompress(raw) + d.flush()
    need(d.eof and not d.unused_data, f"{e.name!r}: DEFLATE stream does not end at the compressed size")
    return data


def read_data(path, entry):
    with open(path, "rb") as f:
        return inflate(f, entry)


def dos_date_time(unix_seconds):
    """MS-DOS (time, date) of an instant, in UTC, held to the field's 1980-01-01 00:00:00
    to 2107-12-31 23:59:58."""
    import datetime
    unix_seconds = min(max(unix_seconds, 315532800), 4354819198)
    t = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=unix_seconds)
    time = (t.second // 2 + t.minute * 32 + t.hour * 2048) & 0xFFFF
    date = (t.day + t.month * 32 + (t.year - 1980) * 512) & 0xFFFF
    return time, date
