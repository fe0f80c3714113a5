// The retry rules, the attempt policy that performs them (over a stand-in exchange and
// a clock that only counts), and the two number settings of an exchange.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/attempt.h"
#include "net/failure_kind.h"
#include "net/retry.h"

namespace dravo::net {
namespace {

// A want of 0 marks a refused text, so "0" and "0.0", though well formed, sit with the malformed
// ones: a limit must be above zero. The empty text is accepted and gives 300, the default. Signs,
// blanks, a unit, an exponent and a point without digits on both sides are refused.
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
    // No row wants -1, so a parser that reported success without writing its result would fail the
    // comparison below.
    double got = -1;
    const Status err = parseStallSeconds(c.value, got);
    if (c.want > 0) {
      EXPECT_FALSE(err) << c.value;
      EXPECT_EQ(got, c.want) << c.value;
    } else {
      // ASSERT rather than EXPECT, because the next check dereferences err.
      ASSERT_TRUE(err) << c.value;
      // The message carries the text exactly as it was given, blanks included, so " 5" is shown
      // with its leading space.
      EXPECT_EQ(err->message, "DRAVO_STALL_TIMEOUT \"" + std::string(c.value) +
                                  "\" is not a stall limit: give a positive number of seconds, such as 300 or 2.5");
    }
  }
}

// The six statuses are a closed list, not a class: 501 and 505 are server errors too and must
// still come back false.
TEST(Retry, StatusesThatSayTryLater) {
  // Walking the whole span from 100 to 599 catches a status wrongly added as well as one wrongly
  // dropped.
  for (int s = 100; s < 600; ++s) {
    const bool want = s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
    EXPECT_EQ(retryableStatus(s), want) << s;
  }
}

// Two sources of a wait are checked: the doubling by retry number, and Retry-After, which replaces
// the doubling when it can be read and is held between 1 and 60 seconds. The time is passed in, so
// a date gives the same wait on every run.
TEST(Retry, WaitsDoubleUpTo30SecondsOrFollowRetryAfterFrom1UpTo60) {
  const long long now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // Retry 6 would double to 32 and is cut to 30; from there the wait stays level.
  const int doubling[] = {1, 2, 4, 8, 16, 30, 30};
  // Retries count from 1, hence the index of retry - 1. The null pointer means that the reply had
  // no Retry-After.
  for (int retry = 1; retry <= 7; ++retry) EXPECT_EQ(retryWait(retry, nullptr, now).count(), doubling[retry - 1]);
  // A million doublings fit no integer type, so the cap has to hold without the power being
  // computed.
  EXPECT_EQ(retryWait(1000000, nullptr, now).count(), 30);
  // Dates are measured from now, 08:49:37: 08:50:07 is 30 seconds ahead and is used as it is,
  // 10:00:00 is 4223 seconds ahead and is cut to 60, and a past or present date is raised to 1.
  const struct {
    const char* retryAfter;
    long long want;
  } cases[] = {
      {"0", 1},  // never sooner than a second: a server that says 0 would be flooded
      {"1", 1},
      {"5", 5},
      {" 7 ", 7},
      {"60", 60},
      {"61", 60},
      {"99999999999999999999", 60},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sun, 06 Nov 1994 10:00:00 GMT", 60},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 1},  // already past
      {"Sun, 06 Nov 1994 08:49:37 GMT", 1},  // now
      // Not a number of seconds nor a date: the doubling waits (retry 3 here).
      {"soon", 4},
      {"-5", 4},
      {"1.5", 4},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 4},
  };
  for (const auto& c : cases) {
    const std::string v = c.retryAfter;
    // Retry 3 is used because its doubling wait, 4, is wanted by none of the rows with a readable
    // header; a 4 therefore shows that the header was ignored.
    EXPECT_EQ(retryWait(3, &v, now).count(), c.want) << v;
  }
}

