/*
 * Decides from environment variables whether a request goes through a proxy, and turns the proxy's
 * address into a plain URL plus a separate account. The variables are gathered once into a shared
 * record. For a target, the scheme picks the variable, then loopback hosts and the exclusion list
 * can still make the connection direct, and only then is the address parsed and checked. Messages
 * about a bad address are built from its masked form, so they don't show the password.
 */
#include "net/proxy.h"

#include <cstdlib>

#include "net/ip.h"
#include "net/redact.h"
#include "platform/env.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::net {

namespace {

std::string firstSet(const EnvLookup& lookup, const std::string& upper, const std::string& lowerName) {
  auto v = lookup(upper);
  if (v && !v->empty()) return *v;
  v = lookup(lowerName);
  return v ? *v : std::string();
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare host.
void splitHostPort(const std::string& entry, std::string& host, std::string& port) {
  host = entry;
  port.clear();
  if (!entry.empty() && entry[0] == '[') {
    // For "[::1]:8080" the bracket closes at index 4, which gives host "::1" and port "8080".
    // Without a closing bracket the entry stays whole and has no port.
    auto close = entry.find(']');
    if (close != std::string::npos) {
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    }
    return;
  }
  auto colon = entry.rfind(':');
  // More than one colon without brackets is a bare IPv6 address (or a range).
  if (colon != std::string::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// %XX escapes decoded; a '%' that starts no escape stays as it is.
std::string percentDecode(const std::string& s) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a "%4" at the end is copied as it stands, while
    // "%41" becomes "A" and the two digits are skipped.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Why an address does not parse, in words that hold no part of its password: when the
// address parses once its password is masked, the password itself is the cause.
std::string unparsableReason(const std::string& withScheme, const std::string& reason) {
  size_t begin = 0, end = 0;
  if (!passwordSpan(withScheme, begin, end)) return reason;
  Url masked;
  // The second parse sees only the masked text, so its message can be shown. The first parse's
  // reason may quote the password and is returned only when there is none.
  if (auto err = parseAbsoluteUrl(redactAddress(withScheme), masked)) return err->message;
  return "its password holds a character that must be percent-encoded there (\"/\", \"?\", \"#\" or a "
         "control character)";
}

Status parseProxyAddress(const std::string& value, Proxy& proxy) {
  const std::string withScheme = value.find("://") == std::string::npos ? "http://" + value : value;
  auto invalid = [&](const std::string& reason) {
    return fail("invalid proxy address " + quote(redactAddress(value)) + ": " + reason);
  };
  Url u;
  if (auto err = parseAbsoluteUrl(withScheme, u)) return invalid(unparsableReason(withScheme, err->message));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "socks5" && u.scheme != "socks5h") {
    return invalid("unsupported proxy scheme " + quote(u.scheme));
  }
  // The byte is taken as unsigned because a signed char above 0x7f would be negative and pass the
  // comparison.
  for (unsigned char c : u.host) {
    if (c == ' ' || c == '%' || c > 0x7e) return invalid("invalid character in host name " + quote(u.host));
  }
  if (!u.port.empty()) {
    long p = std::strtol(u.port.c_str(), nullptr, 10);
    // The length limit also refuses zero-padded ports: "000080" has six characters, though its
    // value is 80.
    if (u.port.size() > 5 || p < 1 || p > 65535) return invalid("invalid port " + quote(u.port));
  } else {
    u.port = u.scheme == "http" ? "80" : u.scheme == "https" ? "443" : "1080";
  }
  // The result is written only after the last check, so a failure leaves the caller's proxy as it
  // was.
  proxy = Proxy{};
  if (u.hasUserinfo) {
    proxy.hasUser = true;
    // The split comes before decoding, so an escaped colon stays in the user name: "a%3Ab:c" gives
    // user "a:b" and password "c". Without a colon the whole text is the user.
    const size_t colon = u.userinfo.find(':');
    proxy.user = percentDecode(u.userinfo.substr(0, colon));
    if (colon != std::string::npos) {
      proxy.password = percentDecode(u.userinfo.substr(colon + 1));
    }
  }
  u.hasUserinfo = false;
  u.userinfo.clear();
  u.path.clear();
  u.hasQuery = false;
  u.hasFragment = false;
  proxy.url = u.toString();
  return std::nullopt;
}

}  // namespace

ProxyEnv proxyEnvFrom(const EnvLookup& lookup) {
  ProxyEnv env;
  env.httpProxy = firstSet(lookup, "HTTP_PROXY", "http_proxy");
  // A second look at the upper-case variable tells which of the two supplied the value, so that
  // the CGI refusal names the right one.
  const auto upper = lookup("HTTP_PROXY");
  if (!env.httpProxy.empty() && !(upper && !upper->empty())) env.httpProxyName = "http_proxy";
  env.httpsProxy = firstSet(lookup, "HTTPS_PROXY", "https_proxy");
  env.noProxy = firstSet(lookup, "NO_PROXY", "no_proxy");
  auto rm = lookup("REQUEST_METHOD");
  env.cgi = rm && !rm->empty();
  return env;
}

const ProxyEnv& processProxyEnv() {
  // Initialised once, even with several threads calling; later changes to the environment are not
  // seen.
  static const ProxyEnv env = proxyEnvFrom(platform::lookupEnv);
  return env;
}

bool noProxyMatches(const std::string& list, const std::string& rawHost, const std::string& port) {
  // A trailing dot makes a name absolute; it is not part of the name, on either side.
  std::string host = asciiLower(rawHost);
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  IpAddress hostIp;
  const bool hostIsIp = parseIp(host, hostIp);
  size_t pos = 0;
  // The bound includes the list's length, so an empty list or a trailing comma yields one last
  // empty entry, which is skipped.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = asciiLower(trim(list.substr(pos, comma - pos), " \t"));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A range or an address.
    IpAddress net;
    int bits = 0;
    if (parseCidr(entry, net, bits)) {
      if (hostIsIp && cidrContains(net, bits, hostIp)) return true;
      continue;
    }
    std::string name, entryPort;
    splitHostPort(entry, name, entryPort);
    // Ports are compared as text, so an entry's "080" does not match "80".
    if (!entryPort.empty() && entryPort != port) continue;
    IpAddress entryIp;
    if (parseIp(name, entryIp)) {
      if (hostIsIp && entryIp == hostIp) return true;
      continue;
    }
    if (hostIsIp) continue;
    // "*.example.com" becomes ".example.com" and so takes the subdomain rule below, which leaves
    // out example.com itself.
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    if (name.empty() || name == ".") continue;
    if (name[0] == '.') {
      if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0) return true;
      continue;
    }
    if (host == name) return true;
    // The character before the suffix must be a dot: "a.example.com" matches "example.com",
    // "notexample.com" does not.
    if (host.size() > name.size() + 1 && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Status chooseProxy(const ProxyEnv& env, const Url& target, Proxy& proxy) {
  proxy = Proxy{};
  const bool https = target.scheme == "https";
  const std::string& value = https ? env.httpsProxy : env.httpProxy;
  if (value.empty()) return std::nullopt;
  if (isLoopbackHost(target.host)) return std::nullopt;
  if (noProxyMatches(env.noProxy, target.host, target.effectivePort())) return std::nullopt;
  // CGI passes request fields on as HTTP_ variables, so a client's "Proxy" field would arrive as
  // HTTP_PROXY. The check comes after the direct cases, which therefore still work under CGI, and
  // HTTPS_PROXY is not affected.
  if (!https && env.cgi) {
    return fail("refusing to use " + env.httpProxyName + " " + quote(redactAddress(value)) +
                " in a CGI environment (REQUEST_METHOD is set)");
  }
  return parseProxyAddress(value, proxy);
}

}  // namespace dravo::net
