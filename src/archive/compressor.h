#pragma once
// Compressing an entry's bytes piece by piece, on any thread: each piece is compressed on
// its own, and the pieces' outputs laid end to end are one raw DEFLATE stream of the whole
// entry. Each piece but the first is primed with the last 32 KiB of the bytes before it
// (a preset dictionary), so matches reach back across the cut as they would in one
// unbroken stream; each piece but the last ends on a byte boundary (a sync flush: an
// empty stored block), so the next piece's bytes can follow directly. The entry's CRC-32
// is combined from the pieces' (appendPiece).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "util/error.h"

namespace dravo::archive {

// An allocator whose vectors leave new bytes uninitialised when they grow: compressed
// output is written over them at once, and zero-filling a piece's worth of room first
// would be wasted work on every piece.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Compressed bytes.
using CompressedBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// The CRC-32 and sizes of an entry, or of one piece of it.
struct CrcAndSizes {
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
};

// How much of the bytes before a piece primes its compressor: DEFLATE's whole window.
inline constexpr size_t kDictionarySize = 32768;

// Adds a piece's sums to those of the pieces before it in the same entry.
void appendPiece(CrcAndSizes& entry, const CrcAndSizes& piece);

// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) at level 5: lazy matching with good
// length 8, lazy length 16, nice length 32, chain length 32. zlib's level 5 is exactly
// these parameters (a unit test checks it). One compressor serves piece after piece; it
// keeps its stream's memory between them. Not shared between threads.
class PieceCompressor {
 public:
  PieceCompressor();
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  // Compresses n bytes at `data`, appending the compressed bytes to `out`, and gives the
  // piece's sums. `dict` holds the dictSize bytes that come just before the piece in
  // the entry (dictSize 0 for an entry's first piece; at most kDictionarySize are used).
  // `last`: the entry's final piece, which ends the stream.
  Status compress(const uint8_t* data, size_t n, const uint8_t* dict, size_t dictSize, bool last,
                  CompressedBytes& out, CrcAndSizes& sums);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravo::archive
