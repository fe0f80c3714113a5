#include "archive/compressor.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace dravo::archive {

namespace {
constexpr int kLevel = 5;

// The probe: the order-0 entropy of a few windows of the piece, in bits per byte, with the
// Miller-Madow correction for the bias of a small sample. Coding each byte on its own can
// never go below it, and a match search on such data seldom finds enough to make up the
// difference; below kStoreAbove in every window the piece is not worth searching.
constexpr size_t kProbeMin = 1024;        // smaller pieces always go to the compressor
constexpr size_t kProbeWindow = 4096;     // a window's bytes
constexpr size_t kProbeWindows = 4;       // windows, spread over the piece
constexpr double kStoreAbove = 8.0 * 0.98;  // the bits a byte must cost in every window

// c * log2(c) for every count a window or a small piece can hold, so the entropy takes no
// logarithm per byte value: n * H = n * log2(n) - sum of c * log2(c).
const std::vector<double>& countBits() {
  static const std::vector<double> table = [] {
    std::vector<double> t(kProbeWindow * kProbeWindows + 1, 0.0);
    for (size_t c = 1; c < t.size(); ++c) t[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    return t;
  }();
  return table;
}

double windowEntropy(const uint8_t* p, size_t n) {
  // Four tallies side by side, so that runs of one byte value do not wait on each other.
  uint32_t counts[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][p[i]];
  const std::vector<double>& cBits = countBits();
  double sum = 0;
  unsigned seen = 0;
  for (size_t v = 0; v < 256; ++v) {
    const uint32_t c = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
    if (c == 0) continue;
    ++seen;
    sum += cBits[c];
  }
  const double total = static_cast<double>(n);
  return (cBits[n] - sum) / total + (seen - 1) / (2.0 * total * std::log(2.0));
}

// Whether no window of the piece could be coded in less than 98 % of its size.
bool looksIncompressible(const uint8_t* data, size_t n) {
  if (n < kProbeMin) return false;
  if (n <= kProbeWindow * kProbeWindows) return windowEntropy(data, n) >= kStoreAbove;
  const size_t step = (n - kProbeWindow) / (kProbeWindows - 1);
  for (size_t w = 0; w < kProbeWindows; ++w) {
    if (windowEntropy(data + w * step, kProbeWindow) < kStoreAbove) return false;
  }
  return true;
}

// The piece as stored blocks of at most 65535 bytes, the last one final if `last`. The
// piece starts on a byte boundary (the one before it ended on one) and ends on one.
size_t storeBlocks(const uint8_t* data, size_t n, bool last, uint8_t* out) {
  uint8_t* at = out;
  size_t done = 0;
  do {
    const size_t len = std::min<size_t>(n - done, 0xFFFF);
    const bool final = last && done + len == n;
    *at++ = final ? 1 : 0;  // BFINAL, BTYPE 00
    *at++ = static_cast<uint8_t>(len);
    *at++ = static_cast<uint8_t>(len >> 8);
    *at++ = static_cast<uint8_t>(~len);
    *at++ = static_cast<uint8_t>(~len >> 8);
    std::memcpy(at, data + done, len);
    at += len;
    done += len;
  } while (done < n);
  return static_cast<size_t>(at - out);
}
}  // namespace

void appendPiece(CrcAndSizes& entry, const CrcAndSizes& piece) {
  // The combination depends on the piece's uncompressed length and on order, so pieces must be
  // added in the order of their data.
  entry.crc32 = static_cast<uint32_t>(
      crc32_combine(entry.crc32, piece.crc32, static_cast<z_off_t>(piece.uncompressedSize)));
  entry.compressedSize += piece.compressedSize;
  entry.uncompressedSize += piece.uncompressedSize;
}

struct PieceCompressor::Impl {
  libdeflate_compressor* c = nullptr;
};

PieceCompressor::PieceCompressor() : impl_(std::make_unique<Impl>()) {
  impl_->c = libdeflate_alloc_compressor(kLevel);
}

PieceCompressor::~PieceCompressor() {
  if (impl_->c) libdeflate_free_compressor(impl_->c);
}

size_t PieceCompressor::bound(size_t n) const { return libdeflate_deflate_compress_bound(impl_->c, n); }

uint64_t PieceCompressor::entryBound(uint64_t n, size_t pieceSize) {
  // The library's bound asks nothing of the compressor it is given: it is the stored
  // form's size, which is also above what storeBlocks writes.
  const uint64_t full = n / pieceSize;
  const auto rest = static_cast<size_t>(n % pieceSize);
  uint64_t bound = full * libdeflate_deflate_compress_bound(nullptr, pieceSize);
  if (rest != 0 || full == 0) bound += libdeflate_deflate_compress_bound(nullptr, rest);
  return bound;
}

void prepareCompression() {
  // The library picks its CRC-32 routine for this processor at its first call, writing a
  // global that every thread reads: made here, on one thread, before any other calls it.
  static const uint32_t once = [] {
    static constexpr uint8_t kByte = 0;
    return libdeflate_crc32(0, &kByte, 1);
  }();
  (void)once;
}

Status PieceCompressor::compress(const uint8_t* data, size_t n, bool last, CompressedBytes& out,
                                 CrcAndSizes& sums) {
  if (!impl_->c) return fail("deflate: out of memory");
  static constexpr uint8_t kNothing = 0;
  if (n == 0) data = &kNothing;  // the library's pointer arithmetic wants an object even for 0 bytes
  // The bound is the stored form's size and a few bytes: the output always fits.
  const size_t start = out.size();
  out.resize(start + bound(n));
  const size_t got = looksIncompressible(data, n)
                         ? storeBlocks(data, n, last, out.data() + start)
                         : libdeflate_deflate_compress_piece(impl_->c, data, n, last ? 1 : 0, out.data() + start,
                                                             out.size() - start);
  out.resize(start + got);
  if (got == 0) return fail("deflate: compression failed");
  sums.crc32 = libdeflate_crc32(0, data, n);
  sums.compressedSize = got;
  sums.uncompressedSize = n;
  return std::nullopt;
}

}  // namespace dravo::archive
