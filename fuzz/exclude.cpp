// Exclusion patterns: reading any text, and matching any name with and without case
// folding. Property: a name's every character escaped is a pattern that reads and
// matches that name, at any depth (for a name that a listing can give). Fields: a pattern, a name.
#include <cstddef>
#include <cstdint>

#include "archive/exclude.h"
#include "fuzz_input.h"
#include "util/utf8.h"

using namespace dravo;
using archive::Exclusions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::fields(data, size);
  const std::string pattern = fuzz::field(f, 0), name = fuzz::field(f, 1);
  Exclusions ex;
  if (!Exclusions::parse({pattern}, ex)) {
    for (const bool fold : {false, true}) (void)ex.verdict(name, fold);
  }
  // One part of a name as a listing gives it: never "." or "..".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return 0;
  std::string escaped;
  for (size_t i = 0; i < name.size();) {
    const Utf8Char c = decodeUtf8At(name, i);
    const size_t len = c.valid ? c.len : 1;
    escaped += '\\';
    escaped.append(name, i, len);
    i += len;
  }
  DRAVO_FUZZ_CHECK(!Exclusions::parse({escaped}, ex));
  for (const bool fold : {false, true}) {
    DRAVO_FUZZ_CHECK(ex.verdict(name, fold) == Exclusions::Verdict::Excluded);
    DRAVO_FUZZ_CHECK(ex.verdict("deep/er/" + name, fold) == Exclusions::Verdict::Excluded);
  }
  return 0;
}
