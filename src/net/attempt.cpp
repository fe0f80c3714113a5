/*
 * Runs one request's tries in a loop: each try's status, failure and Retry-After value go to
 * decideAfterTry, whose answer ends the loop, resends at once or waits and retries. A resend
 * raises only the count of tries; a retry also moves the retry number on. The caller's result is
 * reset first, and its reply is filled only by the try that ends the loop.
 */
#include "net/attempt.h"

#include <ctime>
#include <thread>

#include "util/ascii.h"

namespace dravo::net {

namespace {

class SystemRetryClock final : public RetryClock {
 public:
  long long unixSeconds() override { return static_cast<long long>(std::time(nullptr)); }
  void sleep(std::chrono::seconds wait) override { std::this_thread::sleep_for(wait); }
};

// Of repeated headers the last one wins; nullptr when there is none.
const std::string* findRetryAfter(const Reply& reply) {
  const std::string* found = nullptr;
  for (const auto& h : reply.headers) {
    if (equalsNoCase(h.name, "Retry-After")) found = &h.value;
  }
  return found;
}

}  // namespace

RetryClock& systemRetryClock() {
  static SystemRetryClock clock;
  return clock;
}

Status sendWithRetries(const Request& request, const AttemptOptions& options, AttemptResult& result) {
  RetryClock& clock = options.clock ? *options.clock : systemRetryClock();
  const Exchanger& send = options.exchanger ? options.exchanger : Exchanger(exchange);
  result = AttemptResult{};
  bool resent = false;
  for (int retry = 1;; ) {
    // With retries at 2, retry numbers 1 and 2 are not last and 3 is.
    const bool lastTry = retry > options.retries;
    ExchangeOptions exchangeOptions = options.exchange;
    exchangeOptions.freshConnection = resent;
    exchangeOptions.bodyWanted = [lastTry](int status) { return bodyWanted(status, lastTry); };
    Reply reply;
    ++result.tries;
    Status err = send(request, reply, exchangeOptions);
    TryOutcome outcome;
    outcome.status = reply.status;
    outcome.retryAfter = findRetryAfter(reply);
    if (err) {
      // An error that came without a kind must still count as a failure.
      outcome.failure = reply.failure == Failure::none ? Failure::other : reply.failure;
      outcome.reused = reply.reused;
    } else {
      result.replied = bodyWanted(reply.status, lastTry);
      if (reply.status < 200 || reply.status > 299) {
        err = exchangeError(request.method, reply.url.redacted(), "unexpected status " + reply.statusText);
      }
    }
    // Must come before reply is moved, since outcome points into its headers.
    const TryDecision d = decideAfterTry(outcome, retry, options.retries, resent, clock.unixSeconds());
    if (d.next == Next::done || !err) {
      result.reply = std::move(reply);
      return err;
    }
    if (d.next == Next::resend) {
      resent = true;
      continue;
    }
    result.replied = false;
    if (options.onRetry) options.onRetry(RetryNotice{retry, d.wait, &*err});
    clock.sleep(d.wait);
    // The retry after a wait no longer demands a fresh connection.
    resent = false;
    ++retry;
  }
}

}  // namespace dravo::net
