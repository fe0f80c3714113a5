// The ZIP writer's pure parts, the compressor, the writer itself, and the directory
// walk over a fake file system (faults injected).
#include <zlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include <libdeflate.h>

#include "archive/compressor.h"
#include "archive/paths.h"
#include "archive/pipeline.h"
#include "archive/read_ahead.h"
#include "archive/sink.h"
#include "archive/source_date.h"
#include "archive/zip_format.h"
#include "archive/zip_writer.h"
#include "archive/walk.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace dravo {
namespace {

using namespace archive;

// Reads two bytes in little-endian order, so the bytes 0x50 0x4B give 0x4B50. The casts to uint8_t
// matter because plain char may be signed: a byte such as 0xFF would otherwise widen to -1 and set
// the whole upper half. The caller must know that at + 1 lies inside the buffer, which is why many
// tests assert the size first.
uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// The upper half is widened to uint32_t before the shift; shifted as a promoted int, a value of
// 0x8000 or more would overflow.
uint32_t get32(const std::string& b, size_t at) { return get16(b, at) | uint32_t{get16(b, at + 2)} << 16; }
// Built from two get32 reads, with the upper one widened to 64 bits first, since shifting a 32-bit
// value by 32 is undefined.
uint64_t get64(const std::string& b, size_t at) { return get32(b, at) | uint64_t{get32(b, at + 4)} << 32; }

// ---- MS-DOS time, UTF-8 flag, external attributes ----

TEST(ZipFormat, DosDateTimeIsUtc) {
  // The expected fields are written as sums of their parts: time is seconds / 2 + minutes * 32 +
  // hours * 2048, date is day + month * 32 + (year - 1980) * 512. For 2024-02-29 13:45:59 that is
  // 29 + 1440 + 26624 = 28093 and 29 + 64 + 22528 = 22621. Odd seconds round down, so the last
  // second of 2107 gives the same field as the one before it.
  const struct {
    int64_t unix;
    uint16_t time, date;
  } cases[] = {
      {315532800, 0, 1 + 1 * 32},                                      // 1980-01-01 00:00:00
      {315532801, 0, 1 + 1 * 32},                                      // seconds are halved
      {315532802, 1, 1 + 1 * 32},
      {1709214359, 59 / 2 + 45 * 32 + 13 * 2048, 29 + 2 * 32 + 44 * 512},  // 2024-02-29 13:45:59
      {951868800, 0, 1 + 3 * 32 + 20 * 512},                           // 2000-03-01
      {4354819198, 58 / 2 + 59 * 32 + 23 * 2048, 31 + 12 * 32 + 127 * 512},  // 2107-12-31 23:59:58
      // 10:00:01 at UTC+8 is 02:00:01 UTC: 2021-06-01T02:00:01Z
      {1622512801, 0 + 0 * 32 + 2 * 2048, 1 + 6 * 32 + 41 * 512},
      // Outside the field's 1980..2107 the first or the last time it holds, never a
      // wrapped year: 1975, 1970, 1969-12-31 23:59:59, 1901, 2108-01-01, 2200.
      {157766400, 0, 1 + 1 * 32},
      {0, 0, 1 + 1 * 32},
      {-1, 0, 1 + 1 * 32},
      {-2147483648 - 1LL, 0, 1 + 1 * 32},
      {4354819199, 58 / 2 + 59 * 32 + 23 * 2048, 31 + 12 * 32 + 127 * 512},
      {4354819200, 58 / 2 + 59 * 32 + 23 * 2048, 31 + 12 * 32 + 127 * 512},
      {7258118400, 58 / 2 + 59 * 32 + 23 * 2048, 31 + 12 * 32 + 127 * 512},
  };
  for (const auto& c : cases) {
    const DosDateTime dt = dosDateTime(c.unix);
    EXPECT_EQ(dt.time, c.time) << c.unix;
    EXPECT_EQ(dt.date, c.date) << c.unix;
  }
}

// The table pins two conditions that must both hold for the flag: the name is valid UTF-8, and it
// has a byte outside 0x20 to 0x7D or a backslash. The surrogate case starts with "~", which alone
// would ask for the flag, to show that invalid bytes later in the name still withhold it.
TEST(ZipFormat, Utf8FlagRule) {
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"index.html", false},
      {"css/main.css", false},
      {"A/", false},
      {"a}b", false},              // 0x7D is the last plain character
      {"x~y.txt", true},           // 0x7E
      {"a\\b", true},              // backslash
      {"tab\there", true},         // below 0x20
      {"\x7f", true},              // DEL
      {"中文.txt", true},
      {"caf\xc3\xa9", true},
      {"\xff.txt", false},         // not valid UTF-8: never the flag
      {"\xe4\xb8.txt", false},     // truncated sequence
      {"~\xed\xa0\x80", false},    // an encoded surrogate is not valid UTF-8
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nameNeedsUtf8(c.name), c.want) << c.name;
}

// The upper 16 bits hold the Unix file type and the nine permission bits, the low byte the MS-DOS
// attributes: 0x10 for a directory, 0x01 for read-only. For instance 040555 is 0x416D, and as a
// read-only directory it adds 0x11. 0104755 is 0x89ED as a mode; dropping the set-user-ID bit
// 0x0800 leaves 0x81ED.
TEST(ZipFormat, ExternalAttributes) {
  const struct {
    uint32_t mode, want;
  } cases[] = {
      {040777, 0x41FF0010},   // ordinary directory (Windows)
      {0100666, 0x81B60000},  // ordinary file (Windows)
      {0100444, 0x81240001},  // read-only file
      {040755, 0x41ED0010},
      {040555, 0x416D0011},   // read-only directory
      {0100644, 0x81A40000},
      {0120777, 0xA1FF0000},  // symbolic link
      {0140755, 0xC1ED0000},  // socket
      {0010644, 0x11A40000},  // named pipe
      {0020666, 0x21B60000},  // character device
      {0060660, 0x61B00000},  // block device
      {0000644, 0x81A40000},  // no type: a regular file
      {0104755, 0x81ED0000},  // set-user-ID is not a permission bit
  };
  for (const auto& c : cases) EXPECT_EQ(externalAttributes(c.mode), c.want) << std::oct << c.mode;
}

// ---- serialised records ----

TEST(ZipFormat, LocalHeaderOfAFile) {
  EntryRecord e = fileRecord("中.txt", 1622512801, 0x81A40000);
  const std::string h = localHeader(e);
  // 30 fixed bytes, 7 for the name (three for the Chinese character, four for ".txt") and 9 for
  // the timestamp field.
  ASSERT_EQ(h.size(), 30u + 7 + 9);
  EXPECT_EQ(get32(h, 0), 0x04034b50u);
  EXPECT_EQ(get16(h, 4), 20);
  // 0x0800 marks the name as UTF-8 and 0x0008 says that a data descriptor follows the data.
  EXPECT_EQ(get16(h, 6), 0x0808);
  EXPECT_EQ(get16(h, 8), 8);
  EXPECT_EQ(get16(h, 10), 2 * 2048);
  EXPECT_EQ(get16(h, 12), 1 + 6 * 32 + 41 * 512);
  // The CRC and both sizes are zero because the header goes out before the data is compressed; the
  // descriptor after the data supplies them.
  EXPECT_EQ(get32(h, 14), 0u);
  EXPECT_EQ(get32(h, 18), 0u);
  EXPECT_EQ(get32(h, 22), 0u);
  EXPECT_EQ(get16(h, 26), 7);
  EXPECT_EQ(get16(h, 28), 9);
  EXPECT_EQ(h.substr(30, 7), "中.txt");
  // The extended timestamp field: id 0x5455, length 5, flag byte 1 for a modification time, then
  // 0x60B594A1, which is 1622512801, all little-endian. The explicit length 9 is needed because
  // the field contains a zero byte, where a plain C string would end.
  EXPECT_EQ(h.substr(37), std::string("\x55\x54\x05\x00\x01\xa1\x94\xb5\x60", 9));
}

TEST(ZipFormat, DirectoryRecordIsStoredWithoutDescriptor) {
  // The "~" in the name calls for the UTF-8 flag, and comparing the whole flags value shows that
  // the descriptor bit is absent: a directory has no data whose size would become known later. The
  // file below has a plain name and gets the descriptor bit alone.
  EntryRecord e = directoryRecord("a~/", 0, 0x41ED0010);
  EXPECT_EQ(e.method, kMethodStore);
  EXPECT_EQ(e.flags, kFlagUtf8);
  EntryRecord f = fileRecord("a.txt", 0, 0x81A40000);
  EXPECT_EQ(f.method, kMethodDeflate);
  EXPECT_EQ(f.flags, kFlagDataDescriptor);
}

