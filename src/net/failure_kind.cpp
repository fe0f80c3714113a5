#include "net/failure_kind.h"

#include <string_view>

namespace dravo::net {

namespace {

// A handshake broken off by the peer, in the words of the TLS layers the library is
// built with: OpenSSL's ("Connection reset by peer", "SSL_ERROR_SYSCALL", "unexpected
// eof while reading") and Schannel's ("failed to receive handshake"; a reset before it
// begins leaves "Socket is not connected" as the first word of the failure). A refusal the
// peer stated (an alert, a protocol it does not speak) is not among them: asking again
// would be answered the same way.
bool brokenOff(const std::string& message) {
  for (const std::string_view sign : {"reset by peer", "SSL_ERROR_SYSCALL", "unexpected eof", "Broken pipe",
                                      "failed to receive handshake", "connection was closed",
                                      "Socket is not connected"}) {
    if (message.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool proxyCouldNotReach(long connectCode) {
  return connectCode == 500 || connectCode == 502 || connectCode == 503 || connectCode == 504;
}

Failure failureKind(const TransferEnd& e) {
  if (e.ourSide) return Failure::other;
  if (e.handshakeTimedOut) return Failure::tlsTimeout;
  if (e.connectCode >= 300) return proxyCouldNotReach(e.connectCode) ? Failure::connect : Failure::proxyRefused;
  if (e.rc == CURLE_PROXY) {
    switch (e.proxyCode) {
      case CURLPX_REPLY_CONNECTION_REFUSED:
      case CURLPX_REPLY_HOST_UNREACHABLE:
      case CURLPX_REPLY_NETWORK_UNREACHABLE:
      case CURLPX_REPLY_TTL_EXPIRED:
        return Failure::connect;
      case CURLPX_RESOLVE_HOST:
        return Failure::lookup;
      default:
        return Failure::other;
    }
  }
  if (e.tls && !e.tlsDone && !e.stalled) {
    switch (e.rc) {
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        if (brokenOff(e.message) || e.rc != CURLE_SSL_CONNECT_ERROR) return Failure::connect;
        return Failure::other;
      default:
        break;
    }
  }
  const bool beforeReply = e.headerBytes == 0 && (!e.replyBytesKnown || e.replyBytes == 0);
  const bool inFinalBody = e.headerComplete && !e.redirect;
  if (e.stalled) return beforeReply ? Failure::stalled : inFinalBody ? Failure::cutShort : Failure::other;
  switch (e.rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::lookup;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // no time limit is set but the connect limit
      return Failure::connect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return beforeReply ? Failure::lost : inFinalBody ? Failure::cutShort : Failure::other;
    default:
      return Failure::other;
  }
}

}  // namespace dravo::net
