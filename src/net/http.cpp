// The exchange: the chain of requests that redirects lead to, each sent on the process's
// handle with the watches and the reply's header and body readers of its own.
#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "net/failure_kind.h"
#include "net/http_handle.h"
#include "net/redact.h"
#include "net/reply_body.h"
#include "net/reply_header.h"
#include "net/transfer_watch.h"
#include "platform/socket.h"
#include "platform/trust.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::net {

namespace {

// What the library's messages are trimmed of.
constexpr std::string_view kSpace = " \t\r\n";

// A redirect's body is read before the next request only when it is this short (or its
// length is not announced and it turns out so); a longer one is dropped with its
// connection.
constexpr size_t kRedirectBodyLimit = 2048;

// At most this much of what arrived on a connection that broke while the request was
// still being sent is kept to be read as the reply.
constexpr size_t kArrivedLimit = 256 * 1024;

// One request of the chain and what came back for it.
struct Hop {
  Hop(const std::string& method, BodySource* body, const ReplyBody::Sink& out, const bool& writeFailed,
      const std::function<bool(int)>& bodyWanted)
      : method(method), body(body), replyBody(out), writeFailed(writeFailed), bodyWanted(bodyWanted) {}

  // request side
  std::string method;
  BodySource* body;
  Status bodyError;

  // reply
  ReplyHeader header;
  bool redirect = false;  // decided once the header is complete
  bool passOver = false;  // the body is not for the caller: a redirect's, or one not wanted
  bool abandon = false;   // a passed-over body is too long to be worth reading
  size_t redirectBodyBytes = 0;
  bool stopped = false;   // we stopped reading a passed-over body on purpose
  ReplyBody replyBody;    // the final reply's body
  Status decodeError;
  const bool& writeFailed;  // the caller could not take a piece of the body
  const std::function<bool(int)>& bodyWanted;

  // watches
  CURL* handle = nullptr;
  int64_t headerBytes = 0;
  StallWatch stall;
  bool stalled = false;
  HandshakeWatch handshake;
  bool handshakeTimedOut = false;

  // the connection: its socket, once known, and its count of payload arrivals
  // (platform/socket.h) when the request began to be sent and when it was closed, where
  // the system keeps one
  bool socketKnown = false;
  platform::SocketHandle socket = 0;
  bool counting = false;
  uint64_t arrivalsAtStart = 0;
  bool closed = false;
  uint64_t arrivalsAtClose = 0;
  // What had arrived, unread, when the connection was closed before the reply's header
  // was read: a server that answers and closes while the request is still being sent.
  std::string arrived;

  // after the request
  bool reused = false;  // it went over a connection an earlier request had opened
  Failure failure = Failure::none;

  // How much arrived on the connection since the request began to be sent, read or not
  // (0 when nothing did); false where the system does not count it. Without TLS on the
  // socket it is the reply's own.
  bool arrivals(int64_t& out) const {
    if (!counting) return false;
    uint64_t now = arrivalsAtClose;
    if (!closed && !platform::payloadArrivals(socket, now)) return false;
    out = now > arrivalsAtStart ? static_cast<int64_t>(now - arrivalsAtStart) : 0;
    return true;
  }

  // The sockets this request opened and has not closed again (more than one while
  // the addresses of a name race), and the one the previous request ended on, which a
  // request that opens none reuses.
  std::vector<platform::SocketHandle> opened;
  bool lastKnown = false;
  platform::SocketHandle last = 0;

  // The request's bytes begin to go out: its connection is up and ready.
  void sending() {
    if (socketKnown) return;
    if (opened.size() == 1) {
      socket = opened.front();
    } else if (opened.empty() && lastKnown) {
      socket = last;
    } else {
      return;
    }
    socketKnown = true;
    counting = platform::payloadArrivals(socket, arrivalsAtStart);
  }

  // The library closes this request's connection.
  void closing() {
    if (counting && !platform::payloadArrivals(socket, arrivalsAtClose)) counting = false;
    // Through TLS the bytes could not be read here; the library reads what it can.
    if (plainSocket && !header.complete && headerBytes == 0) {
      platform::readWhatArrived(socket, arrived, kArrivedLimit);
    }
    closed = true;
  }

  bool plainSocket = false;  // no TLS on the socket: its bytes are the reply's own