TEST(ZipFormat, TimeFieldsByRange) {
  // The extended timestamp where every reader takes its 32 bits alike (1970 to 2038), with
  // an NTFS field after it where some would take them as signed (2038 to 2106), and the
  // NTFS field alone elsewhere, where the 32 bits would be read as another century.
  constexpr int64_t kLast32 = int64_t{UINT32_MAX};  // 2106-02-07 06:28:15
  constexpr int64_t k1601 = -11644473600;
  const struct {
    int64_t unix;
    bool extended, ntfs;
  } cases[] = {
      {0, true, false}, {1622512801, true, false}, {INT32_MAX, true, false},   // 1970, 2021, 2038
      {int64_t{INT32_MAX} + 1, true, true}, {2208988800, true, true}, {kLast32, true, true},  // 2038, 2040, 2106
      {-1, false, true}, {-315619200, false, true}, {INT32_MIN, false, true},   // 1969, 1960, 1901
      {kLast32 + 1, false, true}, {int64_t{1} << 33 | 5, false, true},         // 2106, 2242
      {k1601, false, true}, {k1601 - 1, false, false},                         // the NTFS field's first second
      {INT64_MAX / 10000000 + k1601, false, true}, {INT64_MAX / 10000000 + k1601 + 1, false, false},
      {INT64_MIN, false, false}, {INT64_MAX, false, false},
  };
  for (const auto& c : cases) {
    const std::string f = timeFields(c.unix);
    ASSERT_EQ(f.size(), (c.extended ? 9u : 0u) + (c.ntfs ? 36u : 0u)) << c.unix;
    size_t at = 0;
    if (c.extended) {
      EXPECT_EQ(f.substr(0, 5), std::string("\x55\x54\x05\x00\x01", 5));
      EXPECT_EQ(get32(f, 5), static_cast<uint32_t>(c.unix)) << c.unix;
      at = 9;
    }
    if (c.ntfs) {
      EXPECT_EQ(f.substr(at, 12), std::string("\x0a\x00\x20\x00\x00\x00\x00\x00\x01\x00\x18\x00", 12));
      const uint64_t ticks = static_cast<uint64_t>(c.unix - k1601) * 10000000;
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(get64(f, at + 12 + 8 * i), ticks) << c.unix;
    }
    // Both headers carry them; the central one's Zip64 field comes after them.
    EntryRecord e = fileRecord("a", c.unix, 0);
    e.localHeaderOffset = 0x100000000;
    const std::string local = localHeader(e), central = centralHeader(e);
    EXPECT_EQ(local.substr(30 + 1), f) << c.unix;
    EXPECT_EQ(central.substr(46 + 1, f.size()), f) << c.unix;
    EXPECT_EQ(get16(central, 46 + 1 + f.size()), 0x0001) << c.unix;
    EXPECT_EQ(get16(central, 30), f.size() + 28) << c.unix;
  }
  // A known instant: 2040-01-01 00:00:00 UTC is 138 534 624 000 000 000 ticks since 1601.
  EXPECT_EQ(get64(timeFields(2208988800), 9 + 12), uint64_t{138534624000000000});
}

TEST(ZipFormat, LocalHeaderAnnouncesZip64ForAFileExaminedAt4GiB) {
  // A reader of the stream learns from the local header alone how long the data
  // descriptor's sizes are; the central header keeps its Zip64 field for sizes that need it.
  for (const uint64_t examined : {uint64_t{0xFFFFFFFE}, uint64_t{0xFFFFFFFF}, uint64_t{5} << 32}) {
    const bool zip64 = examined >= 0xFFFFFFFF;
    EntryRecord e = fileRecord("big", 1622512801, 0x81A40000, examined);
    const std::string local = localHeader(e);
    EXPECT_EQ(get16(local, 4), zip64 ? 45 : 20) << examined;
    EXPECT_EQ(get32(local, 14), 0u) << examined;  // CRC-32
    EXPECT_EQ(get32(local, 18), zip64 ? 0xFFFFFFFFu : 0u) << examined;
    EXPECT_EQ(get32(local, 22), zip64 ? 0xFFFFFFFFu : 0u) << examined;
    ASSERT_EQ(get16(local, 28), zip64 ? 9 + 20 : 9) << examined;
    ASSERT_EQ(local.size(), 30u + 3 + get16(local, 28));
    if (zip64) {
      EXPECT_EQ(local.substr(30 + 3 + 9), std::string("\x01\x00\x10\x00", 4) + std::string(16, '\0'));
    }
    // The file was smaller when read: the descriptor keeps the form the header announced.
    e.crc32 = 7;
    e.compressedSize = 10;
    e.uncompressedSize = 20;
    EXPECT_EQ(dataDescriptor(e).size(), zip64 ? 24u : 16u) << examined;
    const std::string central = centralHeader(e);
    EXPECT_EQ(get16(central, 6), zip64 ? 45 : 20) << examined;
    EXPECT_EQ(get16(central, 30), 9) << examined;  // no Zip64 field: the sizes fit
    EXPECT_EQ(get32(central, 20), 10u);
  }
  EXPECT_FALSE(directoryRecord("d/", 0, 0x41ED0010).zip64Local);
}

TEST(ZipFormat, DataDescriptorSizes) {
  EntryRecord e = fileRecord("a", 0, 0);
  e.crc32 = 0x12345678;
  e.compressedSize = 2;
  e.uncompressedSize = 0;
  std::string d = dataDescriptor(e);
  // Signature, CRC and two 4-byte sizes make 16 bytes. In the long form below the sizes take 8
  // bytes each, which gives 24.
  ASSERT_EQ(d.size(), 16u);
  EXPECT_EQ(get32(d, 0), 0x08074b50u);
  EXPECT_EQ(get32(d, 4), 0x12345678u);
  EXPECT_EQ(get32(d, 8), 2u);
  EXPECT_EQ(get32(d, 12), 0u);
  e.uncompressedSize = 0xFFFFFFFF;  // exactly the limit already takes the 8-byte form
  d = dataDescriptor(e);
  ASSERT_EQ(d.size(), 24u);
  EXPECT_EQ(get64(d, 8), 2u);
  EXPECT_EQ(get64(d, 16), 0xFFFFFFFFu);
  // Either size reaching the limit is enough to widen both; here the uncompressed size is 1 and
  // the compressed one alone is too large.
  e.uncompressedSize = 1;
  e.compressedSize = 0x100000000;
  d = dataDescriptor(e);
  ASSERT_EQ(d.size(), 24u);
  EXPECT_EQ(get64(d, 8), 0x100000000u);
}

TEST(ZipFormat, CentralHeaderPlain) {
  EntryRecord e = fileRecord("a.txt", 1622512801, 0x81240001);
  e.crc32 = 0xCAFEBABE;
  e.compressedSize = 10;
  e.uncompressedSize = 20;
  e.localHeaderOffset = 1234;
  const std::string h = centralHeader(e);
  ASSERT_EQ(h.size(), 46u + 5 + 9);
  EXPECT_EQ(get32(h, 0), 0x02014b50u);
  // The high byte 3 names Unix as the host system, which tells readers to look for a Unix mode in
  // the upper half of the external attributes; the low byte 0x14 is 20, version 2.0 of the format.
  EXPECT_EQ(get16(h, 4), 0x0314);
  EXPECT_EQ(get16(h, 6), 20);
  // The name is plain, so the descriptor bit stands alone. Unlike the local header, this one
  // carries the real CRC and sizes, since it is written when they are known.
  EXPECT_EQ(get16(h, 8), 0x0008);
  EXPECT_EQ(get16(h, 10), 8);
  EXPECT_EQ(get16(h, 12), 2 * 2048);
  EXPECT_EQ(get32(h, 16), 0xCAFEBABEu);
  EXPECT_EQ(get32(h, 20), 10u);
  EXPECT_EQ(get32(h, 24), 20u);
  EXPECT_EQ(get16(h, 28), 5);
  EXPECT_EQ(get16(h, 30), 9);
  // The next three fields are the comment length, the disk number and the internal attributes,
  // none of which the writer uses.
  EXPECT_EQ(get16(h, 32), 0);
  EXPECT_EQ(get16(h, 34), 0);
  EXPECT_EQ(get16(h, 36), 0);
  EXPECT_EQ(get32(h, 38), 0x81240001u);
  EXPECT_EQ(get32(h, 42), 1234u);
  EXPECT_EQ(h.substr(46, 5), "a.txt");
  // The extra field starts right after the name: 46 + 5 = 51.
  EXPECT_EQ(get16(h, 51), 0x5455);
}

TEST(ZipFormat, CentralHeaderZip64ForLargeSize) {
  // One value past the 32-bit limit moves both sizes and the offset into the Zip64 field, and the
  // three 32-bit places then hold 0xFFFFFFFF as a pointer to it. The compressed size and the
  // offset would fit, which shows that the fields are not chosen one by one.
  EntryRecord e = fileRecord("big", 0, 0x81A40000);
  e.compressedSize = 5000000;
  e.uncompressedSize = 0x100000000;
  e.localHeaderOffset = 77;
  const std::string h = centralHeader(e);
  ASSERT_EQ(h.size(), 46u + 3 + 9 + 28);
  // A size that needs Zip64 raises the version needed from 20 to 45.
  EXPECT_EQ(get16(h, 6), 45);
  EXPECT_EQ(get32(h, 20), 0xFFFFFFFFu);
  EXPECT_EQ(get32(h, 24), 0xFFFFFFFFu);
  EXPECT_EQ(get16(h, 30), 9 + 28);
  EXPECT_EQ(get32(h, 42), 0xFFFFFFFFu);  // the offset fits, but the Zip64 field carries it
  const size_t z = 46 + 3 + 9;
  EXPECT_EQ(get16(h, z), 0x0001);
  // 24 is the length of the three values without the 4 bytes of id and length. Their order is
  // uncompressed size, compressed size, offset, so the uncompressed size comes first although the
  // fixed part of the header has it second.
  EXPECT_EQ(get16(h, z + 2), 24);
  EXPECT_EQ(get64(h, z + 4), 0x100000000u);
  EXPECT_EQ(get64(h, z + 12), 5000000u);
  EXPECT_EQ(get64(h, z + 20), 77u);
}

TEST(ZipFormat, CentralHeaderZip64ForLargeOffsetOnly) {
  EntryRecord e = fileRecord("late", 0, 0x81A40000);
  e.compressedSize = 2;
  e.uncompressedSize = 0;
  // The offset is past 4 GiB while the sizes are 2 and 0. The sizes still move into the Zip64
  // field with it, as in the test above.
  e.localHeaderOffset = 0x123456789;
  const std::string h = centralHeader(e);
  ASSERT_EQ(h.size(), 46u + 4 + 9 + 28);
  EXPECT_EQ(get16(h, 6), 20);  // the sizes fit: version needed stays 20
  EXPECT_EQ(get32(h, 20), 0xFFFFFFFFu);
  EXPECT_EQ(get32(h, 24), 0xFFFFFFFFu);
  EXPECT_EQ(get32(h, 42), 0xFFFFFFFFu);
  const size_t z = 46 + 4 + 9;
  EXPECT_EQ(get64(h, z + 4), 0u);
  EXPECT_EQ(get64(h, z + 12), 2u);
  EXPECT_EQ(get64(h, z + 20), 0x123456789u);
}

