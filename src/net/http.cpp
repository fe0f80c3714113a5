#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "net/gzip.h"
#include "net/redact.h"
#include "platform/env.h"
#include "platform/trust.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::net {

namespace {

using Clock = std::chrono::steady_clock;

// What header lines and the library's messages are trimmed of.
constexpr std::string_view kSpace = " \t\r\n";

// Time allowed for a TLS handshake, apart from the time allowed to open the connection.
constexpr std::chrono::seconds kHandshakeLimit{10};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The one handle of the process: its connection cache is the pool of idle connections.
// Null when the library could not be started; cause then tells why.
CURL* processHandle(std::string& cause) {
  static CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  static std::unique_ptr<CURL, EasyDeleter> handle(initialized == CURLE_OK ? curl_easy_init() : nullptr);
  if (initialized != CURLE_OK) {
    cause = std::string("cannot start the HTTP client: ") + curl_easy_strerror(initialized);
  } else if (!handle) {
    cause = "cannot start the HTTP client";
  }
  return handle.get();
}

// Sets the handle's options one after the other and keeps the first failure.
struct Options {
  CURL* h;
  CURLcode rc = CURLE_OK;
  CURLoption failed{};
  template <typename T>
  void set(CURLoption option, T value) {
    if (rc != CURLE_OK) return;
    rc = curl_easy_setopt(h, option, value);
    if (rc != CURLE_OK) failed = option;
  }
};

// Puts the handle back to its defaults on the way out of a request, so that it keeps
// no pointer to this request's error buffer, header lists, URL or hop state.
// Connections stay in its pool.
struct ResetOnExit {
  CURL* h;
  ~ResetOnExit() { curl_easy_reset(h); }
};

// What one request of the chain saw.
struct Hop {
  // request side
  BodySource* body = nullptr;
  Status bodyError;
  std::string method;

  // reply header
  int status = 0;
  std::string statusText;
  std::vector<Header> headers;
  bool headersDone = false;
  bool redirect = false;       // decided once the header is complete
  bool abandon = false;        // a redirect's body is too long to be worth reading
  bool gzip = false;

  // reply body: where the final reply's body goes, never null
  const std::function<void(std::string_view)>* out = nullptr;
  GzipDecoder gunzip;
  Status decodeError;
  size_t redirectBodyBytes = 0;
  size_t rawBodyBytes = 0;
  bool stopped = false;        // we stopped reading a redirect's body on purpose

  // stall watch
  double stallSeconds = 300;
  curl_off_t moved = 0;
  curl_off_t headerBytes = 0;
  Clock::time_point lastMove = Clock::now();
  bool stalled = false;

  // TLS handshake watch, for an https target
  CURL* handle = nullptr;
  bool tls = false;
  bool handshakeHook = false;  // the TLS layer reports the start of a handshake
  bool newConnection = false;  // a socket was opened for this request
  bool handshakeStarted = false;
  bool handshakeDone = false;
  bool handshakeTimedOut = false;
  Clock::time_point handshakeStart;

  const Header* find(const char* name) const {
    for (const auto& h : headers) {
      if (equalsNoCase(h.name, name)) return &h;
    }
    return nullptr;
  }

