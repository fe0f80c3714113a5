#include "archive/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace dravo::archive {

namespace {
constexpr int kLevel = 5;
}  // namespace

void appendPiece(CrcAndSizes& entry, const CrcAndSizes& piece) {
  entry.crc32 = static_cast<uint32_t>(
      crc32_combine(entry.crc32, piece.crc32, static_cast<z_off_t>(piece.uncompressedSize)));
  entry.compressedSize += piece.compressedSize;
  entry.uncompressedSize += piece.uncompressedSize;
}

struct PieceCompressor::Impl {
  z_stream strm{};
  bool ready = false;
};

PieceCompressor::PieceCompressor() : impl_(std::make_unique<Impl>()) {
  // Raw DEFLATE (negative window bits), 32 KiB window, zlib's default memory level.
  impl_->ready = deflateInit2(&impl_->strm, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

PieceCompressor::~PieceCompressor() {
  if (impl_->ready) deflateEnd(&impl_->strm);
}

Status PieceCompressor::compress(const uint8_t* data, size_t n, const uint8_t* dict, size_t dictSize,
                                 bool last, CompressedBytes& out, CrcAndSizes& sums) {
  z_stream& strm = impl_->strm;
  if (!impl_->ready) return fail("zlib: out of memory");
  // A piece is far smaller than this; the counts of zlib's interface are 32 bits wide.
  constexpr size_t kMax = std::numeric_limits<uInt>::max() / 2;
  if (n > kMax) return fail("zlib: piece too large");
  deflateReset(&strm);
  if (dictSize > 0) {
    const size_t use = std::min(dictSize, kDictionarySize);
    if (deflateSetDictionary(&strm, dict + dictSize - use, static_cast<uInt>(use)) != Z_OK) {
      return fail("zlib: deflate failed");
    }
  }
  // Room for the worst case (stored blocks) and the sync flush's empty block; grown
  // should it ever run short.
  const size_t start = out.size();
  out.resize(start + deflateBound(&strm, static_cast<uLong>(n)) + 16);
  strm.next_in = const_cast<Bytef*>(data);
  strm.avail_in = static_cast<uInt>(n);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  size_t end = start;
  for (;;) {
    if (end == out.size()) out.resize(start + 2 * (out.size() - start));
    const size_t room = std::min(out.size() - end, kMax);
    strm.next_out = out.data() + end;
    strm.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&strm, flush);
    if (rc == Z_STREAM_ERROR) {
      out.resize(start);
      return fail("zlib: deflate failed");
    }
    end += room - strm.avail_out;
    if (last ? rc == Z_STREAM_END : strm.avail_in == 0 && strm.avail_out != 0) break;
  }
  out.resize(end);
  sums.crc32 = static_cast<uint32_t>(crc32_z(0, data, n));
  sums.compressedSize = end - start;
  sums.uncompressedSize = n;
  return std::nullopt;
}

}  // namespace dravo::archive
