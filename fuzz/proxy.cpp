// The proxy choice: the proxy variables and NO_PROXY against a target URL. Fields:
// HTTP_PROXY, HTTPS_PROXY, NO_PROXY, the target URL, REQUEST_METHOD (CGI when not empty).
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "net/proxy.h"
#include "net/url.h"

using namespace dravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::fields(data, size);
  net::ProxyEnv env;
  env.httpProxy = fuzz::field(f, 0);
  env.httpsProxy = fuzz::field(f, 1);
  env.noProxy = fuzz::field(f, 2);
  env.cgi = !fuzz::field(f, 4).empty();

  net::Url target;
  if (net::parseAbsoluteUrl(fuzz::field(f, 3), target)) (void)net::parseAbsoluteUrl("http://repo.test:8081/c", target);
  net::Proxy proxy;
  if (!net::chooseProxy(env, target, proxy)) {
    // The address handed on never holds the account.
    DRAVO_FUZZ_CHECK(proxy.url.find('@') == std::string::npos);
  }
  (void)net::noProxyMatches(env.noProxy, target.host, target.effectivePort());
  (void)net::noProxyMatches(env.noProxy, fuzz::field(f, 3), fuzz::field(f, 1));
  return 0;
}