  void headerComplete() {
    redirect = redirectStep(header.status, hasLocation(header.find("Location")), method, body != nullptr).follow;
    passOver = redirect || (bodyWanted && !bodyWanted(header.status));
    if (passOver) {
      if (const Header* len = header.find("Content-Length")) {
        if (std::strtoll(len->value.c_str(), nullptr, 10) > static_cast<long long>(kRedirectBodyLimit)) {
          abandon = true;
        }
      }
      return;
    }
    replyBody.takeEncoding(header.fields);
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  hop->headerBytes += static_cast<int64_t>(n);
  if (hop->header.addLine(std::string_view(data, n))) hop->headerComplete();
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop->passOver) {
    hop->redirectBodyBytes += n;
    if (hop->abandon || hop->redirectBodyBytes > kRedirectBodyLimit) {
      hop->stopped = true;
      return 0;  // closes this connection; the next hop opens another
    }
    return n;
  }
  if (auto err = hop->replyBody.add(std::string_view(data, n))) {
    hop->decodeError = err;
    return 0;
  }
  if (hop->writeFailed) {
    hop->decodeError = writeFailure();
    return 0;
  }
  return n;
}

size_t onRead(char* buf, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  hop->sending();
  size_t got = 0;
  if (auto err = hop->body->read(buf, size * count, got)) {
    hop->bodyError = err;
    return CURL_READFUNC_ABORT;
  }
  return got;
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* hop = static_cast<Hop*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (auto err = hop->body->rewind()) {
    hop->bodyError = err;
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

int onSocket(void* user, curl_socket_t s, curlsocktype) {
  auto* hop = static_cast<Hop*>(user);
  hop->handshake.newConnection = true;
  hop->opened.push_back(static_cast<platform::SocketHandle>(s));
  return CURL_SOCKOPT_OK;
}

// The request whose connection a closing socket may be. Connections outlive requests in
// the pool and keep the close hook's pointer, so it points here, at an object that lives
// as long as the process, and not at a request.
struct SocketTap {
  Hop* current = nullptr;
  bool lastKnown = false;  // the connection the last request ended on, still open
  platform::SocketHandle last = 0;
};
constinit SocketTap socketTap;

struct TapOnExit {
  ~TapOnExit() { socketTap.current = nullptr; }
};

int onCloseSocket(void* user, curl_socket_t s) {
  auto* tap = static_cast<SocketTap*>(user);
  const auto closing = static_cast<platform::SocketHandle>(s);
  if (tap->lastKnown && tap->last == closing) tap->lastKnown = false;
  if (Hop* hop = tap->current) {
    if (hop->socketKnown) {
      if (!hop->closed && hop->socket == closing) hop->closing();
    } else {
      std::erase(hop->opened, closing);
    }
  }
  return platform::closeSocket(static_cast<platform::SocketHandle>(s));
}

CURLcode onTlsStart(CURL*, void*, void* user) {
  static_cast<Hop*>(user)->handshake.begin(Clock::now());
  return CURLE_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(user);
  const auto now = Clock::now();
  if (hop->handshake.overdue(hop->handle, now)) {
    hop->handshakeTimedOut = true;
    return 1;
  }
  int64_t wire = 0;
  if (!hop->arrivals(wire)) wire = 0;
  if (hop->stall.stalled(static_cast<int64_t>(dlnow + ulnow) + hop->headerBytes + wire, now)) {
    hop->stalled = true;
    return 1;
  }
  return 0;
}

// What happened, in the attempt policy's terms (net/failure_kind.h judges it).
Failure failureOf(CURLcode rc, const Hop& hop, const std::string& message) {
  TransferEnd e;
  e.rc = rc;
  e.message = message;
  e.ourSide = hop.bodyError || hop.decodeError;  // the file, or the reply's writer
  e.handshakeTimedOut = hop.handshakeTimedOut;
  e.stalled = hop.stalled;
  if (curl_easy_getinfo(hop.handle, CURLINFO_HTTP_CONNECTCODE, &e.connectCode) != CURLE_OK) e.connectCode = 0;
  if (curl_easy_getinfo(hop.handle, CURLINFO_PROXY_ERROR, &e.proxyCode) != CURLE_OK) e.proxyCode = 0;
  e.tls = hop.handshake.tls;
  curl_off_t connected = 0;
  e.tlsDone = hop.reused || hop.handshake.done ||
              (curl_easy_getinfo(hop.handle, CURLINFO_APPCONNECT_TIME_T, &connected) == CURLE_OK && connected > 0);
  e.headerBytes = hop.headerBytes;
  e.replyBytesKnown = hop.plainSocket && hop.arrivals(e.replyBytes);
  e.headerComplete = hop.header.complete;
  e.redirect = hop.redirect;
  return failureKind(e);
}

// Whether a failed request's TLS refusal was the https proxy's certificate: the target
// is plain http (so the proxy's is the only TLS there is), or the proxy never answered
// the tunnel's request.
bool proxyCertificateRefused(CURL* h, CURLcode rc, const Url& url, const Proxy& proxy) {
  if (!proxy.url.starts_with("https:")) return false;
  if (rc != CURLE_PEER_FAILED_VERIFICATION && rc != CURLE_SSL_CACERT_BADFILE && rc != CURLE_SSL_CONNECT_ERROR &&
      rc != CURLE_SSL_CERTPROBLEM) {
    return false;
  }
  if (url.scheme == "http") return true;
  long connectCode = 0;
  return curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK && connectCode == 0;
}

// A failure to reach the proxy itself: the library's text names only a host and port.
// (Once connected, a proxy that cannot reach the server answers so: a status or a SOCKS
// reply.)
bool proxyUnreached(CURLcode rc, const Proxy& proxy) {
  return !proxy.url.empty() &&
         (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_RESOLVE_PROXY);
}

// What a SOCKS proxy's reply code says, where the library gives only its number.
const char* socksReplyWords(long code) {
  switch (code) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return "general failure";
    case CURLPX_REPLY_NOT_ALLOWED: return "connection not allowed by its rules";
    case CURLPX_REPLY_NETWORK_UNREACHABLE: return "network unreachable";
    case CURLPX_REPLY_HOST_UNREACHABLE: return "host unreachable";
    case CURLPX_REPLY_CONNECTION_REFUSED: return "connection refused";
    case CURLPX_REPLY_TTL_EXPIRED: return "TTL expired";
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: return "command not supported";
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: return "address type not supported";
    default: return nullptr;
  }
}

// The header lines of one request: its length, the caller's fields as this hop sends
// them with the Referer, in name order, and the fields the library would add on its own
// switched off.
std::vector<std::string> requestLines(const std::vector<Header>& first, bool stripped, const std::string& referer,
                                      const BodySource* body) {
  std::vector<std::string> lines;
  if (body) lines.push_back("Content-Length: " + std::to_string(body->size()));
  std::vector<Header> fields = hopHeaders(first, stripped);
  if (!referer.empty()) fields.push_back({"Referer", referer});
  std::stable_sort(fields.begin(), fields.end(), [](const Header& a, const Header& b) { return a.name < b.name; });
  for (const auto& f : fields) lines.push_back(f.name + ": " + f.value);
  lines.push_back("Accept-Encoding: gzip");
  // An empty value leaves the field out.
  for (const char* off : {"Accept:", "Expect:", "Proxy-Connection:", "Transfer-Encoding:"}) lines.push_back(off);
  return lines;
}

// Reads what had arrived, unread, on a connection that broke while the request was
// still being sent, as the reply, when it begins with a status line and holds the whole
// header; its body is taken as far as it came. False when it is no such reply.
bool takeArrived(Hop& hop) {
  const std::string& a = hop.arrived;
  if (!a.starts_with("HTTP/")) return false;
  std::string lines = a;  // the callbacks take writable bytes, as the library gives them
  size_t pos = 0;
  while (!hop.header.complete) {
    const size_t nl = lines.find('\n', pos);
    if (nl == std::string::npos) return false;
    onHeader(lines.data() + pos, 1, nl + 1 - pos, &hop);
    pos = nl + 1;
  }
  if (pos < lines.size()) onBody(lines.data() + pos, 1, lines.size() - pos, &hop);
  return true;
}

// Sends one request of the chain to url on the handle h and reads its reply into hop.
// Failures read as the exchange's (operation is the first request's method), except a
// failure while the final reply's body is read, which is that failure's own text.
// With fresh, the request goes over a new connection even when the pool holds one.
Status sendHop(CURL* h, const std::string& operation, const Url& url, const Proxy& proxy,
               const std::vector<std::string>& lines, Hop& hop, const ExchangeOptions& options, bool fresh) {
  const std::string target = url.redacted();
  Slist headerList = makeList(lines);
  Slist proxyHeaderList = makeList({"Proxy-Connection:"});
  if (!headerList || !proxyHeaderList) return exchangeError(operation, target, "out of memory");
  char errbuf[CURL_ERROR_SIZE] = "";

  // The URL goes over as a parsed handle, its query percent-encoded where a raw byte
  // would break the request line.
  CurlUrl curlUrl(curl_url());
  if (!curlUrl || curl_url_set(curlUrl.get(), CURLUPART_URL, url.wireForm().c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return exchangeError(operation, target, "URL using bad/illegal format");
  }
  curl_easy_reset(h);
  // Declared after everything the handle is given a pointer to, so it runs first.
  ResetOnExit resetOnExit{h};
  HandleOptions o{h};
  setTransportOptions(o);
  o.set(CURLOPT_CURLU, curlUrl.get());
  o.set(CURLOPT_PROXY, proxy.url.c_str());
  if (fresh) o.set(CURLOPT_FRESH_CONNECT, 1L);
  if (proxy.hasUser) {
    o.set(CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    o.set(CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  }
  o.set(CURLOPT_HTTPHEADER, headerList.get());
  o.set(CURLOPT_PROXYHEADER, proxyHeaderList.get());
  const std::string agent = userAgent();
  o.set(CURLOPT_USERAGENT, agent.c_str());
  o.set(CURLOPT_ERRORBUFFER, errbuf);
  o.set(CURLOPT_HEADERFUNCTION, onHeader);
  o.set(CURLOPT_HEADERDATA, &hop);
  o.set(CURLOPT_WRITEFUNCTION, onBody);
  o.set(CURLOPT_WRITEDATA, &hop);
  o.set(CURLOPT_NOPROGRESS, 0L);
  o.set(CURLOPT_XFERINFOFUNCTION, onProgress);
  o.set(CURLOPT_XFERINFODATA, &hop);
  hop.handle = h;
  hop.stall.seconds = options.stallSeconds;
  hop.handshake.tls = url.scheme == "https";
  hop.plainSocket = url.scheme == "http" && !proxy.url.starts_with("https:");
  o.set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  o.set(CURLOPT_CLOSESOCKETDATA, &socketTap);
  o.set(CURLOPT_SOCKOPTFUNCTION, onSocket);
  o.set(CURLOPT_SOCKOPTDATA, &hop);
  // Not every TLS layer offers this hook (the Windows one does not); without it the
  // handshake is timed otherwise.
  hop.handshake.hook = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onTlsStart) == CURLE_OK;
  if (hop.handshake.hook) o.set(CURLOPT_SSL_CTX_DATA, &hop);
  if (hop.body) {
    if (auto err = hop.body->rewind()) return exchangeError(operation, target, err->message);
    o.set(CURLOPT_POST, 1L);
    o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    o.set(CURLOPT_READFUNCTION, onRead);
    o.set(CURLOPT_READDATA, &hop);
    o.set(CURLOPT_SEEKFUNCTION, onSeek);
    o.set(CURLOPT_SEEKDATA, &hop);
    if (hop.method != "POST") o.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    o.set(CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") o.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (o.rc != CURLE_OK) {
    return exchangeError(operation, target,
                         "cannot set up the HTTP client (option " + std::to_string(static_cast<int>(o.failed)) +
                             "): " + curl_easy_strerror(o.rc));
  }

  CURLcode rc;
  {
    TapOnExit untap;
    socketTap.current = &hop;
    hop.lastKnown = socketTap.lastKnown;
    hop.last = socketTap.last;
    rc = curl_easy_perform(h);
    curl_socket_t kept = CURL_SOCKET_BAD;
    socketTap.lastKnown = curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK && kept != CURL_SOCKET_BAD;
    socketTap.last = static_cast<platform::SocketHandle>(kept);
  }
  long connects = 0;
  hop.reused = curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
  // A server may answer at once and close without reading the rest of the request (a
  // refused login, a file too large): the send fails, but the answer had come.
  if (rc == CURLE_SEND_ERROR && takeArrived(hop)) rc = CURLE_OK;
  const bool gotReply = hop.header.complete;
  if (rc != CURLE_OK && !(hop.passOver && hop.stopped)) {
    const std::string message = errbuf[0] ? trim(errbuf, kSpace) : curl_easy_strerror(rc);
    hop.failure = failureOf(rc, hop, message);
    std::string cause;
    if (hop.handshakeTimedOut) {
      cause = "TLS handshake timeout";
    } else if (hop.stalled) {
      cause = stallCause(options.stallSeconds);
    } else if (hop.bodyError) {
      cause = hop.bodyError->message;
    } else if (hop.decodeError) {
      return hop.decodeError;
    } else {
      cause = message;
      if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) cause += platform::trustAdvice();
      if (rc == CURLE_PROXY) {
        long code = 0;
        if (curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &code) == CURLE_OK) {
          if (const char* said = socksReplyWords(code)) cause += ": the proxy answered \"" + std::string(said) + "\"";
        }
      }
      if (proxyCertificateRefused(h, rc, url, proxy) || proxyUnreached(rc, proxy)) {
        cause = "proxy " + quote(proxy.url) + ": " + cause;
      }
    }
    if (rc == CURLE_OUT_OF_MEMORY && hop.headerBytes > 0 && !gotReply) {
      cause = "a line of the reply's header is longer than the 100 KB allowed";  // the library's limit
    }
    // Once the final reply's header is in, what fails is the reading of its body: the
    // status that came is said with it.
    if (gotReply && !hop.redirect) {
      return exchangeError(operation, target, "the reply " + hop.header.statusText + " was cut short: " + cause);
    }
    return exchangeError(operation, target, cause);
  }
  if (!gotReply) return exchangeError(operation, target, "no reply");
  return std::nullopt;
}

}  // namespace

std::string operationWord(const std::string& method) {
  std::string w = method;
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(w[i]))
                                    : std::tolower(static_cast<unsigned char>(w[i])));
  }
  return w;
}

