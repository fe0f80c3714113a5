// The pipeline: the same bytes at every thread count, pieces at every size, failures in
// walk order, files that change while read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/pipeline.h"
#include "archive/walk.h"
#include "platform/error.h"
#include "archive_support.h"
#include "fake_fs.h"

namespace dravo {
namespace {

using namespace archive;
using namespace unit;

// ---- the pipeline: thread counts, pieces, failures ----

constexpr size_t kPiece = EntryPipeline::kPieceSize;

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
    const size_t packed = get32(zip, at + 20), size = get32(zip, at + 24), local = get32(zip, at + 42);
    at += 46 + n + m;
    if (name.back() == '/') continue;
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
  // A small middle file is opened by the pipeline's threads, so the walk may have opened
  // c.bin by then; nothing of it is written. A large one the walk opens itself, and ends there.
  const std::string eacces = platform::systemMessage(EACCES), enospc = platform::systemMessage(ENOSPC);
  struct Case {
    const char* what;
    std::string middle;                 // its name
    size_t middleSize;
    std::set<std::string> unreadable;
    uint64_t diskSize;                  // where writes start to fail
    std::string failure;                // the one reported
  };
  const std::string longName(65536, 'b');
  const std::vector<Case> cases = {
      {"an unreadable small file", "b.bin", 14, {"src/b.bin"}, UINT64_MAX, "open src/b.bin: " + eacces},
      {"an unreadable large file", "b.bin", kPiece, {"src/b.bin"}, UINT64_MAX, "open src/b.bin: " + eacces},
      {"the disk filling up before it", "b.bin", 14, {"src/b.bin"}, 100000, "write o.zip: " + enospc},
      {"a name too long, then an unreadable file", longName, 14, {"src/c.bin"}, UINT64_MAX,
       "zip: FileHeader.Name too long"},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 2u, 8u}) {
      FakeFs fs(false);
      fs.add("src", 040755);
      fs.add("src/a.bin", 0100644, noise(6 * kPiece, 2));  // more than the write buffer, compressed
      fs.add("src/" + c.middle, 0100644, sampleText(c.middleSize));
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
      if (c.unreadable.count("src/b.bin") && c.middleSize >= kPiece) {  // the walk ends at the failure
        EXPECT_TRUE(std::find(fs.opened.begin(), fs.opened.end(), "src/c.bin") == fs.opened.end()) << c.what;
      }
    }
  }
}

TEST(ZipPipeline, FilesThatChangedSinceExaminedAreReadToTheirEnd) {
  // Examined larger or smaller than what reading gives, around the size up to which the
  // pipeline's threads read a file (below a piece) and the walk reads it (from a piece on),
  // and a small file that grew to several pieces: the entry holds what was read, at every
  // thread count.
  FakeFs fs(false);
  fs.add("src", 040755);
  std::map<std::string, std::string> want;
  int i = 0;
  for (const size_t size : {size_t{0}, size_t{10}, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 3}) {
    for (const int64_t skew : {-5, -1, 1, 5}) {
      const std::string name = std::to_string(100 + i++);
      fs.add("src/" + name, 0100644, sampleText(size));
      if (skew > 0 || static_cast<size_t>(-skew) <= size) fs.sizeSkew["src/" + name] = skew;
      want[name] = sampleText(size);
    }
  }
  // Far from what was examined: grown by pieces (small, then read on), or shrunk by pieces
  // (pieces planned past the end have nothing to add), or to the end of a piece.
  const std::vector<std::pair<size_t, size_t>> changed = {
      {2 * kPiece, 7}, {2 * kPiece + 9, 7}, {kPiece + 3, 3 * kPiece + 3}, {kPiece, 3 * kPiece}, {0, 2 * kPiece}};
  for (const auto& [size, examined] : changed) {
    const std::string name = std::to_string(100 + i++);
    fs.add("src/" + name, 0100644, sampleText(size));
    fs.sizeSkew["src/" + name] = static_cast<int64_t>(examined) - static_cast<int64_t>(size);
    want[name] = sampleText(size);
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

TEST(ZipPipeline, LocalHeaderAnnouncesZip64WhenTheCompressedSizeCanReachIt) {
  // Files opened at sizes just below 4 GiB (they shrink to a piece and a bit when read):
  // 0xFFFF0000 bytes of noise can compress to more than 0xFFFFFFFF, so its local header
  // announces Zip64 (version 45); 4 000 000 000 cannot.
  for (const auto& [opened, zip64] : {std::pair{uint64_t{0xFFFF0000}, true}, std::pair{uint64_t{4000000000}, false}}) {
    FakeFs fs(false);
    fs.add("src", 040755);
    fs.add("src/big", 0100644, noise(kPiece + 10, 3));
    fs.sizeSkew["src/big"] = static_cast<int64_t>(opened) - static_cast<int64_t>(kPiece + 10);
    ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", 4));
    const std::string& zip = fs.committed;
    EXPECT_EQ(get16(zip, 4), zip64 ? 45 : 20) << opened;
    EXPECT_EQ(get16(zip, 28), zip64 ? 9 + 20 : 9) << opened;
    EXPECT_EQ(inflatedEntries(zip).at("big"), noise(kPiece + 10, 3));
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
