#pragma once
// The streaming ZIP writer: entries go out one after another, each local header before
// its data, sizes and CRC-32 after the data in a data descriptor; the central directory
// and the end records come last. Every write passes through a 4096-byte buffer.
//
// A directory:  addDirectory(name, ...)
// A device, named pipe or socket:  addDevice(name, ...)
// A file:       beginFile(...); the raw DEFLATE bytes through compressedSink(); endFile(sums)
// The end:      finish()
//
// The first failure (a failed write of the sink below, or a name too long) is returned
// and the writer is not to be used again.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "archive/compressor.h"
#include "archive/sink.h"
#include "archive/zip_format.h"
#include "util/error.h"

namespace dravo::archive {

class ZipWriter {
 public:
  // With `latestTime`, an entry whose modification time is later than it gets that time
  // (SOURCE_DATE_EPOCH: archive/source_date.h).
  explicit ZipWriter(ByteSink& out, std::optional<int64_t> latestTime = std::nullopt);

  // A stored entry whose name is `name` + "/", with no data and no data descriptor.
  Status addDirectory(const std::string& name, int64_t modified, uint32_t externalAttrs);
  // A stored entry named `name`, with no data and no data descriptor: a device, a named
  // pipe or a socket, whose type the external attributes tell.
  Status addDevice(const std::string& name, int64_t modified, uint32_t externalAttrs);

  // The local header of a DEFLATE entry whose sizes can reach `reach` bytes (the file's
  // size as opened, or that size compressed at its worst: PieceCompressor::entryBound): it
  // announces the Zip64 forms when that is 0xFFFFFFFF or more (fileRecord). Its compressed
  // bytes follow through compressedSink().
  Status beginFile(const std::string& name, int64_t modified, uint32_t externalAttrs, uint64_t reach = 0);
  // Fails when the open file entry, with the sums of its bytes so far, has outgrown its
  // local header: sizes of 0xFFFFFFFF or more that it did not announce, which a reader of
  // the stream would take for 4-byte fields. (A file that grew while it was read.)
  Status checkGrowth(const CrcAndSizes& sums) const;
  // The sink for the open file entry's compressed bytes.
  ByteSink& compressedSink() { return buffer_; }
  // Ends the open file entry: writes its data descriptor.
  Status endFile(const CrcAndSizes& sums);

  // Central directory, end records, and the buffer written out.
  Status finish();

 private:
  Status begin(EntryRecord record);

  // What the central directory needs of an entry written, packed: a million entries are
  // kept until the end. The names go one after another into names_.
  struct Written {
    uint64_t nameAt;
    uint64_t localHeaderOffset;
    uint64_t compressedSize;
    uint64_t uncompressedSize;
    int64_t modified;
    uint32_t externalAttrs;
    uint32_t crc32;
    uint16_t nameSize;
    uint16_t flags;
    uint16_t method;
    bool zip64Local;
  };
  void keep(const EntryRecord& e);

  BufferedSink buffer_;
  std::optional<int64_t> latestTime_;
  std::optional<EntryRecord> last_;  // the entry begun last, kept once the next begins
  // In blocks, never moved as they grow, so memory never holds them twice over.
  std::deque<Written> written_;
  std::deque<char> names_;
};

}  // namespace dravo::archive
