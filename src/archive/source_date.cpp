#include "archive/source_date.h"

#include "util/quote.h"

namespace dravo::archive {

Status parseSourceDateEpoch(const std::optional<std::string>& value, std::optional<int64_t>& latest) {
  latest.reset();
  if (!value || value->empty()) return std::nullopt;
  int64_t n = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9' || n > (INT64_MAX - (c - '0')) / 10) {
      return fail("SOURCE_DATE_EPOCH " + quote(*value) +
                  " is not a time: give the seconds since 1970-01-01 UTC in decimal digits, such as 1700000000");
    }
    n = n * 10 + (c - '0');
  }
  latest = n;
  return std::nullopt;
}

}  // namespace dravo::archive