// One form of date is accepted: fixed width, English month names and GMT. The good dates cover
// second 0 of the Unix clock, the moment the other tests use as now, and the last second of a leap
// day.
TEST(Retry, HttpDates) {
  long long t = 0;
  ASSERT_TRUE(parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT", t));
  EXPECT_EQ(t, 0);
  ASSERT_TRUE(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", t));
  EXPECT_EQ(t, 784111777);
  ASSERT_TRUE(parseHttpDate("Tue, 29 Feb 2028 23:59:59 GMT", t));
  EXPECT_EQ(t, 1835481599);
  // Apart from the empty text, each is the valid date above with one part spoiled: zone, month,
  // width of the day, hour, day 0. "ovD" is there for a search in month names run together: in
  // "JanFeb...NovDec" it is found at offset 31, which is not a multiple of three, so a hit alone
  // does not prove a month.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 06 ovD 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(parseHttpDate(bad, t)) << bad;
  }
}

// One scripted try: a failure of the given kind, or a reply.
struct Step {
  Failure failure = Failure::none;  // none: a reply
  // Stays 0 when the connection failed before a status came; a reply cut short keeps the status
  // that had arrived, since the policy decides by it.
  int status = 0;
  std::string retryAfter;  // sent as "Retry-After" when not empty
  std::string body;
  // Passed on for a failure only; a step that replies leaves the reply's own flag untouched.
  bool reused = false;
};

// What the policy asked of each try, and a clock that only adds up the waits.
struct Script final : RetryClock {
  // Played front to back, one step for each call of the exchanger. Fill it before run().
  std::vector<Step> steps;
  long long now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  std::vector<long long> waits;
  std::vector<bool> fresh;        // each try: over a new connection
  std::vector<bool> wantedStatus; // each reply: its body was wanted
  std::vector<int> notices;       // each retry announced: its number
  std::string shown;              // the bodies that reached onBody
  // Index of the step to play next. After a run it is also the number of steps played, which the
  // tests compare with the size of the script to see that none was left over.
  size_t next = 0;

  long long unixSeconds() override { return now; }
  // Returns at once but moves the clock on, so a date in a later Retry-After is measured from
  // after the earlier waits, as it would be with a real clock.
  void sleep(std::chrono::seconds wait) override {
    waits.push_back(wait.count());
    now += wait.count();
  }

  // Wires the policy to this object through callbacks that hold this, so the object must outlive
  // the call. Nothing is reset at the start: the position in the script, the waits and the notices
  // would carry over, which is why the tests build a new Script for each run.
  Status run(int retries, AttemptResult& result) {
    AttemptOptions o;
    o.retries = retries;
    o.clock = this;
    o.exchange.onBody = [this](std::string_view b) {
      shown += b;
      return true;
    };
    o.onRetry = [this](const RetryNotice& n) {
      // An announced retry must say what made it necessary.
      EXPECT_TRUE(n.cause);
      notices.push_back(n.retry);
    };
    // Takes the place of the network. It notes what the policy asked for, then answers from the
    // script, either as a failure or as a reply.
    o.exchanger = [this](const Request& req, Reply& reply, const ExchangeOptions& eo) -> Status {
      // One try too many is recorded as a test failure and answered with an error, instead of
      // reading past the end of the steps. ADD_FAILURE does not end the test, so the return is
      // needed.
      if (next >= steps.size()) {
        ADD_FAILURE() << "try " << next + 1 << " was not expected";
        return fail("no more");
      }
      const Step& s = steps[next++];
      // Noted before the outcome is looked at, so failed tries have an entry too; wantedStatus
      // below gets one for replies alone.
      fresh.push_back(eo.freshConnection);
      // The error text is the same for all kinds of failure, so the policy can tell them apart
      // only by what is put into reply here.
      if (s.failure != Failure::none) {
        reply.failure = s.failure;
        reply.status = s.status;
        reply.reused = s.reused;
        return exchangeError(req.method, req.url.toString(), "failed");
      }
      reply.status = s.status;
      // Ends up in the final error: a 503 gives "unexpected status 503 Reason".
      reply.statusText = std::to_string(s.status) + " Reason";
      reply.url = req.url;
      if (!s.retryAfter.empty()) reply.headers.push_back({"retry-after", s.retryAfter});
      // The status is put to the policy before any body is delivered, so the body of a reply that
      // is about to be retried can be held back. Without a bodyWanted callback the body counts as
      // wanted.
      const bool wanted = !eo.bodyWanted || eo.bodyWanted(s.status);
      wantedStatus.push_back(wanted);
      if (wanted) eo.onBody(s.body);
      // The exchange itself succeeded, even with a 503; judging the status is left to the policy.
      return std::nullopt;
    };
    Request req;
    // A Status that holds a value is an error, so EXPECT_FALSE means that the address was parsed.
    EXPECT_FALSE(parseAbsoluteUrl("http://repo.example:8081/up?repository=raw", req.url));
    return sendWithRetries(req, o, result);
  }
};

// The default body is not empty, so one that is passed on by mistake would show up in shown.
Step reply(int status, std::string retryAfter = "", std::string body = "b") {
  return Step{Failure::none, status, std::move(retryAfter), std::move(body)};
}
// Status 0: the connection failed before any reply. Set reused for a failure on a connection that
// an earlier request had used.
Step failed(Failure f, bool reused = false) { return Step{f, 0, "", "", reused}; }
// The reply's status came, then the connection was lost inside its body.
Step cutShort(int status) { return Step{Failure::cutShort, status, "", "", false}; }

// Each script must be played to its exact end. Stopping early leaves next short of the size, and
// going on too long trips the exchanger's own check, so a row fixes the number of tries as well as
// the waits.
TEST(Attempt, RetriesWhatIsTransientWithTheWaitsTheRulesGive) {
  const struct Case {
    const char* what;
    // Tries allowed beyond the first: 2 lets three steps run.
    int retries;
    std::vector<Step> steps;
    // One entry for each retry, so its length also gives the number of notices expected.
    std::vector<long long> waits;
    bool ok;
  } cases[] = {
      {"503 twice, then stored", 2, {reply(503, "1"), reply(503, "3"), reply(201)}, {1, 3}, true},
      {"408 backs off", 5, {reply(408), reply(408), reply(201)}, {1, 2}, true},
      {"500 backs off", 5, {reply(500), reply(500), reply(201)}, {1, 2}, true},
      {"502 backs off", 5, {reply(502), reply(502), reply(201)}, {1, 2}, true},
      {"504 backs off", 5, {reply(504), reply(504), reply(201)}, {1, 2}, true},
      {"429 runs out", 1, {reply(429, "1"), reply(429, "1")}, {1}, false},
      {"Retry-After 0 still waits a second", 3, {reply(503, "0"), reply(503, "0"), reply(503, "0"), reply(503, "0")},
       {1, 1, 1}, false},
      {"a date in Retry-After", 1, {reply(503, "Sun, 06 Nov 1994 08:49:47 GMT"), reply(200)}, {10}, true},
      {"no retries asked", 0, {reply(503)}, {}, false},
      {"404 is not retried", 3, {reply(404)}, {}, false},
      {"501 is not retried", 3, {reply(501)}, {}, false},
      {"connect failure", 1, {failed(Failure::connect), reply(204)}, {1}, true},
      {"reset before the reply", 1, {failed(Failure::lost), reply(204)}, {1}, true},
      {"stall before the reply", 1, {failed(Failure::stalled), reply(204)}, {1}, true},
      {"other failures are not retried", 3, {failed(Failure::other)}, {}, false},
      {"a proxy's refusal is not retried", 3, {failed(Failure::proxyRefused)}, {}, false},
      {"name lookup failure", 2, {failed(Failure::lookup), failed(Failure::lookup), reply(201)}, {1, 2}, true},
      {"TLS handshake past its limit", 1, {failed(Failure::tlsTimeout), reply(201)}, {1}, true},
      {"a 503 cut short", 1, {cutShort(503), reply(201)}, {1}, true},
      {"a 200 cut short is the outcome", 3, {cutShort(200)}, {}, false},
      {"a 404 cut short is the outcome", 3, {cutShort(404)}, {}, false},
      {"the backoff doubles to 30", 7,
       {reply(500), reply(500), reply(500), reply(500), reply(500), reply(500), reply(500), reply(201)},
       {1, 2, 4, 8, 16, 30, 30},
       true},
  };
  for (const auto& c : cases) {
    Script s;
    s.steps = c.steps;
    AttemptResult result;
    const Status err = s.run(c.retries, result);
    EXPECT_EQ(!err, c.ok) << c.what;
    // Counted by the script itself; the next check holds the policy's own count against the same
    // number.
    EXPECT_EQ(s.next, c.steps.size()) << c.what;
    EXPECT_EQ(result.tries, static_cast<int>(c.steps.size())) << c.what;
    EXPECT_EQ(s.waits, c.waits) << c.what;
    // Notices must number the retries from 1 without gaps: two waits call for {1, 2}, and no waits
    // for an empty list.
    std::vector<int> numbers;
    for (size_t i = 1; i <= c.waits.size(); ++i) numbers.push_back(static_cast<int>(i));
    EXPECT_EQ(s.notices, numbers) << c.what;
  }
}

// With one retry allowed, the first 503 will be tried again, so its body is declined; the second
// is the outcome, so its body goes through.
TEST(Attempt, OnlyTheKeptReplysBodyIsShownAndItsStatusDecides) {
  Script s;
  s.steps = {reply(503, "1", "busy"), reply(503, "1", "still busy")};
  AttemptResult result;
  const Status err = s.run(1, result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Post \"http://repo.example:8081/up?repository=raw\": unexpected status 503 Reason");
  EXPECT_EQ(s.wantedStatus, (std::vector<bool>{false, true}));
  EXPECT_EQ(s.shown, "still busy");
  // An error and a reply can come together: the run failed because of the status, yet the reply is
  // there to be looked at.
  EXPECT_TRUE(result.replied);
  EXPECT_EQ(result.reply.status, 503);

  // The same result goes into this run and the next, so the checks also show that values left by
  // an earlier run are replaced.
  Script ok;
  ok.steps = {reply(502, "", "bad gateway"), reply(201, "", "stored")};
  ASSERT_FALSE(ok.run(3, result));
  EXPECT_EQ(ok.shown, "stored");
  EXPECT_TRUE(result.replied);
  EXPECT_EQ(result.reply.status, 201);

  Script failedTry;
  failedTry.steps = {failed(Failure::other)};
  ASSERT_TRUE(failedTry.run(0, result));
  // The run before left replied true, so false here means that it was cleared.
  EXPECT_FALSE(result.replied);
}

// A server may close an idle connection just as it is used again, so a loss there says little
// about the request. The re-send has its own allowance: it happens with 0 retries, without a wait
// and without a notice.
TEST(Attempt, ALossOnAReusedConnectionIsSentOnceMoreOnANewOneUncounted) {
  Script s;
  s.steps = {failed(Failure::lost, true), reply(201)};
  AttemptResult result;
  EXPECT_FALSE(s.run(0, result));
  EXPECT_EQ(s.fresh, (std::vector<bool>{false, true}));
  EXPECT_TRUE(s.waits.empty());
  EXPECT_TRUE(s.notices.empty());

  // Lost again on the new connection: that is the outcome, without retries...
  Script again;
  again.steps = {failed(Failure::lost, true), failed(Failure::lost)};
  EXPECT_TRUE(again.run(0, result));
  EXPECT_EQ(again.fresh, (std::vector<bool>{false, true}));
  // The re-send is not charged as a retry but does count as a try.
  EXPECT_EQ(result.tries, 2);

  // ...and a retry, counted, with them; a fresh connection is asked for by the re-send only.
  Script retried;
  // Traced: the reused connection is lost, so a re-send goes out on a new one; that is lost too,
  // so retry 1 follows after 1 second; it meets a reused connection and is lost, which earns
  // another re-send; its loss finds no retry left. The allowance for a re-send is thus renewed by
  // each counted retry.
  retried.steps = {failed(Failure::lost, true), failed(Failure::lost), failed(Failure::lost, true),
                   failed(Failure::lost)};
  EXPECT_TRUE(retried.run(1, result));  // the loss on the second new connection ends the one retry
  EXPECT_EQ(retried.fresh, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(retried.waits, (std::vector<long long>{1}));
  EXPECT_EQ(retried.notices, (std::vector<int>{1}));

  // Not reused, or a failure other than a loss: no re-send.
  for (const Step& first : {failed(Failure::lost, false), failed(Failure::stalled, true), failed(Failure::other, true)}) {
    // A single step is enough, because an unwanted re-send would find the script empty and be
    // reported by the exchanger.
    Script none;
    none.steps = {first};
    EXPECT_TRUE(none.run(0, result));
    EXPECT_EQ(none.fresh, (std::vector<bool>{false}));
  }
}

// Puts single decisions to the function directly, which reaches states that are awkward to script,
// such as a retry number already past the limit.
TEST(Attempt, DecisionTable) {
  // Rows point at this string instead of copying it, so it has to live as long as the table.
  const std::string five = "5";
  const long long now = 784111777;
  const struct {
    TryOutcome outcome;
    // The number the next retry would have, counted from 1, and how many are allowed. Retry 3 of 3
    // still goes ahead, retry 4 of 3 does not.
    int retry, retries;
    // True once the re-send for this try has been used; a further loss then needs a counted retry
    // or ends the run.
    bool resent;
    Next next;
    // Compared for Next::retry alone; in the other rows the 0 is a filler. The connect row shows
    // that a Retry-After without a reply is ignored: retry 2 waits 2 seconds, not 5.
    long long wait;
  } cases[] = {
      {{Failure::none, false, 200, nullptr}, 1, 3, false, Next::done, 0},
      {{Failure::none, false, 503, &five}, 1, 3, false, Next::retry, 5},
      {{Failure::none, false, 503, &five}, 4, 3, false, Next::done, 0},  // none left
      {{Failure::lost, true, 0, nullptr}, 1, 0, false, Next::resend, 0},
      {{Failure::lost, true, 0, nullptr}, 1, 0, true, Next::done, 0},
      {{Failure::lost, true, 0, nullptr}, 1, 2, true, Next::retry, 1},
      {{Failure::connect, false, 0, &five}, 2, 2, false, Next::retry, 2},  // Retry-After is a reply's
      {{Failure::other, false, 0, nullptr}, 1, 9, false, Next::done, 0},
      {{Failure::proxyRefused, true, 0, nullptr}, 1, 9, false, Next::done, 0},
      {{Failure::cutShort, false, 503, &five}, 1, 1, false, Next::retry, 5},
      {{Failure::cutShort, false, 201, nullptr}, 1, 1, false, Next::done, 0},
      {{Failure::lookup, false, 0, nullptr}, 3, 3, false, Next::retry, 4},
      {{Failure::tlsTimeout, true, 0, nullptr}, 1, 1, false, Next::retry, 1},
  };
  for (const auto& c : cases) {
    const TryDecision d = decideAfterTry(c.outcome, c.retry, c.retries, c.resent, now);
    EXPECT_EQ(d.next, c.next) << c.outcome.status << " " << c.retry;
    if (d.next == Next::retry) {
      EXPECT_EQ(d.wait.count(), c.wait) << c.outcome.status << " " << c.retry;
    }
  }
}

}  // namespace
}  // namespace dravo::net