TEST(ZipFormat, EndRecordPlain) {
  const std::string b = endRecords(3, 150, 1000);
  ASSERT_EQ(b.size(), 22u);
  EXPECT_EQ(get32(b, 0), 0x06054b50u);
  EXPECT_EQ(get16(b, 4), 0);
  EXPECT_EQ(get16(b, 6), 0);
  EXPECT_EQ(get16(b, 8), 3);
  EXPECT_EQ(get16(b, 10), 3);
  EXPECT_EQ(get32(b, 12), 150u);
  EXPECT_EQ(get32(b, 16), 1000u);
  EXPECT_EQ(get16(b, 20), 0);
  // 65534 is the largest entry count that stays in the plain form; 0xFFFF itself is the mark for
  // "see the Zip64 record".
  EXPECT_EQ(endRecords(65534, 1, 1).size(), 22u);
}

TEST(ZipFormat, EndRecordsZip64) {
  // Each row brings just one of entry count, directory size and directory offset to its limit, so
  // that each is shown to trigger the Zip64 records without help from the others.
  for (auto [n, size, off] : {std::tuple<uint64_t, uint64_t, uint64_t>{65535, 100, 200},
                              {1, 0xFFFFFFFF, 0}, {1, 46, 0xFFFFFFFF}}) {
    const std::string b = endRecords(n, size, off);
    ASSERT_EQ(b.size(), 56u + 20 + 22);
    EXPECT_EQ(get32(b, 0), 0x06064b50u);
    // The record's length leaves out its own signature and length field: 56 - 12 = 44.
    EXPECT_EQ(get64(b, 4), 44u);
    EXPECT_EQ(get16(b, 12), 45);
    EXPECT_EQ(get16(b, 14), 45);
    EXPECT_EQ(get32(b, 16), 0u);
    EXPECT_EQ(get32(b, 20), 0u);
    EXPECT_EQ(get64(b, 24), n);
    EXPECT_EQ(get64(b, 32), n);
    EXPECT_EQ(get64(b, 40), size);
    EXPECT_EQ(get64(b, 48), off);
    EXPECT_EQ(get32(b, 56), 0x07064b50u);
    EXPECT_EQ(get32(b, 60), 0u);
    // The locator holds the position of the Zip64 end record, which follows the central directory
    // directly. In the first row that is 200 + 100 = 300.
    EXPECT_EQ(get64(b, 64), off + size);
    EXPECT_EQ(get32(b, 72), 1u);
    // The ordinary end record comes last, after 56 bytes of Zip64 record and 20 of locator. Its
    // counts, size and offset hold their maximum even where the true value would fit, like the
    // size 100 in the first row.
    EXPECT_EQ(get32(b, 76), 0x06054b50u);
    EXPECT_EQ(get16(b, 84), 0xFFFF);
    EXPECT_EQ(get16(b, 86), 0xFFFF);
    EXPECT_EQ(get32(b, 88), 0xFFFFFFFFu);
    EXPECT_EQ(get32(b, 92), 0xFFFFFFFFu);
  }
}

// ---- paths ----

TEST(Paths, CleanPosix) {
  // Cleaning works on the text alone. A ".." removes the element before it; with none left it
  // stays at the front of a relative path and vanishes at the root. So "../../a/.." loses "a" and
  // its "..", leaving "../..", while "/../a" becomes "/a". A backslash or a drive name means
  // nothing special in this style.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},          {".", "."},         {"a", "a"},           {"a/", "a"},
      {"./a", "a"},       {"a//b", "a/b"},    {"a/./b/", "a/b"},    {"a/../b", "b"},
      {"a/..", "."},      {"../a", "../a"},   {"../../a/..", "../.."}, {"/", "/"},
      {"/..", "/"},       {"/../a", "/a"},    {"//a//b//", "/a/b"}, {"a\\b", "a\\b"},
      {"C:/x", "C:/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::Posix), c.want) << c.in;
}

TEST(Paths, CleanWindows) {
  // Both slashes separate elements here and come out as backslashes. A volume name is kept apart
  // from the elements after it: "C:a/../.." is the drive "C:" with a relative path, where "a"
  // cancels the first ".." and the second remains, giving "C:..". With a rooted volume the extra
  // ".." is dropped instead.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"a/b", "a\\b"},
      {"a\\.\\b\\", "a\\b"},
      {"C:", "C:."},
      {"C:a/../..", "C:.."},
      {"C:\\", "C:\\"},
      {"C:/x/../y", "C:\\y"},
      {"c:\\..\\a", "c:\\a"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/x/..", "\\\\host\\share\\"},
      {"\\a\\..\\..\\b", "\\b"},
      // The device and verbatim prefixes are volume names: never a rooted path of the
      // current drive, and ".." never climbs above them.
      {"\\\\.\\C:\\src\\..\\x", "\\\\.\\C:\\x"},
      {"//./pipe/x/../..", "\\\\.\\pipe\\"},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
      {"\\\\host\\.share\\x\\..", "\\\\host\\.share\\"},
      {"\\\\host\\", "\\host"},  // no share: not a volume
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::Windows), c.want) << c.in;
}

// A relative path stays relative: when ".." takes away what stood before an element that
// reads as a drive name, a ".\" keeps it from becoming one. Cleaning again changes nothing.
TEST(Paths, CleanWindowsNeverMakesADriveOfARelativePath) {
  // In the first case "a" and ".." cancel and "c:" would be left, a drive instead of a file in the
  // current directory. "..\\c:" needs no guard because it does not begin with the drive name, and
  // neither does "ab:c", since a drive has a single letter.
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\\..\\c:", ".\\c:"},
      {"a/../C:/x", ".\\C:\\x"},
      {"a\\..\\c:x", ".\\c:x"},
      {".\\c:", ".\\c:"},
      {"x\\..\\..\\c:", "..\\c:"},
      {"\\a\\..\\c:", "\\c:"},
      {"a\\..\\ab:c", "ab:c"},
  };
  for (const auto& c : cases) {
    const std::string once = cleanPath(c.in, PathStyle::Windows);
    EXPECT_EQ(once, c.want) << c.in;
    // The guard has to survive a second cleaning, although a leading "." is normally dropped; code
    // that cleans a path already cleaned would otherwise turn it into a drive.
    EXPECT_EQ(cleanPath(once, PathStyle::Windows), once) << c.in;
  }
}

// Joining also cleans the result, which is why "./site/" loses its dot and slash. "C:" with "a"
// gives "C:a" without a separator: that is relative to the drive's current directory, and "C:\\a"
// would be a different place.
TEST(Paths, Join) {
  EXPECT_EQ(joinPath("site", "css", PathStyle::Posix), "site/css");
  EXPECT_EQ(joinPath("./site/", "css", PathStyle::Posix), "site/css");
  EXPECT_EQ(joinPath("/", "etc", PathStyle::Posix), "/etc");
  EXPECT_EQ(joinPath("", "a", PathStyle::Posix), "a");
  EXPECT_EQ(joinPath(".", "a", PathStyle::Posix), "a");
  EXPECT_EQ(joinPath("site", "css", PathStyle::Windows), "site\\css");
  EXPECT_EQ(joinPath("C:/src/", "a", PathStyle::Windows), "C:\\src\\a");
  EXPECT_EQ(joinPath("C:", "a", PathStyle::Windows), "C:a");
  EXPECT_EQ(joinPath("..\\src", "a", PathStyle::Windows), "..\\src\\a");
}

TEST(Paths, EntryNames) {
  const struct {
    PathStyle style;
    std::string base, path;
    std::optional<std::string> want;
  } cases[] = {
      {PathStyle::Posix, "site", "site", "."},
      {PathStyle::Posix, "site/", "site", "."},
      {PathStyle::Posix, "site", "site/css/main.css", "css/main.css"},
      {PathStyle::Posix, "./site/", "site/index.html", "index.html"},
      {PathStyle::Posix, ".", "a/b", "a/b"},
      {PathStyle::Posix, "a/..", "x", "x"},
      {PathStyle::Posix, "/", "/etc/passwd", "etc/passwd"},
      {PathStyle::Posix, "/srv/site", "/srv/site/a", "a"},
      {PathStyle::Posix, "../up", "../up/a", "a"},
      {PathStyle::Posix, "/a", "b", std::nullopt},
      {PathStyle::Posix, "a/b", "a/c", "../c"},
      {PathStyle::Windows, "C:\\Src", "C:\\Src\\css\\main.css", "css/main.css"},
      {PathStyle::Windows, "c:/src", "C:\\SRC\\a", "a"},  // parts compared without case
      {PathStyle::Windows, "C:", "C:a", "a"},
      {PathStyle::Windows, "\\\\host\\share", "\\\\host\\share\\a\\b", "a/b"},
      {PathStyle::Windows, "C:\\x", "D:\\x\\a", std::nullopt},
      {PathStyle::Windows, "\\\\.\\C:\\src", "\\\\.\\c:\\SRC\\a", "a"},
      {PathStyle::Windows, "\\\\.\\C:\\src", "\\\\.\\D:\\src\\a", std::nullopt},
      // A share and its root are one place: the comparison ends (it once went round forever).
      {PathStyle::Windows, "\\\\host\\share", "\\\\host\\share\\", "."},
      {PathStyle::Windows, "\\\\host\\share\\", "\\\\host\\share\\", "."},
      {PathStyle::Windows, "\\\\host\\share", "\\\\HOST\\share\\a", "a"},
      // Forward and mixed slashes in the volume as typed: the volumes are compared cleaned.
      {PathStyle::Windows, "//server/share/site", "\\\\server\\share\\site\\a.txt", "a.txt"},
      {PathStyle::Windows, "\\\\server/share/site", "\\\\server\\share\\site\\a.txt", "a.txt"},
      {PathStyle::Windows, "//?/C:/x/site", "\\\\?\\C:\\x\\site\\a.txt", "a.txt"},
      {PathStyle::Windows, "//./C:/x/site", "\\\\.\\C:\\x\\site\\a.txt", "a.txt"},
      {PathStyle::Windows, "\\\\?/C:/x/site", "\\\\?\\C:\\x\\site\\sub\\b.txt", "sub/b.txt"},
      {PathStyle::Windows, "//server/share/site", "\\\\other\\share\\site\\a.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryName(c.base, c.path, c.style), c.want) << c.base << " " << c.path;
  }
}

// ---- the compressor ----

std::string sampleText(size_t n) {
  // The generator is seeded with a constant and wraps modulo 2^32, so the same length gives the
  // same text on any run, and a shorter text is the beginning of a longer one. Digits mixed in now
  // and then keep the text from being mere repeated words. The last word may overshoot, so the
  // result is cut to n bytes.
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ",
                                  "eta ",   "theta ", "iota ",  "kappa\n", "{ return x; }\n"};
    s += words[(x >> 16) % 11];
    if ((x >> 8) % 7 == 0) s += std::to_string(x % 1000);
  }
  s.resize(n);
  return s;
}

