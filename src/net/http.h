#pragma once
// One HTTP/1.1 exchange: a request, the redirects it leads to under our own policy, and
// the final reply, whose body is handed on piece by piece as it arrives. Built on one
// libcurl handle kept for the process, so a later exchange reuses an earlier one's idle
// connection; between exchanges the handle holds no pointer into a finished one.
//
// Transport settings: 30 s to open a connection, 10 s for the TLS handshake of a new
// https connection (apart from the 30 s), TCP keep-alive every 30 s, idle connections
// kept for at most 90 s, gzip requested and decoded, no cookies, and a stall limit: when
// no byte moves in either direction for stallSeconds the exchange fails (bytes that
// arrive count as they arrive, where the system counts them, not as whole lines). A server's
// certificate is always verified against the platform's trust locations (platform/trust.h),
// and so is an https proxy's; a refusal of the proxy's certificate names the proxy.
//
// The exchange's parts each read on their own: http_handle (the process's handle and its
// settings), reply_header and reply_body (the reply as it arrives, gzip decoded), and
// transfer_watch (the stall limit and the TLS handshake's limit); http.cpp holds the
// chain of requests that redirects lead to.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/proxy.h"
#include "net/redirect.h"
#include "net/retry.h"
#include "net/url.h"
#include "util/error.h"

namespace dravo::net {

// A request body of known length that can be produced again from its start.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;
  virtual Status rewind() = 0;
  // Up to n bytes; got == 0 only at the end of the body.
  virtual Status read(char* buf, size_t n, size_t& got) = 0;
};

struct Request {
  std::string method = "POST";
  Url url;                      // absolute
  std::vector<Header> headers;  // the program's own fields, in the order they are sent
  BodySource* body = nullptr;   // sent with "Content-Length"; never chunked
};

struct Reply {
  int status = 0;
  std::string statusText;  // code and reason as the server sent them: "404 Not Found"
  Url url;                 // the URL that gave this reply
  std::vector<Header> headers;
  // When the exchange failed: how (net/retry.h decides what follows from it), and
  // whether the request that failed went over a connection an earlier one had opened.
  Failure failure = Failure::none;
  bool reused = false;
};

struct ExchangeOptions {
  const ProxyEnv* proxyEnv = nullptr;  // nullptr: the process environment
  double stallSeconds = 300;
  // Receives the final reply's body in pieces as they arrive, decoded when it came
  // gzip-encoded; nothing of a redirect's body. Unset: the body is read and dropped.
  // Returns false when the bytes could not be taken: the exchange ends there and fails
  // with "Failed writing body".
  std::function<bool(std::string_view)> onBody;
  // Whether the final reply's body goes to onBody, by the reply's status (unset: it
  // does). A body not wanted is passed over as a redirect's is. The attempt policy
  // (net/attempt.h) sets it for a reply that will be tried again.
  std::function<bool(int status)> bodyWanted;
  // Every request goes over a new connection, even when the pool holds one.
  bool freshConnection = false;
};

// "Post" for "POST": the operation word of failure texts.
std::string operationWord(const std::string& method);

// "%s %q: %s" with the operation word, the URL (its password, if any, already shown as
// "xxxxx") and the cause.
Error exchangeError(const std::string& method, const std::string& url, const std::string& cause);

// "Failed writing body": the reply's bytes could not be taken where they go.
Error writeFailure();

// The User-Agent sent: the HTTP library's product token, "curl/<version>".
std::string userAgent();

// Runs the exchange: one request, and the requests its redirects lead to. A redirect
// is refused as net/redirect.h says (from https to plain http, one that would drop the
// file, the tenth): the exchange fails before anything goes to it. Nothing is sent twice
// here: net/attempt.h decides that. Failures read "Post \"<url>\": <cause>"; a failure
// while the final reply's body is read says the status that came: "Post \"<url>\": the
// reply <code reason> was cut short: <cause>" (what had arrived before it has gone to
// onBody). Any status is a reply, not a failure, and so is a reply that had arrived,
// whole header and all, when the connection broke while the request was still being
// sent over plain TCP (a server that answers at once and closes without reading the
// file): the bytes left unread on the socket as the library closes it are read as the
// reply. No password, neither the proxy's nor one in a URL, is part of any text.
Status exchange(const Request& request, Reply& reply, const ExchangeOptions& options = {});

}  // namespace dravo::net