  void headerComplete() {
    headersDone = true;
    const Header* location = find("Location");
    redirect = redirectStep(status, location != nullptr, method, body != nullptr).follow;
    if (redirect) {
      // Only a short or unannounced redirect body is read before the next hop.
      if (const Header* len = find("Content-Length")) {
        if (std::strtoll(len->value.c_str(), nullptr, 10) > 2048) abandon = true;
      }
      return;
    }
    if (const Header* enc = find("Content-Encoding"); enc && equalsNoCase(trim(enc->value, kSpace), "gzip")) {
      gzip = true;
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const Header& h) {
                                     return equalsNoCase(h.name, "Content-Encoding") ||
                                            equalsNoCase(h.name, "Content-Length");
                                   }),
                    headers.end());
    }
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  hop->headerBytes += static_cast<curl_off_t>(n);
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim reply may have come before.
    hop->headers.clear();
    hop->headersDone = false;
    std::string rest = trim(line, kSpace);
    auto sp = rest.find(' ');
    hop->statusText = sp == std::string::npos ? "" : trim(rest.substr(sp + 1), kSpace);
    hop->status = std::atoi(hop->statusText.c_str());
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (hop->status >= 200) hop->headerComplete();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) hop->headers.push_back({trim(line.substr(0, colon), kSpace), trim(line.substr(colon + 1), kSpace)});
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop->redirect) {
    hop->redirectBodyBytes += n;
    if (hop->abandon || hop->redirectBodyBytes > 2048) {
      hop->stopped = true;
      return 0;  // closes this connection; the next hop opens another
    }
    return n;
  }
  hop->rawBodyBytes += n;
  const auto& out = *hop->out;
  if (hop->gzip) {
    if (auto err = hop->gunzip.feed(std::string_view(data, n), out)) {
      hop->decodeError = err;
      return 0;
    }
    return n;
  }
  out(std::string_view(data, n));
  return n;
}

size_t onRead(char* buf, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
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

int onSocket(void* user, curl_socket_t, curlsocktype) {
  static_cast<Hop*>(user)->newConnection = true;
  return CURL_SOCKOPT_OK;
}

CURLcode onTlsStart(CURL*, void*, void* user) {
  auto* hop = static_cast<Hop*>(user);
  hop->handshakeStarted = true;
  hop->handshakeStart = Clock::now();
  return CURLE_OK;
}

// True once a new connection's TLS handshake has run past its limit. Where the TLS
// layer gives no word of the start, the handshake counts from the moment the new TCP
// connection is up, known by its local port (through a proxy, that includes the
// tunnel's set-up).
bool handshakeOverdue(Hop* hop, Clock::time_point now) {
  if (!hop->tls || hop->handshakeDone) return false;
  curl_off_t done = 0;
  if (curl_easy_getinfo(hop->handle, CURLINFO_APPCONNECT_TIME_T, &done) == CURLE_OK && done > 0) {
    hop->handshakeDone = true;
    return false;
  }
  if (!hop->handshakeStarted) {
    long localPort = 0;
    if (hop->handshakeHook || !hop->newConnection ||
        curl_easy_getinfo(hop->handle, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK || localPort == 0) {
      return false;
    }
    hop->handshakeStarted = true;
    hop->handshakeStart = now;
  }
  return now - hop->handshakeStart >= kHandshakeLimit;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(user);
  const curl_off_t moved = dlnow + ulnow + hop->headerBytes;
  const auto now = Clock::now();
  if (handshakeOverdue(hop, now)) {
    hop->handshakeTimedOut = true;
    return 1;
  }
  if (moved != hop->moved) {
    hop->moved = moved;
    hop->lastMove = now;
    return 0;
  }
  if (std::chrono::duration<double>(now - hop->lastMove).count() >= hop->stallSeconds) {
    hop->stalled = true;
    return 1;
  }
  return 0;
}

std::string stallCause(double seconds) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "connection stalled: no data sent or received for %g seconds", seconds);
  return buf;
}

// Null when the library ran out of memory on the way.
Slist makeList(const std::vector<std::string>& lines) {
  Slist list;
  for (const auto& l : lines) {
    curl_slist* longer = curl_slist_append(list.get(), l.c_str());
    if (!longer) return nullptr;
    list.release();
    list.reset(longer);
  }
  return list;
}

}  // namespace

double stallSecondsFromEnv() {
  const std::string v = platform::getEnv("DRAVO_STALL_TIMEOUT");
  if (v.empty()) return 300;
  char* end = nullptr;
  double s = std::strtod(v.c_str(), &end);
  if (end == v.c_str() || *end != '\0' || !(s > 0)) return 300;
  return s;
}

std::string operationWord(const std::string& method) {
  std::string w = method;
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(w[i]))
                                    : std::tolower(static_cast<unsigned char>(w[i])));
  }
  return w;
}

Error exchangeError(const std::string& method, const std::string& url, const std::string& cause) {
  return fail(operationWord(method) + " " + quote(url) + ": " + cause);
}

