// The piece compressor: pieces that join into one DEFLATE stream, stored blocks for data
// that does not shrink.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>
#include <libdeflate.h>

#include "archive/compressor.h"
#include "archive/pipeline.h"
#include "archive_support.h"

namespace dravo {
namespace {

using namespace archive;
using namespace unit;

// ---- the compressor ----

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
  do {
    const size_t n = std::min(piece, text.size() - at);
    CrcAndSizes one;
    CompressedBytes& out = pieces.emplace_back();
    EXPECT_FALSE(c.compress(p + at, n, at + n == text.size(), out, one));
    EXPECT_EQ(one.compressedSize, out.size());
    EXPECT_LE(out.size(), c.bound(n));
    appendPiece(sums, one);
    at += n;
  } while (at < text.size());
  return pieces;
}

// The final block's flag (BFINAL) of an empty stored block; after a piece that is not the
// last it ends the stream only if that piece ended on a byte boundary with no final block.
const CompressedBytes kFinalEmptyBlock = {0x01, 0x00, 0x00, 0xFF, 0xFF};

TEST(Compressor, PiecesAtEveryBoundaryInflateBackAsOneStream) {
  struct Kind {
    const char* name;
    bool compressible;
    std::string (*make)(size_t n);
  };
  const Kind kinds[] = {
      {"text", true, [](size_t n) { return sampleText(n); }},
      {"incompressible", false, [](size_t n) {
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
        ASSERT_EQ(pieces.size(), std::max<size_t>(1, (size + piece - 1) / piece));
        CompressedBytes stream;
        for (size_t i = 0; i < pieces.size(); ++i) {
          if (i + 1 < pieces.size()) {  // on its own, closed by an empty final block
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
  std::string want(libdeflate_deflate_compress_bound(own, text.size()), '\0');
  want.resize(libdeflate_deflate_compress(own, text.data(), text.size(), want.data(), want.size()));
  libdeflate_free_compressor(own);
  ASSERT_FALSE(want.empty());

  PieceCompressor c;
  CompressedBytes out;
  CrcAndSizes sums;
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

}  // namespace
}  // namespace dravo

namespace dravo {
namespace {

using namespace archive;
using namespace unit;

TEST(Compressor, EntryBoundIsWhatAnEntryCanReach) {
  constexpr size_t kPiece = EntryPipeline::kPieceSize;
  // Every piece within its share of the bound, noise (stored blocks, or the library's own
  // stored form) and text alike, final or not.
  PieceCompressor c;
  for (const std::string& data : {noise(kPiece, 1), noise(70000, 2), sampleText(kPiece), std::string()}) {
    for (const bool last : {false, true}) {
      CompressedBytes out;
      CrcAndSizes sums;
      ASSERT_FALSE(c.compress(reinterpret_cast<const uint8_t*>(data.data()), data.size(), last, out, sums));
      EXPECT_LE(out.size(), PieceCompressor::entryBound(data.size(), kPiece)) << data.size();
    }
  }
  // Summed over the pieces: the file of 0xFFFF0000 noise that compresses past 4 GiB is
  // announced; 4 GB (10^9 * 4) is not.
  EXPECT_GE(PieceCompressor::entryBound(0xFFFF0000, kPiece), 0x100049FFBu);
  EXPECT_LT(PieceCompressor::entryBound(4000000000, kPiece), 0xFFFFFFFFu);
  EXPECT_EQ(PieceCompressor::entryBound(2 * kPiece, kPiece), 2 * PieceCompressor::entryBound(kPiece, kPiece));
}

}  // namespace
}  // namespace dravo
