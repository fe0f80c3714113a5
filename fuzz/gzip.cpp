// The streaming gzip decoder, fed in pieces of the first byte's size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "net/gzip.h"

using namespace dravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // From 1 to 64 and never 0, or the loop would stand still: a first byte of 130 gives pieces of 3
  // bytes.
  const size_t piece = data[0] % 64 + 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  net::GzipDecoder decoder;
  size_t total = 0;
  const net::GzipDecoder::Sink sink = [&](std::string_view out) {
    DRAVO_FUZZ_CHECK(out.size() <= 64 * 1024);
    total += out.size();
  };
  for (size_t i = 0; i < in.size(); i += piece) {
    // Input the decoder refuses ends the run, so finish is reached only when every piece was
    // accepted.
    if (decoder.feed(in.substr(i, piece), sink)) return 0;
  }
  (void)decoder.finish();
  return 0;
}