template <class Bytes>
std::string inflateRaw(const Bytes& in, size_t outSize) {
  // Expands a whole raw deflate stream in one call and reports trouble through gtest expectations.
  // A window size of -15 tells zlib to expect neither a zlib header nor a checksum, which is how
  // ZIP stores its data.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  // The one spare byte lets a stream that is longer than expected show up as a different result,
  // and gives zlib some room to write to when the expected size is 0.
  std::string out(outSize + 1, '\0');
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);  // the stream ends exactly at the end of the bytes
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Compresses `text` in pieces of `piece` bytes as the pipeline does, one compressed piece
// each, the last one final; `sums` are the entry's.
std::vector<CompressedBytes> compressInPieces(PieceCompressor& c, const std::string& text, size_t piece,
                                              CrcAndSizes& sums) {
  std::vector<CompressedBytes> pieces;
  sums = CrcAndSizes{};
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t at = 0;
  // The loop runs at least once, so an empty text still yields one piece, and that piece is final.
  // When the size is a multiple of the piece size, the last full piece is the final one and no
  // empty piece follows.
  do {
    const size_t n = std::min(piece, text.size() - at);
    CrcAndSizes one;
    // The reference stays valid until the next emplace_back, so it must not be kept beyond this
    // round of the loop.
    CompressedBytes& out = pieces.emplace_back();
    // A Status holds an error or nothing, so false means success here and in the assertions below.
    EXPECT_FALSE(c.compress(p + at, n, at + n == text.size(), out, one));
    EXPECT_EQ(one.compressedSize, out.size());
    EXPECT_LE(out.size(), c.bound(n));
    // Joins the piece's CRC and sizes to the running ones. The order of the calls matters, because
    // a CRC of joined data depends on which part comes first.
    appendPiece(sums, one);
    at += n;
  } while (at < text.size());
  return pieces;
}

// The final block's flag (BFINAL) of an empty stored block; after a piece that is not the
// last it ends the stream only if that piece ended on a byte boundary with no final block.
const CompressedBytes kFinalEmptyBlock = {0x01, 0x00, 0x00, 0xFF, 0xFF};

TEST(Compressor, PiecesAtEveryBoundaryInflateBackAsOneStream) {
  // The make member is a plain function pointer, which lambdas convert to as long as they capture
  // nothing.
  struct Kind {
    const char* name;
    bool compressible;
    std::string (*make)(size_t n);
  };
  const Kind kinds[] = {
      {"text", true, [](size_t n) { return sampleText(n); }},
      {"incompressible", false, [](size_t n) {
         // The top byte of the generator's state is taken because the low bits of such a generator
         // repeat after short periods and could be compressed.
         std::string s(n, '\0');
         uint32_t x = 7;
         for (char& ch : s) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
         return s;
       }},
      {"zeros", true, [](size_t n) { return std::string(n, '\0'); }},
  };
  PieceCompressor c;
  for (const size_t piece : {size_t{40000}, EntryPipeline::kPieceSize}) {
    for (const size_t size : {size_t{0}, size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 5}) {
      for (const Kind& kind : kinds) {
        SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size) + " bytes in pieces of " +
                     std::to_string(piece));
        const std::string data = kind.make(size);
        CrcAndSizes sums;
        const std::vector<CompressedBytes> pieces = compressInPieces(c, data, piece, sums);
        // The number of pieces is the size divided by the piece size, rounded up, and at least 1.
        // With pieces of 40000 bytes, 40001 bytes give 80000 / 40000 = 2, and 0 bytes give 0,
        // raised to 1.
        ASSERT_EQ(pieces.size(), std::max<size_t>(1, (size + piece - 1) / piece));
        CompressedBytes stream;
        for (size_t i = 0; i < pieces.size(); ++i) {
          if (i + 1 < pieces.size()) {  // on its own, closed by an empty final block
            // A piece that inflates alone cannot refer back to data of an earlier piece. That
            // independence is what allows pieces to be compressed separately, in any order, and
            // then joined.
            CompressedBytes closed = pieces[i];
            closed.insert(closed.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
            EXPECT_EQ(inflateRaw(closed, piece), data.substr(i * piece, piece)) << "piece " << i;
          }
          stream.insert(stream.end(), pieces[i].begin(), pieces[i].end());
        }
        EXPECT_EQ(inflateRaw(stream, size), data);
        EXPECT_EQ(sums.crc32, crcOf(data));
        EXPECT_EQ(sums.uncompressedSize, size);
        EXPECT_EQ(sums.compressedSize, stream.size());
        // Very short inputs are left out, since the fixed cost of a block outweighs what
        // compression saves on them.
        if (kind.compressible && size > 1000) {
          EXPECT_LT(stream.size(), size / 4);  // compressed, not stored
        }
      }
    }
  }
}

TEST(Compressor, AFinalPieceIsTheLibrarysOwnStream) {
  // The piece entry point leaves whole-buffer compression as the library has it, and one
  // compressor's pieces do not depend on those before them.
  const std::string text = sampleText(300000);
  libdeflate_compressor* own = libdeflate_alloc_compressor(5);
  ASSERT_TRUE(own);
  // The bound guarantees that the output fits. libdeflate returns 0 when it does not, which would
  // leave the string empty, and the assertion below would catch that.
  std::string want(libdeflate_deflate_compress_bound(own, text.size()), '\0');
  want.resize(libdeflate_deflate_compress(own, text.data(), text.size(), want.data(), want.size()));
  libdeflate_free_compressor(own);
  ASSERT_FALSE(want.empty());

  PieceCompressor c;
  CompressedBytes out;
  CrcAndSizes sums;
  // A piece that is not the last goes first, through the same compressor and into the same buffer.
  // The next call must append behind it, so the comparison starts at the old end, and it must set
  // the sums anew, so they describe the second piece alone.
  ASSERT_FALSE(c.compress(reinterpret_cast<const uint8_t*>(text.data()), 100000, false, out, sums));
  const size_t before = out.size();
  ASSERT_FALSE(c.compress(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true, out, sums));
  EXPECT_EQ(std::string(out.begin() + before, out.end()), want);
  EXPECT_EQ(sums.compressedSize, want.size());
  // The piece that was not the last ends with an empty stored block.
  EXPECT_EQ(CompressedBytes(out.begin() + before - 4, out.begin() + before), (CompressedBytes{0, 0, 0xFF, 0xFF}));
}

TEST(Compressor, DataThatCannotShrinkIsStoredInTheSameStream) {
  // Noise is sent as stored blocks, in any piece and whether or not it ends the stream;
  // noise with a window of text goes to the search.
  PieceCompressor c;
  for (const size_t n : {size_t{1024}, size_t{16384}, size_t{65535}, size_t{65536}, size_t{300001}}) {
    for (const bool last : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (last ? " bytes, last" : " bytes"));
      std::string data(n, '\0');
      uint32_t x = static_cast<uint32_t>(n);
      for (char& ch : data) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
      CompressedBytes out;
      CrcAndSizes sums;
      ASSERT_FALSE(c.compress(reinterpret_cast<const uint8_t*>(data.data()), n, last, out, sums));
      const size_t blocks = (n + 0xFFFE) / 0xFFFF;
      EXPECT_EQ(out.size(), n + 5 * blocks);
      EXPECT_EQ(out[0], blocks == 1 && last ? 1 : 0);  // a stored block, final only if it ends all
      if (!last) out.insert(out.end(), kFinalEmptyBlock.begin(), kFinalEmptyBlock.end());
      EXPECT_EQ(inflateRaw(out, n), data);
    }
  }
  std::string mixed(200000, '\0');
  uint32_t x = 3;
  for (char& ch : mixed) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string text = sampleText(5000);
  mixed.replace(mixed.size() - text.size(), text.size(), text);  // the last window
  CompressedBytes out;
  CrcAndSizes sums;
  ASSERT_FALSE(c.compress(reinterpret_cast<const uint8_t*>(mixed.data()), mixed.size(), true, out, sums));
  EXPECT_LT(out.size(), mixed.size() - 2000);
  EXPECT_EQ(inflateRaw(out, mixed.size()), mixed);
}