std::string userAgent() {
  return std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
}

Status exchange(const Request& request, Reply& reply, const ExchangeOptions& options) {
  const ProxyEnv& env = options.proxyEnv ? *options.proxyEnv : processProxyEnv();
  std::string startCause;
  CURL* h = processHandle(startCause);
  if (!h) return exchangeError(request.method, request.url.redacted(), startCause);

  Url url = request.url;
  std::string method = request.method;
  BodySource* body = request.body;
  bool stripped = false;
  std::string referer;

  for (int sent = 1;; ++sent) {
    const std::string target = url.redacted();
    Proxy proxy;
    if (auto err = chooseProxy(env, url, proxy)) return exchangeError(request.method, target, err->message);

    std::vector<std::string> lines;
    if (body) lines.push_back("Content-Length: " + std::to_string(body->size()));
    std::vector<Header> fields = hopHeaders(request.headers, stripped);
    if (!referer.empty()) fields.push_back({"Referer", referer});
    std::stable_sort(fields.begin(), fields.end(), [](const Header& a, const Header& b) { return a.name < b.name; });
    for (const auto& f : fields) lines.push_back(f.name + ": " + f.value);
    lines.push_back("Accept-Encoding: gzip");
    // Fields libcurl would add on its own; an empty value leaves them out.
    for (const char* off : {"Accept:", "Expect:", "Proxy-Connection:", "Transfer-Encoding:"}) lines.push_back(off);
    Slist headerList = makeList(lines);
    Slist proxyHeaderList = makeList({"Proxy-Connection:"});
    if (!headerList || !proxyHeaderList) return exchangeError(request.method, target, "out of memory");

    Hop hop;
    hop.method = method;
    hop.body = body;
    hop.stallSeconds = options.stallSeconds;
    static const std::function<void(std::string_view)> drop = [](std::string_view) {};
    hop.out = options.onBody ? &options.onBody : &drop;
    char errbuf[CURL_ERROR_SIZE] = "";

    // The URL goes over as a parsed handle, its query percent-encoded where a raw byte
    // would break the request line.
    std::unique_ptr<CURLU, UrlDeleter> curlUrl(curl_url());
    if (!curlUrl || curl_url_set(curlUrl.get(), CURLUPART_URL, url.wireForm().c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
      return exchangeError(request.method, target, "URL using bad/illegal format");
    }
    curl_easy_reset(h);
    // Declared after everything the handle is given a pointer to, so it runs first.
    ResetOnExit resetOnExit{h};
    Options o{h};
    o.set(CURLOPT_CURLU, curlUrl.get());
    o.set(CURLOPT_PROTOCOLS_STR, "http,https");
    o.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    o.set(CURLOPT_PROXY, proxy.url.c_str());
    if (proxy.hasUser) {
      o.set(CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      o.set(CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
    o.set(CURLOPT_NOPROXY, "");
    o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    o.set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    o.set(CURLOPT_HTTPHEADER, headerList.get());
    o.set(CURLOPT_PROXYHEADER, proxyHeaderList.get());
    const std::string agent = userAgent();
    o.set(CURLOPT_USERAGENT, agent.c_str());
    o.set(CURLOPT_CONNECTTIMEOUT, 30L);
    o.set(CURLOPT_TCP_KEEPALIVE, 1L);
    o.set(CURLOPT_TCP_KEEPIDLE, 30L);
    o.set(CURLOPT_TCP_KEEPINTVL, 30L);
    o.set(CURLOPT_MAXCONNECTS, 100L);
    o.set(CURLOPT_MAXAGE_CONN, 90L);
    o.set(CURLOPT_NOSIGNAL, 1L);
    o.set(CURLOPT_FOLLOWLOCATION, 0L);
    o.set(CURLOPT_ERRORBUFFER, errbuf);
    o.set(CURLOPT_HEADERFUNCTION, onHeader);
    o.set(CURLOPT_HEADERDATA, &hop);
    o.set(CURLOPT_WRITEFUNCTION, onBody);
    o.set(CURLOPT_WRITEDATA, &hop);
    o.set(CURLOPT_NOPROGRESS, 0L);
    o.set(CURLOPT_XFERINFOFUNCTION, onProgress);
    o.set(CURLOPT_XFERINFODATA, &hop);
    o.set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    hop.handle = h;
    hop.tls = url.scheme == "https";
    o.set(CURLOPT_SOCKOPTFUNCTION, onSocket);
    o.set(CURLOPT_SOCKOPTDATA, &hop);
    // Not every TLS layer offers this hook (the Windows one does not); without it the
    // handshake is timed otherwise.
    hop.handshakeHook = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onTlsStart) == CURLE_OK;
    if (hop.handshakeHook) o.set(CURLOPT_SSL_CTX_DATA, &hop);
    // Certificates are always verified, against the platform's trust locations. Where the
    // TLS layer checks revocation (the Windows store), an authority whose revocation list
    // cannot be reached or that publishes none is not refused for that alone.
    o.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    const platform::TrustLocations trust = platform::trustLocations();
    if (!trust.caFile.empty()) o.set(CURLOPT_CAINFO, trust.caFile.c_str());
    if (!trust.caDir.empty()) o.set(CURLOPT_CAPATH, trust.caDir.c_str());
    if (body) {
      if (auto err = body->rewind()) return exchangeError(request.method, target, err->message);
      o.set(CURLOPT_POST, 1L);
      o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      o.set(CURLOPT_READFUNCTION, onRead);
      o.set(CURLOPT_READDATA, &hop);
      o.set(CURLOPT_SEEKFUNCTION, onSeek);
      o.set(CURLOPT_SEEKDATA, &hop);
      if (method != "POST") o.set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      o.set(CURLOPT_HTTPGET, 1L);
      if (method != "GET") o.set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (o.rc != CURLE_OK) {
      return exchangeError(request.method, target,
                           "cannot set up the HTTP client (option " + std::to_string(static_cast<int>(o.failed)) +
                               "): " + curl_easy_strerror(o.rc));
    }

    const CURLcode rc = curl_easy_perform(h);
    const bool gotReply = hop.headersDone;
    if (rc != CURLE_OK && !(hop.redirect && hop.stopped)) {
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
        cause = errbuf[0] ? trim(errbuf, kSpace) : curl_easy_strerror(rc);
      }
      // The library's words may quote what it was given; none of it may show a password.
      cause = maskSecrets(std::move(cause), {proxy.password, proxy.rawPassword, options.secret});
      // Once the final reply's header is in, what fails is the reading of its body.
      if (gotReply && !hop.redirect) return fail(cause);
      return exchangeError(request.method, target, cause);
    }
    if (!gotReply) return exchangeError(request.method, target, "no reply");

    if (hop.redirect) {
      const Header* location = hop.find("Location");
      const RedirectStep step = redirectStep(hop.status, true, method, body != nullptr);
      Url ref;
      if (auto err = parseUrlReference(location->value, ref)) {
        return exchangeError(request.method, target,
                             "failed to parse Location header " + quote(redactAddress(location->value)) + ": " +
                                 err->message);
      }
      Url next = resolveReference(url, ref);
      if (sent >= kMaxRequests) {
        return exchangeError(request.method, next.redacted(), "stopped after 10 redirects");
      }
      if (next.scheme != "http" && next.scheme != "https") {
        return exchangeError(request.method, next.redacted(), "unsupported protocol scheme " + quote(next.scheme));
      }
      if (!stripped && !keepsCredentials(request.url.host, next.host)) stripped = true;
      referer = refererFor(url, next);
      method = step.method;
      if (!step.keepBody) body = nullptr;
      url = next;
      continue;
    }

    // An empty body sent as gzip reads as an empty body.
    if (hop.gzip && hop.rawBodyBytes > 0) {
      if (auto err = hop.gunzip.finish()) return err;
    }
    reply.status = hop.status;
    reply.statusText = hop.statusText;
    reply.url = url;
    reply.headers = std::move(hop.headers);
    return std::nullopt;
  }
}

}  // namespace dravo::net