Error writeFailure() { return fail("Failed writing body"); }

Error exchangeError(const std::string& method, const std::string& url, const std::string& cause) {
  return fail(operationWord(method) + " " + quote(url) + ": " + cause);
}

Status exchange(const Request& request, Reply& reply, const ExchangeOptions& options) {
  const ProxyEnv& env = options.proxyEnv ? *options.proxyEnv : processProxyEnv();
  reply.failure = Failure::none;
  reply.reused = false;
  std::string startCause;
  CURL* h = processHandle(startCause);
  if (!h) return exchangeError(request.method, request.url.redacted(), startCause);
  // The first piece the caller cannot take ends the exchange; nothing more goes to it.
  bool writeFailed = false;
  const ReplyBody::Sink out = [&](std::string_view bytes) {
    if (!writeFailed && options.onBody && !options.onBody(bytes)) writeFailed = true;
  };

  Url url = request.url;
  std::string method = request.method;
  BodySource* body = request.body;
  bool stripped = false;  // credentials left out from here on
  std::string referer;

  for (int sent = 1;; ++sent) {
    const std::string target = url.redacted();
    Proxy proxy;
    if (auto err = chooseProxy(env, url, proxy)) return exchangeError(request.method, target, err->message);
    const std::vector<std::string> lines = requestLines(request.headers, stripped, referer, body);
    Hop hop(method, body, out, writeFailed, options.bodyWanted);
    if (auto err = sendHop(h, request.method, url, proxy, lines, hop, options, options.freshConnection)) {
      reply.failure = hop.failure == Failure::none ? Failure::other : hop.failure;
      reply.reused = hop.reused;
      if (reply.failure == Failure::cutShort) {
        reply.status = hop.header.status;
        reply.statusText = hop.header.statusText;
        reply.url = url;
        reply.headers = std::move(hop.header.fields);
      }
      return err;
    }

    if (!hop.redirect) {
      if (auto err = hop.replyBody.finish()) return err;
      reply.status = hop.header.status;
      reply.statusText = hop.header.statusText;
      reply.url = url;
      reply.headers = std::move(hop.header.fields);
      return std::nullopt;
    }

    const Header* location = hop.header.find("Location");
    const RedirectStep step = redirectStep(hop.header.status, true, method, body != nullptr);
    Url ref;
    if (auto err = parseUrlReference(location->value, ref)) {
      return exchangeError(request.method, target,
                           "failed to parse Location header " + quote(redactAddress(location->value)) + ": " +
                               err->message);
    }
    Url next = resolveReference(url, ref);
    if (const auto refused = refuseRedirect(url, next, step, sent, hop.header.statusText)) {
      return exchangeError(request.method, refused->namesNext ? next.redacted() : target, refused->cause);
    }
    if (!stripped && !keepsCredentials(request.url, next)) stripped = true;
    referer = refererFor(url, next);
    method = step.method;
    if (!step.keepBody) body = nullptr;
    url = next;
  }
}

}  // namespace dravo::net
