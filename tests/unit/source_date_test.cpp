// Reading the latest time an entry may carry from its setting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/source_date.h"

namespace dravo {
namespace {

using namespace archive;
// Unset and empty mean the same: no limit, and no error. The largest 64-bit value is accepted and
// the next one up refused, so the range is checked rather than wrapped.
TEST(SourceDateEpoch, DecimalSecondsOrRefusedNamingTheVariable) {
  const struct {
    std::optional<std::string> value;
    bool ok;
    std::optional<int64_t> latest;
  } cases[] = {
      {std::nullopt, true, std::nullopt}, {"", true, std::nullopt}, {"0", true, 0},
      {"1700000000", true, 1700000000}, {"007", true, 7}, {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, std::nullopt}, {"yesterday", false, std::nullopt},
      {"-5", false, std::nullopt}, {"1.5", false, std::nullopt}, {"+5", false, std::nullopt},
      {" 5", false, std::nullopt}, {"5\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts with a value no row wants, so the rows without a limit, refused ones included, pass
    // only if the parser clears it.
    std::optional<int64_t> latest = 42;
    const Status err = parseSourceDateEpoch(c.value, latest);
    const std::string shown = c.value.value_or("(unset)");
    EXPECT_EQ(!err, c.ok) << shown;
    EXPECT_EQ(latest, c.latest) << shown;
    if (err) {
      // Finding the text at position 0 makes this a test of how the message begins.
      EXPECT_EQ(err->message.rfind("SOURCE_DATE_EPOCH \"", 0), 0u) << err->message;
    }
  }
}

// The two reasons for a refusal need different messages, and the third value, long but ending in a
// letter, shows that length alone must not decide between them.
TEST(SourceDateEpoch, DigitsBeyondTheRangeAreTooLargeNotMalformed) {
  for (const std::string value : {"9223372036854775808", "12345678901234567890", "00000000000000000000000000001x"}) {
    std::optional<int64_t> latest;
    const Status err = parseSourceDateEpoch(value, latest);
    ASSERT_TRUE(err) << value;
    const bool digits = value.back() != 'x';
    // Both phrases are checked for each value, so a message that gave both reasons would fail.
    EXPECT_EQ(err->message.find("is too large") != std::string::npos, digits) << err->message;
    EXPECT_EQ(err->message.find("in decimal digits") != std::string::npos, !digits) << err->message;
  }
}

}  // namespace
}  // namespace dravo
