#pragma once
// Compressing one entry: bytes in; raw DEFLATE bytes, CRC-32 and both sizes out. The
// compressed bytes go to any sink, so an entry can be compressed straight into the
// archive or apart from it (into memory, on another thread) and written later with
// ZipWriter::writeCompressed; the archive's bytes are the same either way.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/sink.h"
#include "util/error.h"

namespace dravo::archive {

// The outcome of compressing one entry.
struct EntrySums {
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
};

// One raw DEFLATE stream (RFC 1951, no zlib or gzip wrapper) at level 5: lazy matching
// with good length 8, lazy length 16, nice length 32, chain length 32. zlib's level 5 is
// exactly these parameters (a unit test checks it). One compressor serves entry after
// entry: begin() resets the stream without freeing it. Not shared between threads.
class EntryCompressor {
 public:
  EntryCompressor();
  ~EntryCompressor();
  EntryCompressor(const EntryCompressor&) = delete;
  EntryCompressor& operator=(const EntryCompressor&) = delete;

  // Starts a new entry: a fresh stream, CRC-32 and counts at 0.
  void begin();
  // Feeds bytes; compressed output goes to `out`.
  Status update(const void* data, size_t n, ByteSink& out);
  // Ends the stream (the final block goes to `out`) and gives the entry's sums.
  Status finish(ByteSink& out, EntrySums& sums);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravo::archive
