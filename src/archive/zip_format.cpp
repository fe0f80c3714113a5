#include "archive/zip_format.h"

#include <algorithm>
#include <cstdint>

#include "util/quote.h"

namespace dravo::archive {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kExtTimeId = 0x5455;
constexpr uint16_t kNtfsId = 0x000A;
constexpr uint16_t kZip64Id = 0x0001;

// Shifts make the output little-endian on every machine: 0x5455 goes out as 55 54. The wider forms
// build on this one, low half first.
void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v));
  put32(b, static_cast<uint32_t>(v >> 32));
}

// Seconds from 1601-01-01 to 1970-01-01, and the NTFS field's tick (100 ns) per second.
constexpr int64_t kNtfsEpochOffset = 11644473600;
constexpr int64_t kNtfsTicks = 10000000;

// Extended timestamp field: ID, size 5, flags 1 (modification time), 32 bits of seconds.
void putExtendedTimestamp(std::string& b, int64_t modified) {
  put16(b, kExtTimeId);
  put16(b, 5);
  b += '\x01';
  put32(b, static_cast<uint32_t>(modified));
}

// NTFS field: ID, size 32, 4 reserved bytes, attribute 1 of size 24: modification,
// access and creation time, each in ticks since 1601-01-01 UTC; nothing for a time outside
// 1601 to the ticks' signed 64-bit range (the year 30828).
void putNtfsTime(std::string& b, int64_t modified) {
  if (modified < -kNtfsEpochOffset || modified > INT64_MAX / kNtfsTicks - kNtfsEpochOffset) return;
  // A time of 0 reads as no time at all (Windows' "not set"): the first instant of 1601 is
  // written one tick later, which shows as the same second.
  const auto ticks = std::max<uint64_t>(static_cast<uint64_t>((modified + kNtfsEpochOffset) * kNtfsTicks), 1);
  put16(b, kNtfsId);
  put16(b, 32);
  put32(b, 0);
  put16(b, 1);
  put16(b, 24);
  for (int i = 0; i < 3; ++i) put64(b, ticks);
}

