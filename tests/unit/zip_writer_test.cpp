// The write buffer and the streaming ZIP writer over sinks in memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <cstring>

#include "archive/sink.h"
#include "archive/zip_format.h"
#include "archive/zip_writer.h"
#include "archive_support.h"

namespace dravo {
namespace {

using namespace archive;
using namespace unit;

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
  while (written < k + 500) {
    ASSERT_FALSE(b.write(small.data(), small.size()));
    written += small.size();
  }
  EXPECT_EQ(under.calls, 1);
  EXPECT_EQ(under.bytes.size(), k);
  ASSERT_FALSE(b.write(large.data(), large.size()));  // fills the buffer twice more
  EXPECT_EQ(under.calls, 3);
  EXPECT_EQ(under.bytes.size(), 3 * k);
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
  const size_t file = 30 + 2 + 9;
  EXPECT_EQ(get32(b, file), 0x04034b50u);
  const size_t data = file + 30 + 7 + 9;
  const size_t desc = data + sums.compressedSize;
  EXPECT_EQ(get32(b, desc), 0x08074b50u);
  EXPECT_EQ(get32(b, desc + 4), sums.crc32);
  EXPECT_EQ(get32(b, desc + 8), sums.compressedSize);
  EXPECT_EQ(get32(b, desc + 12), 4u);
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
  EXPECT_EQ(out.bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipWriter, NameTooLong) {
  FailingSink out(UINT64_MAX);
  ZipWriter w(out);
  ASSERT_FALSE(w.beginFile(std::string(65535, 'a'), 0, 0));
  const auto err = w.addDirectory(std::string(65535, 'a'), 0, 0);  // 65536 with the "/"
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "zip: FileHeader.Name too long");
}

TEST(ZipWriter, WriteFailureIsReturned) {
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
  const std::vector<uint8_t> block(1 << 24, 0);
  const uint64_t secondOffset = 30 + 3 + 9 + 20 + big + 24;
  TailSink out(secondOffset);
  ZipWriter w(out);
  ASSERT_FALSE(w.beginFile("big", 0, 0x81A40000, big + 1));  // announced: sizes that can reach it
  for (uint64_t done = 0; done < big; done += block.size()) ASSERT_FALSE(w.compressedSink().write(block.data(), block.size()));
  ASSERT_FALSE(w.endFile(CrcAndSizes{0xABCDEF01, big, big + 1}));
  ASSERT_FALSE(w.beginFile("small", 0, 0x81A40000));
  ASSERT_FALSE(w.compressedSink().write("\x03\x00", 2));
  ASSERT_FALSE(w.endFile(CrcAndSizes{0, 2, 0}));
  ASSERT_FALSE(w.finish());
  const std::string& t = out.tail;
  const uint64_t cdOffset = secondOffset + 30 + 5 + 9 + 2 + 16;
  size_t at = cdOffset - secondOffset;
  ASSERT_EQ(get32(t, at), 0x02014b50u);
  EXPECT_EQ(get16(t, at + 6), 45);
  EXPECT_EQ(get32(t, at + 42), 0xFFFFFFFFu);  // offset 0, carried by the Zip64 field
  EXPECT_EQ(get64(t, at + 46 + 3 + 9 + 4), big + 1);
  EXPECT_EQ(get64(t, at + 46 + 3 + 9 + 12), big);
  at += 46 + 3 + 9 + 28;
  ASSERT_EQ(get32(t, at), 0x02014b50u);
  EXPECT_EQ(get16(t, at + 6), 45);  // a Zip64 field for its offset alone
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
  EXPECT_EQ(t.size(), at + 98);
}

TEST(ZipWriter, SizesPastWhatTheLocalHeaderAnnouncedFail) {
  // A file that grew past 4 GiB while read, whose local header said 4-byte sizes: a reader
  // of the stream would take its 8-byte descriptor for the next bytes, so the run fails.
  FailingSink out(UINT64_MAX);
  ZipWriter w(out);
  ASSERT_FALSE(w.beginFile("log", 0, 0x81A40000, 1000));
  EXPECT_FALSE(w.checkGrowth(CrcAndSizes{0, 0xFFFFFFFEu, 0xFFFFFFFEu}));
  const auto grown = w.checkGrowth(CrcAndSizes{0, 5000, 0xFFFFFFFFu});
  ASSERT_TRUE(grown);
  EXPECT_NE(grown->message.find("log grew to 4 GiB or more while it was read"), std::string::npos);
  EXPECT_TRUE(w.endFile(CrcAndSizes{0, 0x100000000u, 0x100000000u}));
  // Announced from the reach, the same sizes are no failure.
  ZipWriter w2(out);
  ASSERT_FALSE(w2.beginFile("log", 0, 0x81A40000, 0xFFFFFFFFu));
  EXPECT_FALSE(w2.endFile(CrcAndSizes{0, 0x100000000u, 0x100000000u}));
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

}  // namespace
}  // namespace dravo
