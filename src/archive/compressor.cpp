/*
 * Compresses pieces of data to raw DEFLATE with one libdeflate compressor held for the object's
 * lifetime. compress appends to the caller's buffer and fills in the sums of that piece alone,
 * which appendPiece folds into an entry's running totals.
 */
#include "archive/compressor.h"

#include <libdeflate.h>
#include <zlib.h>

namespace dravo::archive {

namespace {
constexpr int kLevel = 5;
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

Status PieceCompressor::compress(const uint8_t* data, size_t n, bool last, CompressedBytes& out,
                                 CrcAndSizes& sums) {
  // A failed allocation in the constructor is reported here.
  if (!impl_->c) return fail("deflate: out of memory");
  static constexpr uint8_t kNothing = 0;
  if (n == 0) data = &kNothing;  // the library's pointer arithmetic wants an object even for 0 bytes
  // The bound is the stored form's size and a few bytes: the output always fits.
  const size_t start = out.size();
  out.resize(start + bound(n));
  const size_t got = libdeflate_deflate_compress_piece(impl_->c, data, n, last ? 1 : 0, out.data() + start,
                                                       out.size() - start);
  // Trimmed before the failure test: when got is 0, out returns to its earlier length.
  out.resize(start + got);
  if (got == 0) return fail("deflate: compression failed");
  sums.crc32 = libdeflate_crc32(0, data, n);
  sums.compressedSize = got;
  sums.uncompressedSize = n;
  return std::nullopt;
}

}  // namespace dravo::archive