// The offset can force Zip64 on its own: a small entry that starts past 4 GiB keeps 32-bit sizes
// in its descriptor but gets the extra field in the central directory.
bool centralNeedsZip64(const EntryRecord& e) {
  return sizesNeedZip64(e) || e.localHeaderOffset >= kMax32;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its year and the month
  // arithmetic needs no leap case.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months run from March = 0. Day 0 (1970-01-01) gives era 4, yoe 369, doy 306 and mp 10, hence
  // day 1, month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the extra 1: 369 +
  // 1600 + 1 = 1970.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

std::string timeFields(int64_t unixSeconds) {
  std::string b;
  const bool extended = unixSeconds >= 0 && unixSeconds <= int64_t{UINT32_MAX};
  if (extended) putExtendedTimestamp(b, unixSeconds);
  if (!extended || unixSeconds > INT32_MAX) putNtfsTime(b, unixSeconds);
  return b;
}

DosDateTime dosDateTime(int64_t unixSeconds) {
  constexpr int64_t kFirst = 315532800;   // 1980-01-01 00:00:00
  constexpr int64_t kLast = 4354819198;   // 2107-12-31 23:59:58
  // The year has 7 bits counted from 1980, so a time outside 1980 to 2107 becomes the nearest end
  // instead of wrapping.
  if (unixSeconds < kFirst) unixSeconds = kFirst;
  if (unixSeconds > kLast) unixSeconds = kLast;
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  const int64_t hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
  DosDateTime r;
  // Seconds are stored halved, so an odd one rounds down. 23:59:58 gives 29 + 59 * 32 + 23 * 2048
  // = 49021.
  r.time = static_cast<uint16_t>(second / 2 + minute * 32 + hour * 2048);
  r.date = static_cast<uint16_t>(day + month * 32 + (year - 1980) * 512);
  return r;
}

bool nameNeedsUtf8(std::string_view name) {
  bool special = false;
  for (unsigned char c : name) {
    // The tilde (0x7E) and the backslash count as special too, although they are ASCII.
    if (c < 0x20 || c > 0x7D || c == '\\') {
      special = true;
      break;
    }
  }
  // A name that is not valid UTF-8 goes without the flag, as a plain one does.
  return special && isValidUtf8(name);
}

uint32_t externalAttributes(uint32_t unixMode) {
  uint32_t type = unixMode & kUnixTypeMask;
  switch (type) {
    case kUnixSocket: case kUnixSymlink: case kUnixRegular: case kUnixBlockDevice:
    case kUnixDirectory: case kUnixCharDevice: case kUnixNamedPipe:
      break;
    default:
      // An unknown or missing type is recorded as a regular file.
      type = kUnixRegular;
  }
  const uint32_t perm = unixMode & 0777;
  // The Unix mode takes the high 16 bits, without setuid, setgid and sticky; the low byte holds
  // the DOS attributes, 0x10 for a directory and 0x01 for read-only. Permissions 0555 set
  // read-only, as the owner may not write.
  uint32_t attrs = (type | perm) << 16;
  if (type == kUnixDirectory) attrs |= 0x10;
  if ((perm & 0200) == 0) attrs |= 0x01;
  return attrs;
}

EntryRecord directoryRecord(std::string name, int64_t modified, uint32_t externalAttrs) {
  EntryRecord e;
  // Must come before the move below, which takes the name's text away.
  e.flags = nameNeedsUtf8(name) ? kFlagUtf8 : 0;
  e.name = std::move(name);
  e.method = kMethodStore;
  e.modified = modified;
  e.externalAttrs = externalAttrs;
  return e;
}

EntryRecord fileRecord(std::string name, int64_t modified, uint32_t externalAttrs, uint64_t reach) {
  EntryRecord e = directoryRecord(std::move(name), modified, externalAttrs);
  e.flags |= kFlagDataDescriptor;
  e.method = kMethodDeflate;
  e.zip64Local = reach >= kMax32;
  return e;
}

bool sizesNeedZip64(const EntryRecord& e) {
  // A size equal to kMax32 counts as too large, because that value in a 32-bit field means "see
  // the Zip64 field".
  return e.compressedSize >= kMax32 || e.uncompressedSize >= kMax32;
}

bool usesZip64(const EntryRecord& e) { return e.zip64Local || sizesNeedZip64(e); }

std::string localHeader(const EntryRecord& e) {
  std::string extra = timeFields(e.modified);
  if (e.zip64Local) {
    put16(extra, kZip64Id);
    put16(extra, 16);
    put64(extra, 0);  // uncompressed and compressed size: in the data descriptor
    put64(extra, 0);
  }
  const DosDateTime dt = dosDateTime(e.modified);
  std::string b;
  b.reserve(kLocalHeaderSize + e.name.size() + extra.size());
  put32(b, kLocalSig);
  put16(b, e.zip64Local ? kVersion45 : kVersion20);
  put16(b, e.flags);
  put16(b, e.method);
  put16(b, dt.time);
  put16(b, dt.date);
  put32(b, 0);  // CRC-32, and both sizes: in the data descriptor (or none for a directory)
  put32(b, e.zip64Local ? kMax32 : 0);  // with Zip64: in the Zip64 field, whose sizes defer
  put32(b, e.zip64Local ? kMax32 : 0);
  put16(b, static_cast<uint16_t>(e.name.size()));
  put16(b, static_cast<uint16_t>(extra.size()));
  b += e.name;
  b += extra;
  return b;
}

std::string dataDescriptor(const EntryRecord& e) {
  std::string b;
  put32(b, kDescriptorSig);
  put32(b, e.crc32);
  if (usesZip64(e)) {
    put64(b, e.compressedSize);
    put64(b, e.uncompressedSize);
  } else {
    put32(b, static_cast<uint32_t>(e.compressedSize));
    put32(b, static_cast<uint32_t>(e.uncompressedSize));
  }
  return b;
}

std::string centralHeader(const EntryRecord& e) {
  std::string extra = timeFields(e.modified);
  const bool zip64 = centralNeedsZip64(e);
  if (zip64) {
    put16(extra, kZip64Id);
    put16(extra, 24);
    put64(extra, e.uncompressedSize);
    put64(extra, e.compressedSize);
    put64(extra, e.localHeaderOffset);
  }
  const DosDateTime dt = dosDateTime(e.modified);
  std::string b;
  b.reserve(kCentralHeaderSize + e.name.size() + extra.size());
  put32(b, kCentralSig);
  put16(b, kVersionMadeBy);
  put16(b, zip64 || usesZip64(e) ? kVersion45 : kVersion20);
  put16(b, e.flags);
  put16(b, e.method);
  put16(b, dt.time);
  put16(b, dt.date);
  put32(b, e.crc32);
  if (zip64) {
    put32(b, kMax32);
    put32(b, kMax32);
  } else {
    put32(b, static_cast<uint32_t>(e.compressedSize));
    put32(b, static_cast<uint32_t>(e.uncompressedSize));
  }
  put16(b, static_cast<uint16_t>(e.name.size()));
  put16(b, static_cast<uint16_t>(extra.size()));
  put16(b, 0);  // comment length
  put16(b, 0);  // disk number start
  put16(b, 0);  // internal attributes
  put32(b, e.externalAttrs);
  // Every field that the Zip64 field carries stands at 0xFFFFFFFF in the header.
  put32(b, zip64 ? kMax32 : static_cast<uint32_t>(e.localHeaderOffset));
  b += e.name;
  b += extra;
  return b;
}

std::string endRecords(uint64_t entries, uint64_t cdSize, uint64_t cdOffset) {
  std::string b;
  const bool zip64 = entries >= kMax16 || cdSize >= kMax32 || cdOffset >= kMax32;
  if (zip64) {
    // The Zip64 end record starts right where the central directory ends, so nothing may be
    // written between them.
    const uint64_t recordOffset = cdOffset + cdSize;
    put32(b, kZip64EndSig);
    put64(b, kZip64EndRecordSize - 12);  // size of the rest of the record: 44
    put16(b, kVersion45);                // version made by
    put16(b, kVersion45);                // version needed
    put32(b, 0);                         // this disk
    put32(b, 0);                         // disk of the central directory
    put64(b, entries);
    put64(b, entries);
    put64(b, cdSize);
    put64(b, cdOffset);
    put32(b, kZip64LocatorSig);
    put32(b, 0);  // disk of the Zip64 end record
    put64(b, recordOffset);
    put32(b, 1);  // total disks
    // All three become markers even if one alone was too large: with 70000 entries in a small
    // archive, the sizes too are read from the Zip64 record.
    entries = kMax16;
    cdSize = kMax32;
    cdOffset = kMax32;
  }
  put32(b, kEndSig);
  put16(b, 0);
  put16(b, 0);
  put16(b, static_cast<uint16_t>(entries));
  put16(b, static_cast<uint16_t>(entries));
  put32(b, static_cast<uint32_t>(cdSize));
  put32(b, static_cast<uint32_t>(cdOffset));
  put16(b, 0);  // comment length
  return b;
}

}  // namespace dravo::archive
