/*
 * Turns the variable's text into an optional time limit, with separate refusals for oversized
 * numbers and malformed text.
 */
#include "archive/source_date.h"

#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::archive {

Status parseSourceDateEpoch(const std::optional<std::string>& value, std::optional<int64_t>& latest) {
  // Cleared first, so a refusal leaves no earlier time behind.
  latest.reset();
  if (!value || value->empty()) return std::nullopt;
  uint64_t n = 0;
  if (!parseDecimal(*value, INT64_MAX, n)) {
    // Digits alone fail only past the limit, such as 9223372036854775808.
    if (allDigits(*value)) {
      return fail("SOURCE_DATE_EPOCH " + quote(*value) +
                  " is too large: the seconds since 1970-01-01 UTC go up to 9223372036854775807");
    }
    return fail("SOURCE_DATE_EPOCH " + quote(*value) +
                " is not a time: give the seconds since 1970-01-01 UTC in decimal digits, such as 1700000000");
  }
  // Fits: the parse was capped at INT64_MAX.
  latest = static_cast<int64_t>(n);
  return std::nullopt;
}

}  // namespace dravo::archive
