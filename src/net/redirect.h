#pragma once
// The redirect policy of an exchange, as pure decisions.
#include <optional>
#include <string>
#include <vector>

#include "net/url.h"

namespace dravo::net {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// At most this many requests go out in one exchange.
inline constexpr int kMaxRequests = 10;

struct RedirectStep {
  bool follow = false;     // false: this reply is the final one
  std::string method;      // the next request's method
  bool keepBody = false;   // the next request repeats the body bytes
  bool dropsBody = false;  // following would send the next request without the body: the
                           // exchange fails instead, before it (follow is set too, so the
                           // reply's body is passed over as a redirect's)
};

// 307, 308: same method, same body. 301, 302, 303: GET, which a request with a body
// would send without it, so for one with a body the step is dropsBody. Any other status,
// or a redirect whose "Location" is missing or empty, ends the exchange.
RedirectStep redirectStep(int status, bool hasLocation, const std::string& method, bool hadBody);

// Why a redirect that the step would follow is not followed: the cause, and whether the
// failure names the URL it leads to (else the URL that answered).
struct RedirectRefusal {
  std::string cause;
  bool namesNext = true;
};

// The refusals, in this order: from https to plain http (nothing goes to the plain
// address); a redirect that would drop the file (a GET in its place would be answered,
// often with 200, and read as a success although nothing was stored); the request
// `sent` being the last one allowed ("stopped after 10 redirects"); and a scheme other
// than http and https. `statusText` is the redirect's status as sent.
std::optional<RedirectRefusal> refuseRedirect(const Url& from, const Url& next, const RedirectStep& step, int sent,
                                              const std::string& statusText);

// Whether a reply's "Location" field (nullptr: none) names somewhere to go: present and
// not empty (blanks alone count as empty).
bool hasLocation(const Header* location);

// Whether credentials may go to next when the chain began at first: the same scheme,
// the same port (an absent one counted as the scheme's own) and the same host name or a
// subdomain of it; names compared without case.
bool keepsCredentials(const Url& first, const Url& next);

// The fields of the first request as a later hop sends them: without "Authorization",
// "WWW-Authenticate", "Cookie" and "Cookie2" once credentials are stripped.
std::vector<Header> hopHeaders(const std::vector<Header>& first, bool stripCredentials);

// The "Referer" value for a move from `from` to `to`; empty when none is sent (https to
// http). User info and fragment are left out.
std::string refererFor(const Url& from, const Url& to);

}  // namespace dravo::net
