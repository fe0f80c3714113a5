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
  std::string httpProxyName = "HTTP_PROXY";  // the variable it came from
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

// A proxy to go through: its address, and the account it asks for, if any.
struct Proxy {
  std::string url;          // "http://host:port", "https://...", "socks5://...", "socks5h://..."; empty: direct
  bool hasUser = false;     // the address carried user info
  std::string user{};       // percent-decoded
  std::string password{};   // percent-decoded

  bool operator==(const Proxy&) const = default;
};

// The proxy for a target URL, with an explicit port and without user info (the
// account is given apart, so no address that reaches the HTTP library holds a
// password), or an empty url for a direct connection. The user info is found as URL
// parsers find it: the last '@' of the authority, which ends at the first '/', '?' or
// '#'. Failures: "invalid proxy address %q: %v" (the address with its password shown
// as "xxxxx", and a reason that holds no part of it), and the refusal of HTTP_PROXY in
// a CGI environment.
Status chooseProxy(const ProxyEnv& env, const Url& target, Proxy& proxy);

// Whether a NO_PROXY list names the host (port: the target's effective port). Entries
// are separated by commas: "*" matches all; a name matches itself and its subdomains;
// ".name" only its subdomains; an IP address itself; "addr/bits" a range; any entry
// may end in ":port" and then matches that port only.
bool noProxyMatches(const std::string& list, const std::string& host, const std::string& port);

}  // namespace dravo::net
