#pragma once
// The bytes of a ZIP archive (APPNOTE) as this program writes them, as pure functions:
// the field values of one entry and the serialised headers, data descriptor and end
// records. No I/O here; ZipWriter puts these bytes in order.
#include <cstdint>
#include <string>
#include <string_view>

namespace dravo::archive {

// Unix file types as they stand in the high 16 bits of the external attributes.
inline constexpr uint32_t kUnixTypeMask = 0170000;
inline constexpr uint32_t kUnixSocket = 0140000;
inline constexpr uint32_t kUnixSymlink = 0120000;
inline constexpr uint32_t kUnixRegular = 0100000;
inline constexpr uint32_t kUnixBlockDevice = 0060000;
inline constexpr uint32_t kUnixDirectory = 0040000;
inline constexpr uint32_t kUnixCharDevice = 0020000;
inline constexpr uint32_t kUnixNamedPipe = 0010000;

inline constexpr uint16_t kMethodStore = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUtf8 = 0x0800;
inline constexpr uint16_t kVersionMadeBy = 0x0314;  // host 3 (UNIX), version 2.0
inline constexpr uint16_t kVersion20 = 20;
inline constexpr uint16_t kVersion45 = 45;          // Zip64
inline constexpr uint32_t kMax32 = 0xFFFFFFFFu;     // a 32-bit field at this value defers to Zip64
inline constexpr uint16_t kMax16 = 0xFFFFu;

// Sizes of the fixed parts.
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kEndRecordSize = 22;
inline constexpr size_t kZip64EndRecordSize = 56;
inline constexpr size_t kZip64LocatorSize = 20;

struct DosDateTime {
  uint16_t time = 0;
  uint16_t date = 0;
};

// MS-DOS time and date of an instant given as seconds since 1970-01-01 UTC, computed in
// UTC. The field holds 1980..2107 only: an earlier instant gives 1980-01-01 00:00:00, a
// later one 2107-12-31 23:59:58 (the NTFS field keeps the true time: timeFields).
DosDateTime dosDateTime(int64_t unixSeconds);

// The time fields of an entry's extra field (local and central headers alike), chosen so
// that no reader shows another century. The extended timestamp (0x5455) holds 32 bits of
// seconds, which some readers take as signed and others as unsigned; the NTFS field
// (0x000A) holds 100-ns ticks since 1601, and the readers that know it take the last
// time field they know. So:
//   1970-01-01 to 2038-01-19 03:14:07 UTC: the extended timestamp alone (read alike);
//   from then to 2106-02-07 06:28:15: the extended timestamp (its unsigned reading) and
//     an NTFS field after it, for the readers that would take it as signed;
//   any other time: an NTFS field alone, the MS-DOS fields clamped (dosDateTime) for the
//     readers that know no other; nothing for a time the NTFS field cannot hold either.
// The NTFS field's three times (modification, access, creation) all hold the
// modification time, the only one the entry keeps.
std::string timeFields(int64_t unixSeconds);

// Whether an entry name gets the UTF-8 flag: it holds a character below 0x20, above
// 0x7D ("~" and every non-ASCII one) or a backslash, and the whole name is valid UTF-8.
bool nameNeedsUtf8(std::string_view name);

// External attributes from a Unix mode (type bits | permission bits): the mode in the
// high 16 bits; 0x10 (MS-DOS directory) for a directory; 0x01 (MS-DOS read-only) when
// the owner-write bit 0200 is clear. A mode without a known type counts as regular.
uint32_t externalAttributes(uint32_t unixMode);

// The fields of one entry that its local and central headers share, plus the results
// of writing it.
struct EntryRecord {
  std::string name;         // "dir/" for a directory
  uint16_t flags = 0;
  uint16_t method = kMethodStore;
  int64_t modified = 0;     // seconds since 1970-01-01 UTC
  uint32_t externalAttrs = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
  // A file whose sizes can reach 0xFFFFFFFF or more: its local header announces the Zip64
  // forms, so that a reader of the stream takes its data descriptor's sizes as 8 bytes.
  bool zip64Local = false;
};

// The fields of a directory entry or a file entry (file entries carry a data descriptor).
EntryRecord directoryRecord(std::string name, int64_t modified, uint32_t externalAttrs);
// `reach` is the most that either of its sizes can come to (zip64Local when 0xFFFFFFFF or
// more).
EntryRecord fileRecord(std::string name, int64_t modified, uint32_t externalAttrs, uint64_t reach = 0);

// Whether the entry's sizes need the Zip64 forms (either size 0xFFFFFFFF or more).
bool sizesNeedZip64(const EntryRecord& e);

// Whether the entry takes the Zip64 forms where a reader of the stream meets them: its
// local header announced them (zip64Local), or its sizes need them (a file that grew
// past 4 GiB while it was read).
bool usesZip64(const EntryRecord& e);

// Local file header: CRC-32 and sizes 0, version needed 20, extra field = the time
// fields. With zip64Local: version needed 45, both sizes 0xFFFFFFFF, and after the time
// fields a Zip64 field of 16 bytes whose two sizes are 0 (they follow in the data
// descriptor). The name must fit 16 bits (ZipWriter checks it).
std::string localHeader(const EntryRecord& e);

// Data descriptor of a file entry: signature, CRC-32, compressed and uncompressed size,
// 4 bytes each or 8 bytes each when usesZip64.
std::string dataDescriptor(const EntryRecord& e);

// Central directory header. When a size or the local header offset is 0xFFFFFFFF or
// more, a Zip64 field (uncompressed, compressed, offset) follows the time fields and
// all three header fields it carries hold 0xFFFFFFFF, as readers require; version
// needed is 45 whenever it has that field or usesZip64.
std::string centralHeader(const EntryRecord& e);

// The end of the archive after a central directory of `cdSize` bytes at `cdOffset`
// holding `entries` headers: a Zip64 end record and locator when needed (65535 entries
// or more, or a size or offset of 0xFFFFFFFF or more), then the end record.
std::string endRecords(uint64_t entries, uint64_t cdSize, uint64_t cdOffset);

}  // namespace dravo::archive