namespace dravo::net {
namespace {

TransferEnd ended(CURLcode rc, std::string message = "") {
  TransferEnd e;
  e.rc = rc;
  e.message = std::move(message);
  return e;
}

// The result code alone does not settle the kind. The same CURLE_RECV_ERROR is a failed connect, a
// loss or neither, depending on how far the handshake had come and how many bytes had arrived, so
// the helpers below each set one further fact.
TEST(FailureKind, WhatHappenedJudgedInOnePlace) {
  // Leaves tlsDone at its default, so these ends fall inside the handshake.
  auto tls = [](CURLcode rc, std::string message) {
    TransferEnd e = ended(rc, std::move(message));
    e.tls = true;
    return e;
  };
  // Code and text are the same for each tunnel, so connectCode alone separates a gateway that
  // could not get through (502) from a refusal (403).
  auto tunnel = [](long code) {
    TransferEnd e = ended(CURLE_COULDNT_CONNECT, "CONNECT tunnel failed");
    e.connectCode = code;
    return e;
  };
  auto socks = [](long code) {
    TransferEnd e = ended(CURLE_PROXY);
    e.proxyCode = code;
    return e;
  };
  // Sets the bytes on the wire apart from the bytes of complete header lines. With 16 and 0 the
  // status line was broken off: no line had arrived, yet the reply had begun, so it is no longer a
  // plain loss.
  auto afterBytes = [](CURLcode rc, int64_t wire, int64_t lines) {
    TransferEnd e = ended(rc);
    e.replyBytesKnown = true;
    e.replyBytes = wire;
    e.headerBytes = lines;
    return e;
  };
  // Differs from the row "reset read in the handshake" by tlsDone alone, and that turns the result
  // from connect into lost.
  TransferEnd handshakeDone = tls(CURLE_RECV_ERROR, "Recv failure: Connection reset by peer");
  handshakeDone.tlsDone = true;
  // A send error whose cause lies on this end; it must come out as other, a kind that is not
  // retried.
  TransferEnd ourSide = ended(CURLE_SEND_ERROR);
  ourSide.ourSide = true;
  const struct {
    const char* what;
    TransferEnd end;
    Failure want;
  } cases[] = {
      // A TLS handshake the peer broke off: a front end that restarts.
      {"reset at accept", tls(CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: Connection reset by peer in connection to x:443"), Failure::connect},
      {"closed after the hello", tls(CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to x:443"), Failure::connect},
      {"eof", tls(CURLE_SSL_CONNECT_ERROR, "error:0A000126:SSL routines::unexpected eof while reading"), Failure::connect},
      {"schannel", tls(CURLE_SSL_CONNECT_ERROR, "schannel: failed to receive handshake, SSL/TLS connection failed"), Failure::connect},
      {"reset before the handshake began", tls(CURLE_SSL_CONNECT_ERROR, "getpeername() failed with errno 10057: Socket is not connected"), Failure::connect},
      {"reset read in the handshake", tls(CURLE_RECV_ERROR, "Recv failure: Connection reset by peer"), Failure::connect},
      // A refusal the peer stated, and a certificate refused, stay.
      {"alert", tls(CURLE_SSL_CONNECT_ERROR, "error:0A000410:SSL routines::sslv3 alert handshake failure"), Failure::other},
      {"no TLS there", tls(CURLE_SSL_CONNECT_ERROR, "error:0A00010B:SSL routines::wrong version number"), Failure::other},
      {"certificate", tls(CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate"), Failure::other},
      {"reset after the handshake", handshakeDone, Failure::lost},
      // A proxy that could not reach the server, and one that refuses.
      {"CONNECT 500", tunnel(500), Failure::connect},
      {"CONNECT 502", tunnel(502), Failure::connect},
      {"CONNECT 503", tunnel(503), Failure::connect},
      {"CONNECT 504", tunnel(504), Failure::connect},
      {"CONNECT 403", tunnel(403), Failure::proxyRefused},
      {"CONNECT 407", tunnel(407), Failure::proxyRefused},
      {"SOCKS refused", socks(CURLPX_REPLY_CONNECTION_REFUSED), Failure::connect},
      {"SOCKS host unreachable", socks(CURLPX_REPLY_HOST_UNREACHABLE), Failure::connect},
      {"SOCKS network unreachable", socks(CURLPX_REPLY_NETWORK_UNREACHABLE), Failure::connect},
      {"SOCKS cannot resolve", socks(CURLPX_RESOLVE_HOST), Failure::lookup},
      {"SOCKS not allowed", socks(CURLPX_REPLY_NOT_ALLOWED), Failure::other},
      {"SOCKS login refused", socks(CURLPX_USER_REJECTED), Failure::other},
      // Before the reply: no byte on the wire, whatever the lines say.
      {"reset, nothing came", afterBytes(CURLE_RECV_ERROR, 0, 0), Failure::lost},
      {"reset inside the status line", afterBytes(CURLE_RECV_ERROR, 16, 0), Failure::other},
      {"closed after one byte", afterBytes(CURLE_GOT_NOTHING, 1, 0), Failure::other},
      {"bytes not counted, no line", ended(CURLE_RECV_ERROR), Failure::lost},
      {"our side", ourSide, Failure::other},
  };
  for (const auto& c : cases) EXPECT_EQ(failureKind(c.end), c.want) << c.what;
}

}  // namespace
}  // namespace dravo::net
