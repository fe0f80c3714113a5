// The quoted forms of texts in messages, and the UTF-8 decoding beneath them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "util/quote.h"

using namespace dravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Every invalid byte is written as an escape, so the quoted form is valid UTF-8.
  DRAVO_FUZZ_CHECK(isValidUtf8(quote(text)));
  DRAVO_FUZZ_CHECK(isValidUtf8(backquoteOrQuote(text)));
  if (canBackquote(text)) DRAVO_FUZZ_CHECK(isValidUtf8(text));
  (void)backquoteOrQuoteList(fuzz::fields(data, size));
  (void)plainList(fuzz::fields(data, size));
  if (size > 0) (void)quoteChar(data[0]);

  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t cp = decodeUtf8(text, i, len);
    DRAVO_FUZZ_CHECK(len >= 1 && i + len <= text.size());
    (void)isPrintable(cp);
  }
  return 0;
}
