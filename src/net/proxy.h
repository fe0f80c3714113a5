#pragma once
// Which proxy an exchange goes through, decided from the environment by our own rules
// (the HTTP library never reads the environment itself).
#include <functional>
#include <optional>
#include <string>

#include "net/url.h"
#include "util/error.h"

namespace dravo::net {

// The proxy-related environment, read once per process.
struct ProxyEnv {
  std::string httpProxy;      // HTTP_PROXY, else http_proxy
  std::string httpsProxy;     // HTTPS_PROXY, else https_proxy
  std::string noProxy;        // NO_PROXY, else no_proxy
  bool cgi = false;           // REQUEST_METHOD is set and not empty
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Upper-case name first; an unset or empty upper-case variable falls back to the
// lower-case one.
ProxyEnv proxyEnvFrom(const EnvLookup& lookup);

// The process environment, read at the first call.
const ProxyEnv& processProxyEnv();

// The proxy for a target URL, as an absolute URL with an explicit port
// ("http://[user:pass@]host:port", "https://...", "socks5://...", "socks5h://..."), or
// the empty text for a direct connection. Failures: "invalid proxy address %q: %v"
// (the address with its password hidden), and the refusal of HTTP_PROXY in a CGI
// environment.
Status chooseProxy(const ProxyEnv& env, const Url& target, std::string& proxy);

// Whether a NO_PROXY list names the host (port: the target's effective port). Entries
// are separated by commas: "*" matches all; a name matches itself and its subdomains;
// ".name" only its subdomains; an IP address itself; "addr/bits" a range; any entry
// may end in ":port" and then matches that port only.
bool noProxyMatches(const std::string& list, const std::string& host, const std::string& port);

// A proxy address fit for a message: the password of its user info becomes "xxxxx".
std::string redactProxy(const std::string& address);

}  // namespace dravo::net
