#include "net/http_handle.h"

#include "net/http.h"
#include "platform/trust.h"

namespace dravo::net {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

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

void setTransportOptions(HandleOptions& o) {
  o.set(CURLOPT_PROTOCOLS_STR, "http,https");
  o.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  o.set(CURLOPT_NOPROXY, "");
  o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  o.set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  o.set(CURLOPT_CONNECTTIMEOUT, 30L);
  o.set(CURLOPT_TCP_KEEPALIVE, 1L);
  o.set(CURLOPT_TCP_KEEPIDLE, 30L);
  o.set(CURLOPT_TCP_KEEPINTVL, 30L);
  o.set(CURLOPT_MAXCONNECTS, 100L);
  o.set(CURLOPT_MAXAGE_CONN, 90L);
  o.set(CURLOPT_NOSIGNAL, 1L);
  o.set(CURLOPT_FOLLOWLOCATION, 0L);
  o.set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  // Certificates are always verified, the server's and an https proxy's alike, against
  // the platform's trust locations. Where the TLS layer checks revocation (the Windows
  // store), an authority whose revocation list cannot be reached or that publishes none
  // is not refused for that alone.
  o.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  o.set(CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  const platform::TrustLocations trust = platform::trustLocations();
  if (!trust.caFile.empty()) {
    o.set(CURLOPT_CAINFO, trust.caFile.c_str());
    o.set(CURLOPT_PROXY_CAINFO, trust.caFile.c_str());
  }
  if (!trust.caDir.empty()) {
    o.set(CURLOPT_CAPATH, trust.caDir.c_str());
    o.set(CURLOPT_PROXY_CAPATH, trust.caDir.c_str());
  }
}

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

std::string userAgent() {
  return std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
}

}  // namespace dravo::net
