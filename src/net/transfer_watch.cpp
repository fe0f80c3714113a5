/*
 * Judges from a byte count, curl's timings and the caller's clock whether a transfer stands still
 * or a TLS handshake runs too long; both watches keep state between calls and only report.
 */
#include "net/transfer_watch.h"

#include <cstdio>

#include "net/http.h"

namespace dravo::net {

std::string stallCause(double seconds) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "connection stalled: no data sent or received for %g second%s", seconds,
                seconds == 1 ? "" : "s");
  return buf;
}

bool StallWatch::stalled(int64_t movedNow, Clock::time_point now) {
  if (movedNow != moved) {
    moved = movedNow;
    lastMove = now;
    return false;
  }
  return std::chrono::duration<double>(now - lastMove).count() >= seconds;
}

bool HandshakeWatch::overdue(CURL* handle, Clock::time_point now) {
  if (!tls || done) return false;
  curl_off_t connected = 0;
  if (curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &connected) == CURLE_OK && connected > 0) {
    done = true;
    return false;
  }
  if (!started) {
    long localPort = 0;
    // With a hook, begin() alone sets the start. A reused connection has no handshake to time, and
    // local port 0 means TCP is not up yet.
    if (hook || !newConnection || curl_easy_getinfo(handle, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK ||
        localPort == 0) {
      return false;
    }
    begin(now);
  }
  return now - start >= kHandshakeLimit;
}

}  // namespace dravo::net
