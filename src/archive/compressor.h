#pragma once
// Compressing an entry's bytes piece by piece, on any thread: each piece is compressed on
// its own, and the pieces' outputs laid end to end are one raw DEFLATE stream of the whole
// entry. Each piece but the last ends without the final-block flag and on a byte boundary
// (an empty stored block after compressed blocks), so the next piece's blocks can follow
// directly; matches do not reach back across a cut. The entry's CRC-32 is combined from
// the pieces' (appendPiece).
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

// Readies the compression library for use on several threads at once: called once before
// the threads that compress start (EntryPipeline does).
void prepareCompression();

// Adds a piece's sums to those of the pieces before it in the same entry.
void appendPiece(CrcAndSizes& entry, const CrcAndSizes& piece);

// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) at level 5 of the usual 0 to 9 scale, by
// libdeflate (third_party/libdeflate): lazy matching over hash chains, at most 16 matches
// tried at a position, a match of 30 bytes taken at once, blocks cut where the data's
// statistics change. A piece's compressed bytes depend only on its own bytes and on
// whether it is the last. A piece that a cheap look at its bytes finds unable to shrink
// by about 2 % (compressed data, say) is sent as stored blocks in the same stream, without
// a match search. One compressor serves piece after piece; it keeps its memory
// between them. Not shared between threads.
class PieceCompressor {
 public:
  PieceCompressor();
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  // Compresses n bytes at `data` (n may be 0), appending the compressed bytes to `out`,
  // and gives the piece's sums. `last`: the entry's final piece, which ends the stream.
  Status compress(const uint8_t* data, size_t n, bool last, CompressedBytes& out, CrcAndSizes& sums);

  // The most compressed bytes compress() appends for a piece of n bytes.
  size_t bound(size_t n) const;
  // The most compressed bytes an entry of n bytes can take when it is cut into pieces of
  // `pieceSize` bytes from its start: each piece's bound (stored blocks' 5 bytes in
  // 65535, or in every 5000 where the library's block cuts fall, and the end of a piece).
  static uint64_t entryBound(uint64_t n, size_t pieceSize);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravo::archive
