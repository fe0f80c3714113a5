#pragma once
// When an upload is tried again, and after how long: the pure rules behind
// DRAVO_RETRIES (read by the number rule of settings/env_rules.h) and the re-send on a
// new connection, and the parsing of DRAVO_STALL_TIMEOUT. net/attempt.h performs what
// these rules decide.
#include <chrono>
#include <string>

#include "util/error.h"

namespace dravo::net {

// DRAVO_STALL_TIMEOUT: a positive number of seconds in plain decimal ("300", "2.5");
// empty gives 300. Anything else is refused with a reason that names the variable.
Status parseStallSeconds(const std::string& value, double& out);

// The replies that say "try later": 408, 429, 500, 502, 503 and 504.
bool retryableStatus(int status);

// How an exchange failed, as far as trying it again is concerned. The exchange says
// what happened; the rules below say what is done about it.
enum class Failure {
  none,
  lookup,        // the server's or the proxy's name could not be looked up
  connect,       // no connection could be made: also a TLS handshake the peer broke off,
                 // and a proxy's word that it could not reach the server
  tlsTimeout,    // a TLS handshake ran past its limit
  lost,          // reset or closed before the first byte of the reply arrived
  stalled,       // the stall limit ran out before any byte of the reply
  cutShort,      // the final reply's status came, then the rest of it did not (reset,
                 // closed or stalled inside its body)
  proxyRefused,  // the proxy refused the tunnel's request (403, 407...)
  other,         // anything else
};

// What one try ended with.
struct TryOutcome {
  Failure failure = Failure::none;
  bool reused = false;  // the failed request went over a connection an earlier one had opened
  int status = 0;       // the final reply's status, when one came (failure none or cutShort)
  const std::string* retryAfter = nullptr;  // its "Retry-After" value, when it has one
};

enum class Next {
  done,      // the outcome stands
  resend,    // send again at once on a new connection; not counted as a retry
  retry,     // wait, then try again; counted
};

struct TryDecision {
  Next next = Next::done;
  std::chrono::seconds wait{0};  // for Next::retry
};

// The one decision after a try. `retry` is the number the next retry would have (1 for
// the first), `retries` how many are allowed, `resent` whether this try already was the
// re-send on a new connection, `now` seconds since 1970 (for a "Retry-After" date).
// A request lost on a reused connection before any byte of its reply is sent once more
// on a new one (a server may close a kept connection as it is reused). Retried while
// retries remain, after retryWait: a failed name lookup, a failure to connect, a TLS
// handshake past its limit, a loss or a stall before the reply, and a reply whose status
// says "try later", whole or cut short. Never retried: a proxy's refusal, and every other
// failure.
TryDecision decideAfterTry(const TryOutcome& outcome, int retry, int retries, bool resent, long long now);

// Whether the body of a reply with this status is wanted, or is passed over because the
// reply will be tried again (a try that is not the last).
bool bodyWanted(int status, bool lastTry);

// The wait before retry number `retry` (1 for the first): 1, 2, 4 ... seconds, at most
// 30; or, when the reply carried a "Retry-After" of whole seconds or an HTTP date, that
// long, at least 1 and at most 60 (0, or a date in the past, waits 1). `now` is the time an HTTP date is
// measured from, in seconds since 1970.
std::chrono::seconds retryWait(int retry, const std::string* retryAfter, long long now);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") in seconds since 1970; false when the
// text is not one.
bool parseHttpDate(const std::string& text, long long& out);

}  // namespace dravo::net
