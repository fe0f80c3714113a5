#pragma once
// The one libcurl handle of the process and the setting of its options. The handle lives
// as long as the process, so its connection cache is the pool of idle connections that a
// later exchange reuses; each request puts it back to its defaults on the way out.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace dravo::net {

// The handle; null when the library could not be started, and cause then tells why.
CURL* processHandle(std::string& cause);

// Sets the handle's options one after the other and keeps the first failure.
struct HandleOptions {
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

// The settings every request of ours shares: HTTP/1.1 over http or https only, the
// connect limit, TCP keep-alive, the pool's size and age, no signals, no redirects of the
// library's own, and certificates always verified against the platform's trust locations.
void setTransportOptions(HandleOptions& o);

// Puts the handle back to its defaults on the way out of a request, so that it keeps no
// pointer to this request's error buffer, header lists, URL or hop state. Connections
// stay in its pool.
struct ResetOnExit {
  CURL* h;
  ~ResetOnExit() { curl_easy_reset(h); }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The lines as the library's list; null when it ran out of memory on the way.
Slist makeList(const std::vector<std::string>& lines);

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;

}  // namespace dravo::net