TEST(Compressor, EmptyPieces) {
  // A stored block is a header byte, a 16-bit length and the complement of that length. For no
  // data this is one byte, then 0x0000 and 0xFFFF, five bytes in all; the lowest bit of the first
  // byte marks the final block. A null pointer is accepted here because the length is 0.
  PieceCompressor c;
  CompressedBytes out;
  CrcAndSizes sums;
  // An empty entry: one empty final stored block.
  ASSERT_FALSE(c.compress(nullptr, 0, true, out, sums));
  EXPECT_EQ(sums.crc32, 0u);
  EXPECT_EQ(sums.uncompressedSize, 0u);
  EXPECT_EQ(sums.compressedSize, 5u);
  EXPECT_EQ(out, kFinalEmptyBlock);
  // An empty piece that is not the last: the same block without the final flag.
  out.clear();
  ASSERT_FALSE(c.compress(nullptr, 0, false, out, sums));
  EXPECT_EQ(out, (CompressedBytes{0x00, 0x00, 0x00, 0xFF, 0xFF}));
}

// Collects what is written until the total would pass the limit. The write that would cross it is
// refused whole, so nothing of it reaches bytes, and calls counts accepted writes alone. A limit
// of UINT64_MAX makes it a sink that takes everything these tests write.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(uint64_t limit) : limit_(limit) {}
  Status write(const void* data, size_t n) override {
    if (written + n > limit_) return fail("write out.zip: No space left on device");
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.append(reinterpret_cast<const char*>(p), n);
    written += n;
    ++calls;
    return std::nullopt;
  }
  std::string bytes;
  uint64_t written = 0;
  int calls = 0;

 private:
  uint64_t limit_;
};

// ---- the buffer and the writer ----

TEST(BufferedSink, PassesOnWholeBuffersOnly) {
  // Whatever the sizes written, every write below but the last is one whole buffer, so
  // the file grows in aligned steps; a large write is cut into buffers too.
  constexpr size_t k = BufferedSink::kSize;
  FailingSink under(UINT64_MAX);
  BufferedSink b(under);
  const std::string small(1000, 's'), large(2 * k + 5, 'L');
  size_t written = 0;
  // Ends with between k + 500 and k + 1499 bytes written, in steps that do not divide the buffer
  // evenly. One whole buffer has gone through and the rest is still held.
  while (written < k + 500) {
    ASSERT_FALSE(b.write(small.data(), small.size()));
    written += small.size();
  }
  EXPECT_EQ(under.calls, 1);
  EXPECT_EQ(under.bytes.size(), k);
  // The total is now at least 3k + 505 bytes. The large write first completes the buffer already
  // begun, so three whole buffers have been passed on and a remainder waits for flush.
  ASSERT_FALSE(b.write(large.data(), large.size()));  // fills the buffer twice more
  EXPECT_EQ(under.calls, 3);
  EXPECT_EQ(under.bytes.size(), 3 * k);
  // The count covers the bytes still in the buffer. Offsets taken from it are therefore right
  // before anything is flushed.
  EXPECT_EQ(b.count(), written + large.size());
  ASSERT_FALSE(b.flush());
  EXPECT_EQ(under.calls, 4);
  ASSERT_EQ(under.bytes.size(), written + large.size());
  EXPECT_EQ(under.bytes.substr(0, written), std::string(written, 's'));
  EXPECT_EQ(under.bytes.substr(written), large);
  ASSERT_FALSE(b.flush());  // nothing left: no empty write
  EXPECT_EQ(under.calls, 4);
}

TEST(ZipWriter, LayoutOfASmallArchive) {
  FailingSink out(UINT64_MAX);
  ZipWriter w(out);
  PieceCompressor c;
  // The calls have a fixed order: a directory takes one call, a file takes beginFile, its
  // compressed bytes through compressedSink and then endFile with the sums, and finish writes the
  // central directory and the end record.
  ASSERT_FALSE(w.addDirectory("A", 1622512801, 0x41ED0010));
  ASSERT_FALSE(w.beginFile("A/z.txt", 1622512801, 0x81A40000));
  CompressedBytes packed;
  CrcAndSizes sums;
  ASSERT_FALSE(c.compress(reinterpret_cast<const uint8_t*>("zzz\n"), 4, true, packed, sums));
  ASSERT_FALSE(w.compressedSink().write(packed.data(), packed.size()));
  ASSERT_FALSE(w.endFile(sums));
  ASSERT_FALSE(w.finish());
  const std::string& b = out.bytes;
  // Directory: local header, no data, no descriptor.
  EXPECT_EQ(get32(b, 0), 0x04034b50u);
  // The name "A" was stored as "A/", hence 2 bytes of name: 30 + 2 + 9 = 41 is where the file's
  // local header starts.
  const size_t file = 30 + 2 + 9;
  EXPECT_EQ(get32(b, file), 0x04034b50u);
  const size_t data = file + 30 + 7 + 9;
  const size_t desc = data + sums.compressedSize;
  EXPECT_EQ(get32(b, desc), 0x08074b50u);
  EXPECT_EQ(get32(b, desc + 4), sums.crc32);
  EXPECT_EQ(get32(b, desc + 8), sums.compressedSize);
  EXPECT_EQ(get32(b, desc + 12), 4u);
  // The central directory begins right behind the 16-byte descriptor. Its headers are 46 + 2 + 9
  // and 46 + 7 + 9 bytes long, and their offsets must lead back to the local headers at 0 and 41.
  const size_t cd = desc + 16;
  EXPECT_EQ(get32(b, cd), 0x02014b50u);
  EXPECT_EQ(get32(b, cd + 42), 0u);
  const size_t cd2 = cd + 46 + 2 + 9;
  EXPECT_EQ(get32(b, cd2 + 42), file);
  EXPECT_EQ(get32(b, cd2 + 16), sums.crc32);
  const size_t end = cd2 + 46 + 7 + 9;
  ASSERT_EQ(b.size(), end + 22);
  EXPECT_EQ(get16(b, end + 10), 2);
  EXPECT_EQ(get32(b, end + 12), end - cd);
  EXPECT_EQ(get32(b, end + 16), cd);
}

TEST(ZipWriter, EmptyArchiveIs22Bytes) {
  FailingSink out(UINT64_MAX);
  ZipWriter w(out);
  ASSERT_FALSE(w.finish());
  // With no entries the count, size and offset are all zero, so the end record is its signature
  // and 18 zero bytes.
  EXPECT_EQ(out.bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipWriter, NameTooLong) {
  FailingSink out(UINT64_MAX);
  ZipWriter w(out);
  // The header stores the name's length in 16 bits, so 65535 is the longest name that can be
  // written.
  ASSERT_FALSE(w.beginFile(std::string(65535, 'a'), 0, 0));
  const auto err = w.addDirectory(std::string(65535, 'a'), 0, 0);  // 65536 with the "/"
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "zip: FileHeader.Name too long");
}

TEST(ZipWriter, WriteFailureIsReturned) {
  // The local headers of 200 directories take 9090 bytes, well over the limit of 5000. The failure
  // may come from an addDirectory call or, if bytes are still buffered, from finish, so both are
  // asked.
  FailingSink out(5000);
  ZipWriter w(out);
  Status err;
  for (int i = 0; i < 200 && !err; ++i) err = w.addDirectory("dir" + std::to_string(i), 0, 0);
  if (!err) err = w.finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "write out.zip: No space left on device");
}

// Keeps only the bytes from `keepFrom` on; counts the rest.
class TailSink : public ByteSink {
 public:
  explicit TailSink(uint64_t keepFrom) : keepFrom_(keepFrom) {}
  Status write(const void* data, size_t n) override {
    const auto* p = static_cast<const char*>(data);
    // A write may straddle the first kept byte. With keepFrom_ at 100 and 90 bytes seen, a write
    // of 30 skips 10 and keeps 20. The byte at archive offset x therefore ends up at tail[x -
    // keepFrom_].
    if (count + n > keepFrom_) {
      const size_t skip = count >= keepFrom_ ? 0 : keepFrom_ - count;
      tail.append(p + skip, n - skip);
    }
    count += n;
    return std::nullopt;
  }
  uint64_t count = 0;
  std::string tail;

 private:
  uint64_t keepFrom_;
};

