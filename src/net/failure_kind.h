#pragma once
// What a failed request comes to in the attempt policy's terms (net/retry.h decides
// what follows): the facts the exchange gathered about the request, judged in one place.
#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "net/retry.h"

namespace dravo::net {

struct TransferEnd {
  CURLcode rc = CURLE_OK;
  std::string message;         // the library's text for rc
  bool ourSide = false;        // the file could not be read, or the reply's bytes could not be taken
  bool handshakeTimedOut = false;
  bool stalled = false;
  long connectCode = 0;        // the proxy's answer to the tunnel's request; 0: none
  long proxyCode = 0;          // CURLINFO_PROXY_ERROR for a SOCKS proxy's failure
  bool tls = false;            // the request went to an https address
  bool tlsDone = false;        // its TLS handshake was complete
  int64_t headerBytes = 0;     // reply header bytes read as whole lines
  bool replyBytesKnown = false;
  int64_t replyBytes = 0;      // how much of the reply arrived on the wire, read or not (0: none)
  bool headerComplete = false; // the reply's header, up to its blank line, was read
  bool redirect = false;       // ... and it is a redirect's
};

// A proxy's answer to CONNECT that says it could not reach the server: 500 (a proxy
// that words "unable to connect" so), 502, 503 and 504.
bool proxyCouldNotReach(long connectCode);

// The judgement. A failure to connect is also: a TLS handshake that the peer broke off
// (reset, or closed), a proxy's word that it could not reach the server, and a SOCKS
// proxy's reply "connection refused", "host unreachable", "network unreachable" or
// "TTL expired". A SOCKS proxy that cannot resolve the name is a failed lookup. A
// request lost before any byte of its reply came is `lost`; one lost after the reply's
// first byte and before its header was whole is not retried, however few bytes came.
Failure failureKind(const TransferEnd& end);

}  // namespace dravo::net
