#pragma once
// When an upload is tried again, and after how long: the pure rules behind
// DRAVO_RETRIES (read by the number rule of settings/env_rules.h), and the parsing of
// DRAVO_STALL_TIMEOUT.
#include <chrono>
#include <string>

#include "util/error.h"

namespace dravo::net {

// DRAVO_STALL_TIMEOUT: a positive number of seconds in plain decimal ("300", "2.5");
// empty gives 300. Anything else is refused with a reason that names the variable.
Status parseStallSeconds(const std::string& value, double& out);

// The replies that say "try later": 408, 429, 500, 502, 503 and 504.
bool retryableStatus(int status);

// The wait before retry number `retry` (1 for the first): 1, 2, 4 ... seconds, at most
// 30; or, when the reply carried a "Retry-After" of whole seconds or an HTTP date, that
// long, at most 60 (a date in the past waits 0). `now` is the time an HTTP date is
// measured from, in seconds since 1970.
std::chrono::seconds retryWait(int retry, const std::string* retryAfter, long long now);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") in seconds since 1970; false when the
// text is not one.
bool parseHttpDate(const std::string& text, long long& out);

}  // namespace dravo::net
