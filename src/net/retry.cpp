/*
 * Decides whether and when a failed request is sent again, and reads the settings and dates this
 * needs. After a try, its outcome is sorted into an immediate resend, a retry after a wait, or the
 * end. The wait comes from the server's Retry-After when a reply brought a usable one, else from a
 * doubling delay, and both are capped. The current time is passed in, so the decisions read no
 * clock.
 */
#include "net/retry.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::net {

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the end of the counted year.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For 1970-01-01 the year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 584388 + 135080
  // - 719468 gives day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

Status parseStallSeconds(const std::string& value, double& out) {
  if (value.empty()) {
    out = 300;
    return std::nullopt;
  }
  const size_t dot = value.find('.');
  const bool plain = dot == std::string::npos
                         ? allDigits(value)
                         : allDigits(std::string_view(value).substr(0, dot)) &&
                               allDigits(std::string_view(value).substr(dot + 1));
  // The digit check comes first because strtod would also accept signs, exponents, hexadecimal and
  // "inf". A very long run of digits still overflows to infinity, which the finite test refuses.
  // On failure out is left alone.
  const double seconds = plain ? std::strtod(value.c_str(), nullptr) : 0;
  if (!plain || !(seconds > 0) || !std::isfinite(seconds)) {
    return fail("DRAVO_STALL_TIMEOUT " + quote(value) +
                " is not a stall limit: give a positive number of seconds, such as 300 or 2.5");
  }
  out = seconds;
  return std::nullopt;
}

bool retryableStatus(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool parseHttpDate(const std::string& text, long long& out) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string_view t = text;
  // The length is tested first, which keeps the fixed positions after it in range. The weekday's
  // letters are not checked.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT") {
    return false;
  }
  auto number = [&](size_t at, size_t len, long long& v) {
    if (!allDigits(t.substr(at, len))) return false;
    v = std::strtoll(std::string(t.substr(at, len)).c_str(), nullptr, 10);
    return true;
  };
  long long day, year, hour, minute, second;
  const size_t month = kMonths.find(t.substr(8, 3));
  // A month must start at a multiple of 3, or "anF" would be found across two names; "Nov" is at
  // 30 and gives month 11. Second 60 is let through for leap seconds.
  if (month == std::string_view::npos || month % 3 != 0 || !number(5, 2, day) || !number(12, 4, year) ||
      !number(17, 2, hour) || !number(20, 2, minute) || !number(23, 2, second) || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  out = daysFromCivil(year, static_cast<unsigned>(month / 3 + 1), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second;
  return true;
}

std::chrono::seconds retryWait(int retry, const std::string* retryAfter, long long now) {
  if (retryAfter) {
    const std::string v = trim(*retryAfter, " \t");
    // Stays -1 when the field is neither a number nor a date, and the doubling delay then applies.
    long long seconds = -1;
    long long when;
    if (allDigits(v)) {
      // More than six digits go straight to the cap, so the conversion cannot overflow.
      seconds = v.size() > 6 ? 60 : std::strtoll(v.c_str(), nullptr, 10);
    } else if (parseHttpDate(v, when)) {
      seconds = when > now ? when - now : 0;
    }
    // Never sooner than a second: a server that always says "0" is not to be flooded.
    if (seconds >= 0) return std::chrono::seconds(seconds < 1 ? 1 : seconds < 60 ? seconds : 60);
  }
  long long wait = 1;
  // Retries 1 to 5 wait 1, 2, 4, 8 and 16 seconds, later ones 30. Stopping at 30 also keeps the
  // doubling from overflowing for a large retry number.
  for (int i = 1; i < retry && wait < 30; ++i) wait *= 2;
  return std::chrono::seconds(wait < 30 ? wait : 30);
}

TryDecision decideAfterTry(const TryOutcome& outcome, int retry, int retries, bool resent, long long now) {
  TryDecision d;
  // A reused connection may have been closed by the server while idle, so its loss says little
  // about the server's state. The request goes out again at once, and resent limits this to one
  // time.
  if (outcome.failure == Failure::lost && outcome.reused && !resent) {
    d.next = Next::resend;
    return d;
  }
  bool transient = false;
  switch (outcome.failure) {
    case Failure::lookup:
    case Failure::connect:
    case Failure::tlsTimeout:
    case Failure::lost:
    case Failure::stalled:
      transient = true;
      break;
    // Once a status has arrived it alone decides, even if the body broke off: a 503 cut short is
    // tried again, a 200 cut short is not.
    case Failure::none:
    case Failure::cutShort:
      transient = retryableStatus(outcome.status);
      break;
    case Failure::proxyRefused:
    case Failure::other:
      break;
  }
  // retry counts from 1: with retries at 3, the third is still made and a fourth is not.
  if (!transient || retry > retries) return d;
  d.next = Next::retry;
  const bool replied = outcome.failure == Failure::none || outcome.failure == Failure::cutShort;
  d.wait = retryWait(retry, replied ? outcome.retryAfter : nullptr, now);
  return d;
}

// The body of a status worth retrying matters only on the last try, when no later reply can
// replace it.
bool bodyWanted(int status, bool lastTry) { return lastTry || !retryableStatus(status); }

}  // namespace dravo::net
