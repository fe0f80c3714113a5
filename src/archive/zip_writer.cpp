/*
 * Turns each entry into archive bytes behind one counting buffer, whose count gives the local
 * header offsets and the place and size of the central directory. The entry begun last waits in
 * last_, because the sums of a file arrive only with endFile; the next begin, or finish, packs it
 * into written_ and names_. finish rebuilds a record from each packed one and writes its central
 * header. checkGrowth and endFile read last_, so beginFile must come first.
 */
#include "archive/zip_writer.h"

#include <utility>

namespace dravo::archive {

ZipWriter::ZipWriter(ByteSink& out, std::optional<int64_t> latestTime) : buffer_(out), latestTime_(latestTime) {}

Status ZipWriter::begin(EntryRecord record) {
  // The headers store the length in 16 bits: 65535 bytes pass, 65536 fail. The "/" that
  // addDirectory appends is already counted here.
  if (record.name.size() > kMax16) return fail("zip: FileHeader.Name too long");
  // Capped before the local header is built, so that the central header, made later from the same
  // record, carries the same time.
  if (latestTime_ && record.modified > *latestTime_) record.modified = *latestTime_;
  record.localHeaderOffset = buffer_.count();
  const std::string header = localHeader(record);
  if (last_) keep(*last_);
  last_ = std::move(record);
  return buffer_.write(header.data(), header.size());
}

void ZipWriter::keep(const EntryRecord& e) {
  // nameAt is the size of names_ before the name is appended below: "a/" then "b.txt" stand at 0
  // and 2.
  written_.push_back(Written{names_.size(), e.localHeaderOffset, e.compressedSize, e.uncompressedSize, e.modified,
                             e.externalAttrs, e.crc32, static_cast<uint16_t>(e.name.size()), e.flags, e.method,
                             e.zip64Local});
  names_.insert(names_.end(), e.name.begin(), e.name.end());
}

Status ZipWriter::addDirectory(const std::string& name, int64_t modified, uint32_t externalAttrs) {
  return begin(directoryRecord(name + "/", modified, externalAttrs));
}

Status ZipWriter::addDevice(const std::string& name, int64_t modified, uint32_t externalAttrs) {
  return begin(directoryRecord(name, modified, externalAttrs));
}

Status ZipWriter::beginFile(const std::string& name, int64_t modified, uint32_t externalAttrs,
                            uint64_t reach) {
  return begin(fileRecord(name, modified, externalAttrs, reach));
}

Status ZipWriter::checkGrowth(const CrcAndSizes& sums) const {
  const EntryRecord& e = *last_;
  if (e.zip64Local || (sums.compressedSize < kMax32 && sums.uncompressedSize < kMax32)) return std::nullopt;
  return fail("zip: " + e.name + " grew to 4 GiB or more while it was read, more than its local header announced");
}

Status ZipWriter::endFile(const CrcAndSizes& sums) {
  if (auto err = checkGrowth(sums)) return err;
  EntryRecord& e = *last_;
  e.crc32 = sums.crc32;
  e.compressedSize = sums.compressedSize;
  e.uncompressedSize = sums.uncompressedSize;
  const std::string descriptor = dataDescriptor(e);
  return buffer_.write(descriptor.data(), descriptor.size());
}

Status ZipWriter::finish() {
  const uint64_t cdOffset = buffer_.count();
  if (last_) keep(*std::exchange(last_, std::nullopt));
  // One record serves the whole loop, so each field must be assigned anew or it would keep the
  // previous entry's value.
  EntryRecord e;
  for (const Written& w : written_) {
    const auto name = names_.begin() + static_cast<std::ptrdiff_t>(w.nameAt);
    e.name.assign(name, name + w.nameSize);
    e.flags = w.flags;
    e.method = w.method;
    e.modified = w.modified;
    e.externalAttrs = w.externalAttrs;
    e.crc32 = w.crc32;
    e.compressedSize = w.compressedSize;
    e.uncompressedSize = w.uncompressedSize;
    e.localHeaderOffset = w.localHeaderOffset;
    e.zip64Local = w.zip64Local;
    const std::string header = centralHeader(e);
    if (auto err = buffer_.write(header.data(), header.size())) return err;
  }
  const uint64_t cdSize = buffer_.count() - cdOffset;
  const std::string end = endRecords(written_.size(), cdSize, cdOffset);
  if (auto err = buffer_.write(end.data(), end.size())) return err;
  return buffer_.flush();
}

}  // namespace dravo::archive