TEST(ZipWriter, Zip64FormsPastFourGibibytes) {
  // One entry with 4.25 GiB of (stand-in) compressed data, then a small one whose local
  // header lies past 4 GiB: sizes, offset and central directory all take the Zip64 forms.
  const uint64_t big = (uint64_t{17} << 28);  // 4.25 GiB
  // The same 16 MiB block is written 272 times, which makes exactly 4.25 GiB without holding that
  // much in memory.
  const std::vector<uint8_t> block(1 << 24, 0);
  // The first entry's header, its data and its descriptor. The descriptor is counted as 24 bytes
  // because the sizes are past the 32-bit limit.
  const uint64_t secondOffset = 30 + 3 + 9 + big + 24;
  TailSink out(secondOffset);
  ZipWriter w(out);
  ASSERT_FALSE(w.beginFile("big", 0, 0x81A40000));
  for (uint64_t done = 0; done < big; done += block.size()) ASSERT_FALSE(w.compressedSink().write(block.data(), block.size()));
  // The writer takes the sums as given, so the CRC can be made up. The uncompressed size is one
  // larger than the compressed one so that swapped fields would be noticed below.
  ASSERT_FALSE(w.endFile(CrcAndSizes{0xABCDEF01, big, big + 1}));
  ASSERT_FALSE(w.beginFile("small", 0, 0x81A40000));
  ASSERT_FALSE(w.compressedSink().write("\x03\x00", 2));
  ASSERT_FALSE(w.endFile(CrcAndSizes{0, 2, 0}));
  ASSERT_FALSE(w.finish());
  const std::string& t = out.tail;
  // The second entry has 2 bytes of data and the short 16-byte descriptor, since its own sizes are
  // small.
  const uint64_t cdOffset = secondOffset + 30 + 5 + 9 + 2 + 16;
  size_t at = cdOffset - secondOffset;
  ASSERT_EQ(get32(t, at), 0x02014b50u);
  EXPECT_EQ(get16(t, at + 6), 45);
  EXPECT_EQ(get32(t, at + 42), 0xFFFFFFFFu);  // offset 0, carried by the Zip64 field
  EXPECT_EQ(get64(t, at + 46 + 3 + 9 + 4), big + 1);
  EXPECT_EQ(get64(t, at + 46 + 3 + 9 + 12), big);
  at += 46 + 3 + 9 + 28;
  ASSERT_EQ(get32(t, at), 0x02014b50u);
  // The second entry uses the Zip64 field for its offset alone, so the version needed stays at 20.
  EXPECT_EQ(get16(t, at + 6), 20);
  EXPECT_EQ(get32(t, at + 42), 0xFFFFFFFFu);
  EXPECT_EQ(get64(t, at + 46 + 5 + 9 + 20), secondOffset);
  at += 46 + 5 + 9 + 28;
  const uint64_t cdSize = at - (cdOffset - secondOffset);
  ASSERT_EQ(get32(t, at), 0x06064b50u);
  EXPECT_EQ(get64(t, at + 24), 2u);
  EXPECT_EQ(get64(t, at + 40), cdSize);
  EXPECT_EQ(get64(t, at + 48), cdOffset);
  EXPECT_EQ(get64(t, at + 56 + 8), cdOffset + cdSize);
  EXPECT_EQ(get32(t, at + 76 + 16), 0xFFFFFFFFu);
  // After the directory come 56 bytes of Zip64 end record, 20 of locator and 22 of end record, 98
  // together, and nothing else.
  EXPECT_EQ(t.size(), at + 98);
}

