// The ZIP records, byte by byte: MS-DOS time, flags and attributes, headers, descriptors,
// the central directory and the end records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/zip_format.h"
#include "archive_support.h"

namespace dravo {
namespace {

using namespace archive;
using namespace unit;

// ---- MS-DOS time, UTF-8 flag, external attributes ----

TEST(ZipFormat, DosDateTimeIsUtc) {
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
  ASSERT_EQ(h.size(), 30u + 7 + 9);
  EXPECT_EQ(get32(h, 0), 0x04034b50u);
  EXPECT_EQ(get16(h, 4), 20);
  EXPECT_EQ(get16(h, 6), 0x0808);
  EXPECT_EQ(get16(h, 8), 8);
  EXPECT_EQ(get16(h, 10), 2 * 2048);
  EXPECT_EQ(get16(h, 12), 1 + 6 * 32 + 41 * 512);
  EXPECT_EQ(get32(h, 14), 0u);
  EXPECT_EQ(get32(h, 18), 0u);
  EXPECT_EQ(get32(h, 22), 0u);
  EXPECT_EQ(get16(h, 26), 7);
  EXPECT_EQ(get16(h, 28), 9);
  EXPECT_EQ(h.substr(30, 7), "中.txt");
  EXPECT_EQ(h.substr(37), std::string("\x55\x54\x05\x00\x01\xa1\x94\xb5\x60", 9));
}

TEST(ZipFormat, DirectoryRecordIsStoredWithoutDescriptor) {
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
      // Never 0, which readers take for no time: 1601's first instant is one tick later.
      const uint64_t ticks = std::max<uint64_t>(static_cast<uint64_t>(c.unix - k1601) * 10000000, 1);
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
  EXPECT_EQ(get16(h, 4), 0x0314);
  EXPECT_EQ(get16(h, 6), 20);
  EXPECT_EQ(get16(h, 8), 0x0008);
  EXPECT_EQ(get16(h, 10), 8);
  EXPECT_EQ(get16(h, 12), 2 * 2048);
  EXPECT_EQ(get32(h, 16), 0xCAFEBABEu);
  EXPECT_EQ(get32(h, 20), 10u);
  EXPECT_EQ(get32(h, 24), 20u);
  EXPECT_EQ(get16(h, 28), 5);
  EXPECT_EQ(get16(h, 30), 9);
  EXPECT_EQ(get16(h, 32), 0);
  EXPECT_EQ(get16(h, 34), 0);
  EXPECT_EQ(get16(h, 36), 0);
  EXPECT_EQ(get32(h, 38), 0x81240001u);
  EXPECT_EQ(get32(h, 42), 1234u);
  EXPECT_EQ(h.substr(46, 5), "a.txt");
  EXPECT_EQ(get16(h, 51), 0x5455);
}

TEST(ZipFormat, CentralHeaderZip64ForLargeSize) {
  EntryRecord e = fileRecord("big", 0, 0x81A40000);
  e.compressedSize = 5000000;
  e.uncompressedSize = 0x100000000;
  e.localHeaderOffset = 77;
  const std::string h = centralHeader(e);
  ASSERT_EQ(h.size(), 46u + 3 + 9 + 28);
  EXPECT_EQ(get16(h, 6), 45);
  EXPECT_EQ(get32(h, 20), 0xFFFFFFFFu);
  EXPECT_EQ(get32(h, 24), 0xFFFFFFFFu);
  EXPECT_EQ(get16(h, 30), 9 + 28);
  EXPECT_EQ(get32(h, 42), 0xFFFFFFFFu);  // the offset fits, but the Zip64 field carries it
  const size_t z = 46 + 3 + 9;
  EXPECT_EQ(get16(h, z), 0x0001);
  EXPECT_EQ(get16(h, z + 2), 24);
  EXPECT_EQ(get64(h, z + 4), 0x100000000u);
  EXPECT_EQ(get64(h, z + 12), 5000000u);
  EXPECT_EQ(get64(h, z + 20), 77u);
}

TEST(ZipFormat, CentralHeaderZip64ForLargeOffsetOnly) {
  EntryRecord e = fileRecord("late", 0, 0x81A40000);
  e.compressedSize = 2;
  e.uncompressedSize = 0;
  e.localHeaderOffset = 0x123456789;
  const std::string h = centralHeader(e);
  ASSERT_EQ(h.size(), 46u + 4 + 9 + 28);
  EXPECT_EQ(get16(h, 6), 45);  // the sizes fit, but the header has a Zip64 field: 45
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
  EXPECT_EQ(endRecords(65534, 1, 1).size(), 22u);
}

TEST(ZipFormat, EndRecordsZip64) {
  for (auto [n, size, off] : {std::tuple<uint64_t, uint64_t, uint64_t>{65535, 100, 200},
                              {1, 0xFFFFFFFF, 0}, {1, 46, 0xFFFFFFFF}}) {
    const std::string b = endRecords(n, size, off);
    ASSERT_EQ(b.size(), 56u + 20 + 22);
    EXPECT_EQ(get32(b, 0), 0x06064b50u);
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
    EXPECT_EQ(get64(b, 64), off + size);
    EXPECT_EQ(get32(b, 72), 1u);
    EXPECT_EQ(get32(b, 76), 0x06054b50u);
    EXPECT_EQ(get16(b, 84), 0xFFFF);
    EXPECT_EQ(get16(b, 86), 0xFFFF);
    EXPECT_EQ(get32(b, 88), 0xFFFFFFFFu);
    EXPECT_EQ(get32(b, 92), 0xFFFFFFFFu);
  }
}

}  // namespace
}  // namespace dravo
