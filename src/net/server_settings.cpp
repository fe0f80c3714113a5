#include "net/server_settings.h"

#include <optional>
#include <string_view>

#include "net/redact.h"
#include "net/url.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::net {

namespace {

// How a host value without a scheme names its server, as checking it finds out.
struct BareHost {
  bool ipv6 = false;     // an IPv6 address without brackets (more than one ':')
  bool hasPort = false;  // a ":port" after the name
};

// The host value as a message shows it: its password, and whatever follows a "?" or "#"
// (a token, often), as "xxxxx".
std::string shownHostValue(const std::string& host) {
  std::string shown = redactAddress(host);
  const size_t cut = shown.find_first_of("?#");
  if (cut != std::string::npos) shown = shown.substr(0, cut + 1) + std::string(kMasked);
  return shown;
}

// A host value that would send the upload somewhere other than meant, or show a
// password: blanks or control characters (a CI secret saved with its line feed), user
// info, a query or a fragment anywhere, and a path without a scheme.
Status checkHostValue(const std::string& host, BareHost& bare) {
  auto refuse = [&](const std::string& why) {
    return fail("DRAVO_SERVER_HOST " + quote(shownHostValue(host)) + " is not a server address: " + why +
                "; give host, host:port or http(s)://host[:port][/path]");
  };
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) {
      return refuse("it holds blanks or control characters (a line feed saved with the value?)");
    }
  }
  for (const char ch : host) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      return refuse("an international name goes in its ASCII form (\"xn--bcher-kva.example\" for "
                    "\"b\xc3\xbc" "cher.example\")");
    }
  }
  // Any '@' counts as user info, wherever it stands: a password may hold '/' or '#',
  // and an address that does not parse is still shown in a message.
  if (host.find('@') != std::string::npos) {
    return refuse("it holds user info (the account goes in DRAVO_SERVER_USER and DRAVO_SERVER_PASSWORD)");
  }
  if (host.find('?') != std::string::npos) return refuse("it holds a query");
  if (host.find('#') != std::string::npos) return refuse("it holds a fragment");
  const size_t schemeEnd = host.find("://");
  if (schemeEnd == std::string::npos && host.find('/') != std::string::npos) {
    return refuse("a path needs the scheme in front");
  }
  std::string_view authority = host;
  if (schemeEnd != std::string::npos) {
    const std::string scheme = asciiLower(std::string_view(host).substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") return refuse("the scheme must be http or https");
    authority = authority.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find('/'));
  }
  std::string_view name = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      name = authority.substr(1, close - 1);
      if (authority.substr(close + 1).starts_with(':')) port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (schemeEnd == std::string::npos && colon != authority.rfind(':')) {
      bare.ipv6 = true;  // without a scheme, more than one ':' is a bare IPv6 address
    } else {
      name = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (name.empty()) return refuse("the host name is empty");
  if (port) {
    if (port->empty()) return refuse("the port after \":\" is empty");
    unsigned long value = 0;
    for (char c : *port) {
      value = (c >= '0' && c <= '9' && value <= 65535) ? value * 10 + static_cast<unsigned long>(c - '0') : 70000;
    }
    if (value < 1 || value > 65535) return refuse("the port must be a number from 1 to 65535");
  }
  bare.hasPort = port.has_value();
  return std::nullopt;
}

}  // namespace

Status serverSettingsFrom(const EnvLookup& lookup, ServerSettings& out) {
  auto get = [&](const char* name) {
    auto v = lookup(name);
    return v ? *v : std::string();
  };
  std::string host = get("DRAVO_SERVER_HOST");
  out.user = get("DRAVO_SERVER_USER");
  out.password = get("DRAVO_SERVER_PASSWORD");
  if (host.empty()) {
    return fail("DRAVO_SERVER_HOST is not set: it names the repository server (host, host:port or http(s)://host[:port])");
  }
  if (out.user.empty()) return fail("DRAVO_SERVER_USER is not set: it names the account the upload signs in with");
  // Neither value is shown: a user name with ':' is often an account and its password.
  if (out.user.find(':') != std::string::npos) {
    return fail("DRAVO_SERVER_USER holds \":\", which a user name cannot carry in Basic authentication (the server "
                "would read another user); the password goes in DRAVO_SERVER_PASSWORD");
  }
  if (!out.password.empty() && (out.password.back() == '\n' || out.password.back() == '\r')) {
    return fail("DRAVO_SERVER_PASSWORD ends in a line feed or carriage return (a secret saved with its line end?); "
                "give the password without it");
  }
  BareHost bare;
  if (auto err = checkHostValue(host, bare)) return err;
  if (host.find("://") != std::string::npos) {
    while (!host.empty() && host.back() == '/') host.pop_back();
    out.base = host;
    return std::nullopt;
  }
  // A bare name (or address) gets the repository server's usual port.
  if (bare.ipv6) host = "[" + host + "]";
  out.base = "http://" + host + (bare.hasPort ? "" : ":8081");
  return std::nullopt;
}

std::string componentsUrl(const std::string& base, const std::string& repos) {
  return base + "/service/rest/v1/components?repository=" + encodeQueryValue(repos);
}

}  // namespace dravo::net
