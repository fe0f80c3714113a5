#pragma once
// The watches that end a request which has stopped getting anywhere: the stall limit (no
// byte moved in either direction for so long) and the time allowed for the TLS handshake
// of a new https connection.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace dravo::net {

using Clock = std::chrono::steady_clock;

// "connection stalled: no data sent or received for <seconds> seconds" ("1 second").
std::string stallCause(double seconds);

struct StallWatch {
  double seconds = 300;
  int64_t moved = 0;  // bytes moved both ways, as last seen
  Clock::time_point lastMove = Clock::now();

  // Takes the bytes moved so far; true once that count has stood still for `seconds`.
  bool stalled(int64_t movedNow, Clock::time_point now);
};

// Time allowed for a TLS handshake, apart from the time allowed to open the connection.
inline constexpr std::chrono::seconds kHandshakeLimit{10};

struct HandshakeWatch {
  bool tls = false;            // the target is https
  bool hook = false;           // the TLS layer reports the start of a handshake
  bool newConnection = false;  // a socket was opened for this request
  bool started = false;
  bool done = false;
  Clock::time_point start;

  // Called by the TLS layer's hook as a handshake begins.
  void begin(Clock::time_point now) {
    started = true;
    start = now;
  }

  // True once a new connection's TLS handshake has run past its limit. Where the TLS
  // layer gives no word of the start, the handshake counts from the moment the new TCP
  // connection is up, known by its local port (through a proxy, that includes the
  // tunnel's set-up).
  bool overdue(CURL* handle, Clock::time_point now);
};

}  // namespace dravo::net