TEST(SourceDateEpoch, DecimalSecondsOrRefusedNamingTheVariable) {
  const struct {
    std::optional<std::string> value;
    bool ok;
    std::optional<int64_t> latest;
  } cases[] = {
      {std::nullopt, true, std::nullopt}, {"", true, std::nullopt}, {"0", true, 0},
      {"1700000000", true, 1700000000}, {"007", true, 7}, {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, std::nullopt}, {"yesterday", false, std::nullopt},
      {"-5", false, std::nullopt}, {"1.5", false, std::nullopt}, {"+5", false, std::nullopt},
      {" 5", false, std::nullopt}, {"5\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<int64_t> latest = 42;
    const Status err = parseSourceDateEpoch(c.value, latest);
    const std::string shown = c.value.value_or("(unset)");
    EXPECT_EQ(!err, c.ok) << shown;
    EXPECT_EQ(latest, c.latest) << shown;
    if (err) {
      EXPECT_EQ(err->message.rfind("SOURCE_DATE_EPOCH \"", 0), 0u) << err->message;
    }
  }
}

TEST(ZipWriter, LatestTimeHoldsBackLaterEntriesOnly) {
  FailingSink out(UINT64_MAX);
  ZipWriter w(out, int64_t{1700000000});
  ASSERT_FALSE(w.addDirectory("new", 1700000001, 0x41ED0010));
  ASSERT_FALSE(w.addDirectory("old", 1600000000, 0x41ED0010));
  ASSERT_FALSE(w.finish());
  const std::string& zip = out.bytes;
  EXPECT_EQ(get32(zip, 30 + 4 + 5), 1700000000u);                // new/: held back
  EXPECT_EQ(get32(zip, 30 + 4 + 9 + 30 + 4 + 5), 1600000000u);   // old/: its own
  const DosDateTime held = dosDateTime(1700000000);
  EXPECT_EQ(get16(zip, 10), held.time);
  EXPECT_EQ(get16(zip, 12), held.date);
}

// ---- the walk over a fake file system ----

struct FakeNode {
  uint32_t mode;
  std::string data;
  uint64_t inode;
};

// Stands in for the archive being written. The bytes stay inside it until commit copies them to
// the file system's committed string. Results go out through references because the object is gone
// by the time a test looks at them, so the FakeFs must outlive it.
class FakeOutput : public platform::ArchiveOutput {
 public:
  FakeOutput(std::string& committed, bool& dropped, uint64_t failAfter, platform::FileId own)
      : committed_(committed), dropped_(dropped), failAfter_(failAfter), own_(own) {}
  // Destroying the output without a commit counts as dropping the archive.
  ~FakeOutput() override { dropped_ = !done_; }
  int write(const void* data, size_t n) override {
    if (refused_) ++writesAfterRefusal;
    // A write that would pass the limit is refused whole and remembered, so that later attempts
    // can be counted.
    if (bytes_.size() + n > failAfter_) {
      refused_ = true;
      return ENOSPC;
    }
    bytes_.append(static_cast<const char*>(data), n);
    return 0;
  }
  int commit() override {
    committed_ = bytes_;
    done_ = true;
    return 0;
  }
  bool isOwnFile(const platform::FileId& id) const override { return id == own_; }
  // Static because the object no longer exists when the test reads it. It adds up over all
  // outputs, so a test has to reset it first.
  static inline int writesAfterRefusal = 0;

 private:
  bool refused_ = false;
  std::string bytes_;
  std::string& committed_;
  bool& dropped_;
  uint64_t failAfter_;
  platform::FileId own_;
  bool done_ = false;
};

class FakeReader : public platform::FileReader {
 public:
  FakeReader(const std::string& data, uint64_t failAt) : data_(data), failAt_(failAt) {}
  int read(void* buf, size_t n, size_t& got) override {
    got = 0;
    if (at_ >= failAt_) return EIO;
    // The bytes before the failing place, then the failure.
    got = std::min<size_t>({n, data_.size() - at_, static_cast<size_t>(std::min<uint64_t>(failAt_ - at_, SIZE_MAX))});
    std::memcpy(buf, data_.data() + at_, got);
    at_ += got;
    return 0;
  }

 private:
  // A reference into the tree's node, so the node must stay in place while a reader is open.
  const std::string& data_;
  uint64_t failAt_;
  size_t at_ = 0;
};

class FakeFs;

// The walk's readers examine and open names on threads of their own: the fake file system's
// state is read and changed under this.
std::mutex fakeFsMutex;

// A directory of the fake file system: its children by the joined path.
class FakeDir : public platform::Directory {
 public:
  FakeDir(FakeFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {
    // The counters are shared by all FakeDir objects of the program. The constructor raises open
    // and keeps the highest value, the destructor lowers it again, so open is back at 0 once no
    // directory is held.
    maxOpen = std::max(maxOpen, ++open);
  }
  ~FakeDir() override { --open; }
  int listNames(std::vector<std::string>& names) override;
  int examine(const std::string& name, platform::FileInfo& info) override;
  int openDirectory(const std::string& name, const platform::FileId& id,
                    std::unique_ptr<platform::Directory>& dir) override;
  int openData(const std::string& name, const platform::FileInfo& info,
               std::unique_ptr<platform::FileReader>& reader) override;

  static inline size_t open = 0, maxOpen = 0;  // directories held open at once

 private:
  std::string child(const std::string& name) const;
  FakeFs& fs_;
  std::string path_;
};

class FakeFs : public platform::FileSystem {
 public:
  explicit FakeFs(bool windows) : windows_(windows) {}
  bool windowsPaths() const override { return windows_; }
  int examineSource(const std::string& path, platform::FileInfo& info) override { return examine(path, info); }
  int openSource(const std::string& path, std::unique_ptr<platform::Directory>& dir) override {
    if ((nodes.at(clean(path)).mode & platform::kModeTypeMask) != platform::kModeDirectory) return ENOTDIR;
    dir = std::make_unique<FakeDir>(*this, clean(path));
    return 0;
  }
  int createArchive(const std::string& dest, std::unique_ptr<platform::ArchiveOutput>& out) override {
    if (dest.empty()) return ENOENT;
    // The output always has the identity {1, 999}, whatever its path. A node is taken for the
    // archive itself when its inode is 999, and since add numbers nodes upwards from 1, a tree
    // must stay below 999 additions.
    out = std::make_unique<FakeOutput>(committed, dropped, diskSize, platform::FileId{1, 999});
    return 0;
  }

  int examine(const std::string& path, platform::FileInfo& info) {
    std::lock_guard lock(fakeFsMutex);
    if (path.empty()) return ENOENT;
    auto it = nodes.find(clean(path));
    if (it == nodes.end() || vanished.count(path)) return ENOENT;
    info.mode = it->second.mode;
    const auto skew = sizeSkew.find(path);
    info.size = it->second.data.size() + (skew == sizeSkew.end() ? 0 : skew->second);
    info.mtimeSeconds = 1622512801;
    info.id = platform::FileId{1, it->second.inode};
    return 0;
  }

  std::string clean(const std::string& path) const {
    return cleanPath(path, windows_ ? PathStyle::Windows : PathStyle::Posix);
  }
  std::string separator() const { return windows_ ? "\\" : "/"; }

  void add(const std::string& path, uint32_t mode, std::string data = "") {
    // The path is the map's key as it stands, while lookups clean theirs first, so it must already
    // be clean and use this file system's separator. Parents are not created. Adding a path again
    // replaces the node and gives it a new identity.
    nodes[path] = FakeNode{mode, std::move(data), ++lastInode};
  }

  std::map<std::string, FakeNode> nodes;
  std::set<std::string> vanished, unlistable, unreadable;
  std::map<std::string, uint64_t> failReadAt;
  std::map<std::string, int64_t> sizeSkew;  // examined as this much larger (smaller) than it is read
  uint64_t diskSize = UINT64_MAX;
  std::string committed;
  bool dropped = false;
  std::vector<std::string> opened;
  size_t directoryOpens = 0;
  std::string replacedWhenReopened;  // a directory that another replaces after its first open
  int opensOfReplaced = 0;
  uint64_t lastInode = 0;

 private:
  bool windows_;
};

std::string FakeDir::child(const std::string& name) const { return path_ + fs_.separator() + name; }

int FakeDir::listNames(std::vector<std::string>& names) {
  if (fs_.unlistable.count(path_)) return EACCES;
  const std::string prefix = path_ + fs_.separator();
  for (const auto& [path, node] : fs_.nodes) {
    // Selects the direct children: the path must be longer than the prefix, start with it and have
    // no further separator. For "src" this takes "src/A" and leaves out "src/A/z.txt".
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path.find(fs_.separator(), prefix.size()) == std::string::npos) {
      names.insert(names.begin(), path.substr(prefix.size()));  // reverse order: the walk sorts
    }
  }
  return 0;
}

int FakeDir::examine(const std::string& name, platform::FileInfo& info) { return fs_.examine(child(name), info); }

int FakeDir::openDirectory(const std::string& name, const platform::FileId& id,
                           std::unique_ptr<platform::Directory>& dir) {
  {
    std::lock_guard lock(fakeFsMutex);
    ++fs_.directoryOpens;
    if (child(name) == fs_.replacedWhenReopened && fs_.opensOfReplaced++ == 1) {
      fs_.nodes[child(name)].inode = ++fs_.lastInode;  // another directory took the name
    }
  }
  platform::FileInfo info;
  if (const int code = fs_.examine(child(name), info)) return code;
  if (info.id != id) return ENOENT;
  dir = std::make_unique<FakeDir>(fs_, child(name));
  return 0;
}

int FakeDir::openData(const std::string& name, const platform::FileInfo&,
                      std::unique_ptr<platform::FileReader>& reader) {
  const std::string path = child(name);
  std::lock_guard lock(fakeFsMutex);
  fs_.opened.push_back(path);
  if (fs_.unreadable.count(path)) return EACCES;
  const auto fail = fs_.failReadAt.find(path);
  reader = std::make_unique<FakeReader>(fs_.nodes.at(path).data, fail == fs_.failReadAt.end() ? UINT64_MAX : fail->second);
  return 0;
}

// Entry names from the central directory of an archive.
std::vector<std::string> centralNames(const std::string& zip) {
  std::vector<std::string> names;
  // Takes the last 22 bytes as the end record, which holds for archives without a comment and in
  // the plain, non-Zip64 form. The headers are then followed by their name and extra lengths.
  const size_t end = zip.size() - 22;
  size_t at = get32(zip, end + 16);
  for (int i = 0; i < get16(zip, end + 10); ++i) {
    const size_t n = get16(zip, at + 28), m = get16(zip, at + 30);
    names.push_back(zip.substr(at + 46, n));
    at += 46 + n + m;
  }
  return names;
}

FakeFs sampleTree(bool windows) {
  FakeFs fs(windows);
  const std::string s = windows ? "\\" : "/";
  fs.add("src", 040755);
  fs.add("src" + s + "b.txt", 0100644, "bee");
  fs.add("src" + s + "a.txt", 0100644, sampleText(100000));
  fs.add("src" + s + "A", 040755);
  fs.add("src" + s + "A" + s + "z.txt", 0100444, "zed");
  fs.add("src" + s + "out.zip", 0100644, "old archive");
  // Overrides the inode given by add, so that the walk recognises this file as its own output by
  // identity and not by name. It is skipped even when a test writes to "o.zip".
  fs.nodes["src" + s + "out.zip"].inode = 999;  // the destination's own identity
  return fs;
}

TEST(ZipWalk, SortedEntriesAndOwnArchiveSkipped) {
  // With and without readers ahead of the walk (from 3 threads on): the archive's own file
  // is never opened.
  for (const unsigned threads : {2u, 8u}) {
    for (bool windows : {false, true}) {
      FakeFs fs = sampleTree(windows);
      ASSERT_FALSE(zipDirectoryOn(fs, "src", "src/out.zip", threads));
      EXPECT_EQ(centralNames(fs.committed), (std::vector<std::string>{"A/", "A/z.txt", "a.txt", "b.txt"}));
      const std::string own = windows ? "src\\out.zip" : "src/out.zip";
      EXPECT_TRUE(std::find(fs.opened.begin(), fs.opened.end(), own) == fs.opened.end()) << threads;
    }
  }
}

TEST(ZipWalk, ReadFailingHalfWayLeavesNoArchive) {
  FakeFs fs = sampleTree(false);
  // Less than the 100000 bytes of the file, so the read fails after some of its data has been
  // delivered.
  fs.failReadAt["src/a.txt"] = 40000;
  const auto err = zipDirectoryOn(fs, "src", "out.zip", 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "read src/a.txt: " + platform::systemMessage(EIO));
  EXPECT_TRUE(fs.dropped);
  EXPECT_EQ(fs.committed, "");
}

TEST(ZipWalk, DiskFillingUpLeavesNoArchive) {
  FakeFs fs = sampleTree(false);
  fs.diskSize = 2000;
  const auto err = zipDirectoryOn(fs, "src", "dist/out.zip", 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "write dist/out.zip: " + platform::systemMessage(ENOSPC));
  EXPECT_TRUE(fs.dropped);
  EXPECT_EQ(fs.committed, "");
}

TEST(ZipWalk, FailureTexts) {
  const std::string enoent = platform::systemMessage(ENOENT), eacces = platform::systemMessage(EACCES);
  {
    FakeFs fs = sampleTree(false);
    EXPECT_EQ(zipDirectoryOn(fs, "src", "", 2)->message, "创建Zip文件失败: open : " + enoent);
    EXPECT_EQ(zipDirectoryOn(fs, "", "o.zip", 2)->message, "Lstat : " + enoent);
    EXPECT_EQ(zipDirectoryOn(fs, "nope", "o.zip", 2)->message, "CreateFile nope: " + enoent);
    // The output had already been created when a bad source was noticed, and it was given up
    // without a commit.
    EXPECT_TRUE(fs.dropped);
  }
  for (bool windows : {false, true}) {
    const std::string s = windows ? "\\" : "/";
    FakeFs fs = sampleTree(windows);
    // The same tree is reused, and each fault is cleared before the next one is set, so the
    // message can come from one cause alone. The source is given as "./src/", yet the message
    // shows the cleaned path.
    fs.vanished.insert("src" + s + "a.txt");
    EXPECT_EQ(zipDirectoryOn(fs, "./src/", "o.zip", 2)->message, "CreateFile src" + s + "a.txt: " + enoent);
    fs.vanished.clear();
    fs.unlistable.insert("src" + s + "A");
    EXPECT_EQ(zipDirectoryOn(fs, "src", "o.zip", 2)->message, "open src" + s + "A: " + eacces);
    fs.unlistable.clear();
    fs.unreadable.insert("src" + s + "A" + s + "z.txt");
    EXPECT_EQ(zipDirectoryOn(fs, "src", "o.zip", 2)->message, "open src" + s + "A" + s + "z.txt: " + eacces);
  }
}

TEST(ZipWalk, DevicesPipesAndSocketsAreEntriesOfTheirTypeNeverOpened) {
  for (const unsigned threads : {2u, 8u}) {  // without and with readers ahead of the walk
    SCOPED_TRACE(threads);
    FakeFs fs = sampleTree(false);
    fs.add("src/dev", 040755);
    fs.add("src/dev/zero", 020666, "endless");
    fs.add("src/dev/disk", 060660, "a whole disk");
    fs.add("src/dev/pipe", 010640, "whatever a writer sends, when it does");
    fs.add("src/dev/sock", 0140755, "");
    fs.unreadable = {"src/dev/zero", "src/dev/disk", "src/dev/pipe", "src/dev/sock"};
    ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", threads));
    for (const char* path : {"src/dev/zero", "src/dev/disk", "src/dev/pipe", "src/dev/sock"}) {
      EXPECT_TRUE(std::find(fs.opened.begin(), fs.opened.end(), path) == fs.opened.end()) << path;
    }
    const std::string& zip = fs.committed;
    const size_t cd = get32(zip, zip.size() - 22 + 16);
    std::map<std::string, size_t> central;  // name: its central header's offset
    for (size_t at = cd; get32(zip, at) == 0x02014b50u; at += 46 + get16(zip, at + 28) + get16(zip, at + 30)) {
      central[zip.substr(at + 46, get16(zip, at + 28))] = at;
    }
    for (const auto& [name, attrs] : {std::pair{"dev/zero", 020666u << 16}, std::pair{"dev/disk", 060660u << 16},
                                      std::pair{"dev/pipe", 010640u << 16}, std::pair{"dev/sock", 0140755u << 16}}) {
      ASSERT_TRUE(central.count(name)) << name;
      const size_t at = central[name];
      EXPECT_EQ(get16(zip, at + 8), 0) << name;   // flags: no data descriptor
      EXPECT_EQ(get16(zip, at + 10), 0) << name;  // stored
      EXPECT_EQ(get32(zip, at + 20), 0u) << name;
      EXPECT_EQ(get32(zip, at + 24), 0u) << name;
      EXPECT_EQ(get32(zip, at + 38), attrs) << name;
    }
  }
}

TEST(ZipWalk, AnyDepthWithABoundedNumberOfDirectoriesOpen) {
  // 300 levels, a file at some of them: the walk comes back up through levels it let go
  // of, reopening each by name from a held one above it; at most the held ones and the
  // one being opened are open at once.
  FakeFs fs(false);
  std::string path = "src";
  fs.add(path, 040755);
  std::vector<std::string> want;
  std::vector<std::string> after;  // the files beside the folders, from the bottom up
  for (int level = 1; level <= 300; ++level) {
    path += "/d";
    fs.add(path, 040755);
    want.push_back(path.substr(4) + "/");
    if (level % 7 == 0) {
      fs.add(path + "/z", 0100644, std::to_string(level));
      after.insert(after.begin(), path.substr(4) + "/z");
    }
  }
  want.insert(want.end(), after.begin(), after.end());
  // The readers ahead of the walk (8 threads) hold no folder open of their own.
  for (const unsigned threads : {2u, 8u}) {
    FakeDir::maxOpen = 0;
    fs.directoryOpens = 0;
    ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", threads));
    EXPECT_EQ(centralNames(fs.committed), want);
    EXPECT_EQ(FakeDir::open, 0u);
    EXPECT_LE(FakeDir::maxOpen, 33u) << threads;
    EXPECT_GT(fs.directoryOpens, 300u);  // levels were reopened,
    EXPECT_LT(fs.directoryOpens, 600u) << fs.directoryOpens;  // each from a held level near it
  }

  // A level that is another directory when reopened: the walk ends there.
  fs.replacedWhenReopened = "src/d/d";
  const auto err = zipDirectoryOn(fs, "src", "o.zip", 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "open src/d/d: " + platform::systemMessage(ENOENT));
}

TEST(ZipWalk, AFileAsSourceFailsAndLeavesNoArchive) {
  FakeFs fs = sampleTree(false);
  const auto err = zipDirectoryOn(fs, "src/b.txt", "o.zip", 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "open src/b.txt: " + platform::systemMessage(ENOTDIR));
  EXPECT_TRUE(fs.dropped);
  EXPECT_EQ(fs.committed, "");
}

// ---- the pipeline: thread counts, pieces, failures ----

constexpr size_t kPiece = EntryPipeline::kPieceSize;

// The seed is a copy that serves as the generator's state. Different seeds give files with
// different contents, so data put in the wrong entry would be noticed.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  return s;
}

