#include "archive/compressor.h"

#include <zlib.h>

#include <algorithm>

namespace dravo::archive {

namespace {
constexpr int kLevel = 5;
constexpr size_t kOutSize = 32768;
}  // namespace

struct EntryCompressor::Impl {
  z_stream strm{};
  bool ready = false;
  EntrySums sums;
  unsigned char out[kOutSize];

  // Runs deflate over what is in strm with `flush` until it needs more input (or, for
  // Z_FINISH, until the stream ends), handing each full or final output to `sink`.
  Status pump(int flush, ByteSink& sink) {
    if (!ready) return fail("zlib: out of memory");
    for (;;) {
      strm.next_out = out;
      strm.avail_out = kOutSize;
      const int rc = deflate(&strm, flush);
      if (rc == Z_STREAM_ERROR) return fail("zlib: deflate failed");
      const size_t produced = kOutSize - strm.avail_out;
      if (produced > 0) {
        sums.compressedSize += produced;
        if (auto err = sink.write(out, produced)) return err;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : strm.avail_out != 0) return std::nullopt;
    }
  }
};

EntryCompressor::EntryCompressor() : impl_(std::make_unique<Impl>()) {
  // Raw DEFLATE (negative window bits), 32 KiB window, zlib's default memory level.
  impl_->ready =
      deflateInit2(&impl_->strm, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

EntryCompressor::~EntryCompressor() {
  if (impl_->ready) deflateEnd(&impl_->strm);
}

void EntryCompressor::begin() {
  if (impl_->ready) deflateReset(&impl_->strm);
  impl_->sums = EntrySums{};
}

Status EntryCompressor::update(const void* data, size_t n, ByteSink& out) {
  Impl& s = *impl_;
  const auto* p = static_cast<const Bytef*>(data);
  s.sums.crc32 = static_cast<uint32_t>(crc32_z(s.sums.crc32, p, n));
  s.sums.uncompressedSize += n;
  // avail_in is 32 bits wide: feed larger inputs in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  do {
    const size_t take = std::min(n, kPiece);
    s.strm.next_in = const_cast<Bytef*>(p);
    s.strm.avail_in = static_cast<uInt>(take);
    if (auto err = s.pump(Z_NO_FLUSH, out)) return err;
    p += take;
    n -= take;
  } while (n > 0);
  return std::nullopt;
}

Status EntryCompressor::finish(ByteSink& out, EntrySums& sums) {
  Impl& s = *impl_;
  s.strm.next_in = nullptr;
  s.strm.avail_in = 0;
  if (auto err = s.pump(Z_FINISH, out)) return err;
  sums = s.sums;
  return std::nullopt;
}

}  // namespace dravo::archive
