/*
 * Splits a URL text into parts, joins the parts back into text, and resolves a reference against a
 * base. Parsing cuts pieces off one shrinking string, so the order of the cuts decides which
 * delimiter counts; the has-flags keep an empty part apart from an absent one, so that a bare "?"
 * survives the round trip. The written forms all build on withoutFragment(), with the wire and
 * message forms working on a changed copy. Failures come back as a Status, and the output may then
 * be partly filled.
 */
#include "net/url.h"

#include <cctype>
#include <vector>

#include "net/ip.h"
#include "net/redact.h"
#include "util/ascii.h"

namespace dravo::net {

namespace {

// `text` with every byte that `keep` refuses written as %XX (upper-case hex).
template <class Keep>
std::string percentEncode(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      // The high four bits come first: 0xE4 gives index 14, then 4, so "%E4".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

Status checkEscapes(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%4" at its end has i + 2 equal to the size and fails
    // before s[i + 2] is read.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return fail("invalid URL escape \"" + s.substr(i, 3) + "\"");
    i += 2;
  }
  return std::nullopt;
}

// Removes "." and ".." segments (RFC 3986, section 5.2.4).
std::string removeDotSegments(const std::string& path) {
  // Segments move from `in` to `out`, and ".." takes the last one back: for "/a/b/../c", `out`
  // reaches "/a/b", "/../c" becomes "/c" and cuts `out` to "/a", and the result is "/a/c". A
  // surplus ".." finds `out` empty and is dropped, so "/../x" gives "/x".
  std::string in = path;
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      // Erases two of the three characters, as the second slash must stay to open the next
      // segment.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      auto pos = out.rfind('/');
      out.erase(pos == std::string::npos ? 0 : pos);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t start = in[0] == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

}  // namespace

std::string Url::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string Url::effectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  return "80";
}

std::string Url::withoutFragment() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority) {
    s += "//";
    if (hasUserinfo) s += userinfo + "@";
    s += hostPort();
  }
  s += path;
  if (hasQuery) s += "?" + query;
  return s;
}

std::string Url::wireForm() const {
  Url u = *this;
  // '%' passes as printable, so escapes already in the query are not encoded twice.
  if (hasQuery) u.query = percentEncode(query, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  return u.withoutFragment();
}

std::string Url::redacted() const {
  if (!hasUserinfo) return toString();
  Url u = *this;
  // The first ':' ends the user name; a password may hold more of them, and all that follows is
  // masked.
  if (auto colon = userinfo.find(':'); colon != std::string::npos) {
    u.userinfo = userinfo.substr(0, colon + 1) + std::string(kMasked);
  }
  return u.toString();
}

std::string Url::toString() const {
  std::string s = withoutFragment();
  if (hasFragment) s += "#" + fragment;
  return s;
}

Status parseUrlReference(const std::string& text, Url& out) {
  out = Url{};
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  std::string rest = text;
  // The fragment goes first because it may itself hold '?', '/', ':' or '@', which the later steps
  // would take for delimiters.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    out.hasFragment = true;
    out.fragment = rest.substr(hash + 1);
    rest.erase(hash);
    if (auto err = checkEscapes(out.fragment)) return err;
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', then ':'.
  size_t i = 0;
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // Without the ':' the letters scanned are no scheme and stay in `rest`: "a/b" is a relative
    // path.
    if (i < rest.size() && rest[i] == ':') {
      out.scheme = asciiLower(rest.substr(0, i));
      rest.erase(0, i + 1);
    }
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    out.hasQuery = true;
    out.query = rest.substr(q + 1);
    rest.erase(q);
  }
  if (rest.starts_with("//")) {
    out.hasAuthority = true;
    rest.erase(0, 2);
    size_t end = rest.find('/');
    std::string authority = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end);
    // The last '@' divides, so one inside the password stays with the user info and does not shift
    // the host.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      out.hasUserinfo = true;
      out.userinfo = authority.substr(0, at);
      authority.erase(0, at + 1);
    }
    std::string portPart;
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string::npos) return fail("missing ']' in host");
      out.host = authority.substr(1, close - 1);
      portPart = authority.substr(close + 1);
    } else {
      auto colon = authority.rfind(':');
      out.host = authority.substr(0, colon);
      if (colon != std::string::npos) portPart = authority.substr(colon);
    }
    if (!portPart.empty()) {
      if (portPart[0] != ':') return fail("invalid port \"" + portPart + "\" after host");
      for (size_t k = 1; k < portPart.size(); ++k) {
        if (!std::isdigit(static_cast<unsigned char>(portPart[k]))) {
          return fail("invalid port \"" + portPart + "\" after host");
        }
      }
      // A lone ":" passes the digit loop and leaves the port empty, the same as no port.
      out.port = portPart.substr(1);
    }
    if (auto err = checkEscapes(out.host)) return err;
  } else if (out.scheme.empty()) {
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    // With no slash, `slash` is npos, the largest value, so any colon counts as before it: "1:2"
    // is refused, while "./1:2" passes.
    if (colon != std::string::npos && colon < slash) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  out.path = rest;
  if (auto err = checkEscapes(out.path)) return err;
  return std::nullopt;
}

Status parseAbsoluteUrl(const std::string& text, Url& out) {
  if (auto err = parseUrlReference(text, out)) return err;
  if (out.scheme.empty()) return fail("missing protocol scheme");
  if (!out.hasAuthority || out.host.empty()) return fail("missing host");
  return std::nullopt;
}

Url resolveReference(const Url& base, const Url& ref) {
  Url t;
  // A reference with its own scheme takes nothing from the base.
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.hasAuthority) {
    t.hasAuthority = true;
    // User info comes from the reference even when it has none, so the base's account is not
    // carried over to a newly named host.
    t.hasUserinfo = ref.hasUserinfo;
    t.userinfo = ref.userinfo;
    t.host = ref.host;
    t.port = ref.port;
    t.path = removeDotSegments(ref.path);
    t.hasQuery = ref.hasQuery;
    t.query = ref.query;
  } else {
    t.hasAuthority = base.hasAuthority;
    t.hasUserinfo = base.hasUserinfo;
    t.userinfo = base.userinfo;
    t.host = base.host;
    t.port = base.port;
    if (ref.path.empty()) {
      t.path = base.path;
      // An empty path keeps the base's query, unless the reference brings its own, even an empty
      // one: "?" alone clears it.
      t.hasQuery = ref.hasQuery ? true : base.hasQuery;
      t.query = ref.hasQuery ? ref.query : base.query;
    } else {
      if (ref.path[0] == '/') {
        t.path = removeDotSegments(ref.path);
      } else {
        std::string merged;
        if (base.hasAuthority && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          auto slash = base.path.rfind('/');
          // The reference replaces what follows the base's last slash: "/a/b" with "c" gives
          // "/a/c", and "/a/b/" gives "/a/b/c".
          merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
        }
        t.path = removeDotSegments(merged);
      }
      t.hasQuery = ref.hasQuery;
      t.query = ref.query;
    }
  }
  t.hasFragment = ref.hasFragment;
  t.fragment = ref.fragment;
  return t;
}

bool isLoopbackHost(const std::string& host) {
  if (equalsNoCase(host, "localhost")) return true;
  IpAddress ip;
  return parseIp(host, ip) && ip.isLoopback();
}

std::string encodeQueryValue(std::string_view text) {
  return percentEncode(text, [](unsigned char c) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    // Control characters go through raw so that parseUrlReference still meets and refuses them;
    // encoded as "%0A" they would pass its check.
    return unreserved || c < 0x20 || c == 0x7f;
  });
}

}  // namespace dravo::net
