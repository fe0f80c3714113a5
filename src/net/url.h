#pragma once
// Absolute URLs and references as the upload exchange needs them: parsing with the
// checks that refuse a URL before anything is sent, resolving a "Location" value
// against the current URL, and writing a URL back out. Texts are kept as given (no
// percent-encoding is added or removed), so a query travels exactly as typed.
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravo::net {

struct Url {
  std::string scheme;    // lower-cased; empty in a relative reference
  bool hasAuthority = false;
  std::string userinfo;  // raw, without the '@'
  bool hasUserinfo = false;
  std::string host;      // without IPv6 brackets
  std::string port;      // digits, or empty
  std::string path;      // raw
  bool hasQuery = false;
  std::string query;     // raw, without the '?'
  bool hasFragment = false;
  std::string fragment;  // raw, without the '#'

  // scheme://[userinfo@]host[:port]path[?query][#fragment]
  std::string toString() const;
  // The form sent on the wire: no fragment.
  std::string withoutFragment() const;
  // withoutFragment(), with a space and every byte outside printable ASCII in the
  // query percent-encoded ("%20", "%E4"...), so that the request line stays one
  // well-formed line whatever the query holds.
  std::string wireForm() const;
  // toString() with the password of the user info, if any, shown as "xxxxx": the form
  // for messages.
  std::string redacted() const;
  // host[:port] with brackets around an IPv6 address.
  std::string hostPort() const;
  // The explicit port, else 80 for http and 443 for https.
  std::string effectivePort() const;
};

// Parses a URL reference. Reasons: "invalid control character in URL",
// "invalid URL escape \"%zz\"", "invalid port \":x\" after host",
// "missing ']' in host", "first path segment in URL cannot contain colon".
Status parseUrlReference(const std::string& text, Url& out);

// Parses an absolute URL (scheme and host required): adds "missing protocol scheme"
// and "missing host" to the reasons above.
Status parseAbsoluteUrl(const std::string& text, Url& out);

// Resolves a reference against an absolute base URL (RFC 3986, section 5.2).
Url resolveReference(const Url& base, const Url& ref);

// A text as one query value: every byte but letters, digits and "-._~" percent-encoded
// ("#" as "%23", "&" as "%26", "+" as "%2B", a blank as "%20", "仓" as "%E4%BB%93"), except
// control characters, which are left for the URL's parsing to refuse.
std::string encodeQueryValue(std::string_view text);

// True for "localhost" and addresses in 127.0.0.0/8 and ::1.
bool isLoopbackHost(const std::string& host);

}  // namespace dravo::net