// Sizes at, below and above the piece size and its multiples; text, noise and zeros.
FakeFs pieceSizeTree() {
  FakeFs fs(false);
  fs.add("src", 040755);
  fs.add("src/0 empty", 0100644, "");
  fs.add("src/1 byte", 0100644, "x");
  fs.add("src/p-1 text", 0100644, sampleText(kPiece - 1));
  fs.add("src/p text", 0100644, sampleText(kPiece));
  fs.add("src/p+1 noise", 0100644, noise(kPiece + 1, 1));
  fs.add("src/sub", 040755);
  fs.add("src/sub/3p zeros", 0100644, std::string(3 * kPiece, '\0'));
  fs.add("src/sub/3p+5 zeros", 0100644, std::string(3 * kPiece + 5, '\0'));
  fs.add("src/sub/4p-1 noise", 0100644, noise(4 * kPiece - 1, 2));
  fs.add("src/sub/5p+77 text", 0100644, sampleText(5 * kPiece + 77));
  fs.add("src/tiny", 040755);  // more entries than one job takes
  for (int i = 0; i < 300; ++i) {
    // Starting at 1000 gives the names four digits each, so their text order is also their numeric
    // order. The lengths i * 7 % 200 take in every value from 0 to 199, empty files among them.
    fs.add("src/tiny/" + std::to_string(1000 + i), 0100644, sampleText(static_cast<size_t>(i * 7 % 200)));
  }
  fs.add("src/z", 0100644, "the last one");
  return fs;
}

// Each file entry's name and data, inflated from the archive by its central directory.
std::map<std::string, std::string> inflatedEntries(const std::string& zip) {
  std::map<std::string, std::string> out;
  const size_t end = zip.size() - 22;
  size_t at = get32(zip, end + 16);
  for (int i = 0; i < get16(zip, end + 10); ++i) {
    const size_t n = get16(zip, at + 28), m = get16(zip, at + 30);
    const std::string name = zip.substr(at + 46, n);
    const uint32_t crc = get32(zip, at + 16);
    // Sizes are taken from the central header, because the local one holds zeros for an entry with
    // a descriptor.
    const size_t packed = get32(zip, at + 20), size = get32(zip, at + 24), local = get32(zip, at + 42);
    at += 46 + n + m;
    if (name.back() == '/') continue;
    // The data starts after the local header's own name and extra field. Their lengths are read
    // there, since the extra field in the central header may have a different length.
    const size_t data = local + 30 + get16(zip, local + 26) + get16(zip, local + 28);
    const std::string text = inflateRaw(std::vector<uint8_t>(zip.begin() + data, zip.begin() + data + packed), size);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())), crc) << name;
    out[name] = text;
  }
  return out;
}

TEST(ZipPipeline, SameBytesAtEveryThreadCount) {
  std::string first;
  // Readers read ahead from 3 threads on, more of them with more threads.
  for (unsigned threads : {1u, 2u, 3u, 8u, 15u, 64u}) {
    FakeFs fs = pieceSizeTree();
    ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", threads)) << threads;
    if (first.empty()) {
      first = fs.committed;
    } else {
      EXPECT_TRUE(fs.committed == first) << threads << " threads give other bytes";
    }
  }
  const FakeFs fs = pieceSizeTree();
  std::map<std::string, std::string> want;
  for (const auto& [path, node] : fs.nodes) {
    if (path != "src" && node.mode != 040755) want[path.substr(4)] = node.data;
  }
  EXPECT_EQ(want.size(), 310u);
  EXPECT_TRUE(inflatedEntries(first) == want);
}

TEST(ZipPipeline, FirstFailureInWalkOrderWins) {
  // Three files, a.bin, a middle one and c.bin; a and c large. Whichever failure is met
  // first, and whichever piece is done first, the one reported is the first in walk order.
  // With readers (more than two threads) c.bin may have been opened by then; nothing of it
  // is written.
  const std::string eacces = platform::systemMessage(EACCES), enospc = platform::systemMessage(ENOSPC);
  struct Case {
    const char* what;
    std::string middle;                 // its name
    std::set<std::string> unreadable;
    uint64_t diskSize;                  // where writes start to fail
    std::string failure;                // the one reported
  };
  const std::string longName(65536, 'b');
  const std::vector<Case> cases = {
      {"an unreadable file", "b.bin", {"src/b.bin"}, UINT64_MAX, "open src/b.bin: " + eacces},
      {"the disk filling up before it", "b.bin", {"src/b.bin"}, 100000, "write o.zip: " + enospc},
      {"a name too long, then an unreadable file", longName, {"src/c.bin"}, UINT64_MAX,
       "zip: FileHeader.Name too long"},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 2u, 8u}) {
      FakeFs fs(false);
      fs.add("src", 040755);
      fs.add("src/a.bin", 0100644, noise(6 * kPiece, 2));  // more than the write buffer, compressed
      fs.add("src/" + c.middle, 0100644, "the middle one");
      fs.add("src/c.bin", 0100644, noise(6 * kPiece, 3));
      fs.unreadable = c.unreadable;
      fs.diskSize = c.diskSize;
      FakeOutput::writesAfterRefusal = 0;
      const auto err = zipDirectoryOn(fs, "src", "o.zip", threads);
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err->message, c.failure) << c.what << ", " << threads << " threads";
      EXPECT_TRUE(fs.dropped);
      EXPECT_EQ(fs.committed, "");
      EXPECT_EQ(FakeOutput::writesAfterRefusal, 0) << c.what;  // nothing more is written
      if (c.unreadable.count("src/b.bin") && threads <= 2) {  // the walk ends at the failure
        EXPECT_TRUE(std::find(fs.opened.begin(), fs.opened.end(), "src/c.bin") == fs.opened.end()) << c.what;
      }
    }
  }
}

TEST(ZipPipeline, FilesThatChangedSinceExaminedAreReadToTheirEnd) {
  // Examined larger or smaller than what reading gives, around the size read ahead: the
  // entry holds what was read, at every thread count.
  FakeFs fs(false);
  fs.add("src", 040755);
  std::map<std::string, std::string> want;
  int i = 0;
  for (const size_t size : {size_t{0}, size_t{10}, ReadAhead::kHeadSize - 1, ReadAhead::kHeadSize,
                            ReadAhead::kHeadSize + 1, kPiece + 3}) {
    for (const int64_t skew : {-5, -1, 1, 5}) {
      const std::string name = std::to_string(100 + i++);
      fs.add("src/" + name, 0100644, sampleText(size));
      if (skew > 0 || static_cast<size_t>(-skew) <= size) fs.sizeSkew["src/" + name] = skew;
      want[name] = sampleText(size);
    }
  }
  std::string first;
  for (unsigned threads : {1u, 3u, 15u}) {
    FakeFs copy = fs;
    ASSERT_FALSE(zipDirectoryOn(copy, "src", "o.zip", threads)) << threads;
    EXPECT_TRUE(inflatedEntries(copy.committed) == want) << threads;
    if (first.empty()) first = copy.committed;
    EXPECT_TRUE(copy.committed == first) << threads << " threads give other bytes";
  }
}

TEST(ZipThreads, SettingOrUsableProcessors) {
  // The setting's text is read by the number rule (settings/env_rules.h); 0 is unset.
  EXPECT_EQ(zipThreads(0, 6), 6u);
  EXPECT_EQ(zipThreads(0, 0), 1u);
  EXPECT_EQ(zipThreads(0, 1000), EntryPipeline::kMaxThreads);
  const std::vector<std::pair<unsigned, unsigned>> taken = {{1, 1}, {3, 3}, {7, 7}, {32, 32}, {33, 32}, {64, 32},
                                                            {2147483647, 32}};
  for (const auto& [setting, threads] : taken) EXPECT_EQ(zipThreads(setting, 6), threads) << setting;
}

}  // namespace
}  // namespace dravo
