#pragma once
// The attempt policy of an upload: one call sends a request with its re-sends and
// retries and returns what came of it. What is done after each try is decided by
// net/retry.h alone; this file performs it: the tries, the waits (through a clock that
// tests replace) and the announcement of each retry.
#include <chrono>
#include <functional>
#include <string_view>

#include "net/http.h"
#include "net/retry.h"
#include "util/error.h"

namespace dravo::net {

// Time as the policy sees it.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  // Seconds since 1970, for a "Retry-After" date.
  virtual long long unixSeconds() = 0;
  virtual void sleep(std::chrono::seconds wait) = 0;
};

// The system's clock.
RetryClock& systemRetryClock();

// One exchange; net::exchange, or a stand-in in tests.
using Exchanger = std::function<Status(const Request&, Reply&, const ExchangeOptions&)>;

struct RetryNotice {
  int retry = 0;  // 1 for the first
  std::chrono::seconds wait{0};
  const Error* cause = nullptr;  // why the try before it did not succeed
};

struct AttemptOptions {
  int retries = 0;  // DRAVO_RETRIES
  ExchangeOptions exchange;  // its onBody receives the body of the reply that is kept
  // Called before each retry's wait.
  std::function<void(const RetryNotice&)> onRetry;
  RetryClock* clock = nullptr;  // nullptr: the system's
  Exchanger exchanger;          // unset: net::exchange
};

struct AttemptResult {
  // A reply came and its body went whole to onBody (the reply whose status stands).
  bool replied = false;
  Reply reply;
  int tries = 0;  // requests sent from the start, re-sends included
};

// Sends the request, again as net/retry.h decides. Returns nothing when the final reply
// has a 2xx status; else the last try's failure, or "unexpected status <code reason>"
// in the exchange's failure form for a reply of another status. Only the last try's
// reply body reaches onBody: the body of a reply that will be tried again is passed
// over.
Status sendWithRetries(const Request& request, const AttemptOptions& options, AttemptResult& result);

}  // namespace dravo::net
