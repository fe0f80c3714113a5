// The archiver's compressor: the input's bytes cut into pieces of the sizes its header
// names, each compressed on its own (the last one final), the pieces' outputs joined.
// Properties: the joined output inflates (zlib) to exactly the input's bytes and ends where
// the stream ends; the combined CRC-32 and sizes are those of the whole.
//
// Input: one byte n (1 to 4 sizes are used, n % 4 + 1), then n sizes of two bytes each
// (little-endian; 0 is an empty piece that is not the last), then the data.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/compressor.h"
#include "fuzz_input.h"

using namespace dravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] % 4 + 1;
  if (size < 1 + 2 * count) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(data[1 + 2 * i] | size_t{data[2 + 2 * i]} << 8);
  const uint8_t* in = data + 1 + 2 * count;
  const size_t n = size - 1 - 2 * count;

  // The pieces' lengths: the sizes in turn until the data is used up (the last piece the
  // rest); an empty input is one empty piece. Sizes that are all 0 mean one piece.
  if (std::all_of(sizes.begin(), sizes.end(), [](size_t s) { return s == 0; })) sizes = {n};
  std::vector<size_t> cuts;
  for (size_t at = 0, i = 0; at < n; ++i) {
    cuts.push_back(std::min(sizes[i % sizes.size()], n - at));
    at += cuts.back();
  }
  if (cuts.empty()) cuts.push_back(0);

  static archive::PieceCompressor compressor;  // reused, as a worker reuses its own
  archive::CompressedBytes joined;
  archive::CrcAndSizes sums;
  size_t at = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    archive::CrcAndSizes one;
    const size_t before = joined.size();
    DRAVO_FUZZ_CHECK(!compressor.compress(in + at, cuts[i], i + 1 == cuts.size(), joined, one));
    DRAVO_FUZZ_CHECK(one.compressedSize == joined.size() - before);
    DRAVO_FUZZ_CHECK(one.compressedSize <= compressor.bound(cuts[i]));
    archive::appendPiece(sums, one);
    at += cuts[i];
  }
  DRAVO_FUZZ_CHECK(sums.uncompressedSize == n);
  DRAVO_FUZZ_CHECK(sums.compressedSize == joined.size());
  DRAVO_FUZZ_CHECK(sums.crc32 == crc32(0, in, static_cast<uInt>(n)));

  z_stream z{};
  DRAVO_FUZZ_CHECK(inflateInit2(&z, -15) == Z_OK);
  std::vector<uint8_t> out(n + 1);
  z.next_in = joined.data();
  z.avail_in = static_cast<uInt>(joined.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool ended = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == n;
  const bool same = ended && std::equal(in, in + n, out.begin());
  inflateEnd(&z);
  DRAVO_FUZZ_CHECK(ended);
  DRAVO_FUZZ_CHECK(same);
  return 0;
}
