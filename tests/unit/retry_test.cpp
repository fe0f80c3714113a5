// The retry rules and the two number settings of an exchange.
#include <gtest/gtest.h>

#include <string>

#include "net/retry.h"

namespace dravo::net {
namespace {

TEST(Retry, StallLimitTakesPlainPositiveSecondsOnly) {
  const struct {
    const char* value;
    double want;  // 0: refused
  } cases[] = {
      {"", 300},    {"300", 300}, {"2.5", 2.5}, {"0.1", 0.1}, {"007", 7}, {"0", 0},    {"0.0", 0},
      {"-1", 0},    {"abc", 0},   {"2s", 0},    {"inf", 0},   {"nan", 0}, {"1e400", 0}, {" 5", 0},
      {"5 ", 0},    {"0x10", 0},  {".5", 0},    {"5.", 0},    {"+5", 0},  {"1.2.3", 0},
  };
  for (const auto& c : cases) {
    double got = -1;
    const Status err = parseStallSeconds(c.value, got);
    if (c.want > 0) {
      EXPECT_FALSE(err) << c.value;
      EXPECT_EQ(got, c.want) << c.value;
    } else {
      ASSERT_TRUE(err) << c.value;
      EXPECT_EQ(err->message, "DRAVO_STALL_TIMEOUT \"" + std::string(c.value) +
                                  "\" is not a stall limit: give a positive number of seconds, such as 300 or 2.5");
    }
  }
}

TEST(Retry, StatusesThatSayTryLater) {
  for (int s = 100; s < 600; ++s) {
    const bool want = s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
    EXPECT_EQ(retryableStatus(s), want) << s;
  }
}

TEST(Retry, WaitsDoubleUpTo30SecondsOrFollowRetryAfterUpTo60) {
  const long long now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const int doubling[] = {1, 2, 4, 8, 16, 30, 30};
  for (int retry = 1; retry <= 7; ++retry) EXPECT_EQ(retryWait(retry, nullptr, now).count(), doubling[retry - 1]);
  EXPECT_EQ(retryWait(1000000, nullptr, now).count(), 30);
  const struct {
    const char* retryAfter;
    long long want;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {" 7 ", 7},
      {"60", 60},
      {"61", 60},
      {"99999999999999999999", 60},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sun, 06 Nov 1994 10:00:00 GMT", 60},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},  // already past
      // Not a number of seconds nor a date: the doubling waits (retry 3 here).
      {"soon", 4},
      {"-5", 4},
      {"1.5", 4},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 4},
  };
  for (const auto& c : cases) {
    const std::string v = c.retryAfter;
    EXPECT_EQ(retryWait(3, &v, now).count(), c.want) << v;
  }
}

TEST(Retry, HttpDates) {
  long long t = 0;
  ASSERT_TRUE(parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT", t));
  EXPECT_EQ(t, 0);
  ASSERT_TRUE(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", t));
  EXPECT_EQ(t, 784111777);
  ASSERT_TRUE(parseHttpDate("Tue, 29 Feb 2028 23:59:59 GMT", t));
  EXPECT_EQ(t, 1835481599);
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 06 ovD 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(parseHttpDate(bad, t)) << bad;
  }
}

}  // namespace
}  // namespace dravo::net
