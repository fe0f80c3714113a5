/*
 * Decides how a redirect is handled: whether it is followed, with which method and body, what
 * makes it fail, and which header fields the next request carries. The functions hold no state and
 * send nothing. The step worked out from the status is an input to the refusal check, and the
 * stripping of credentials is a flag that the comparison of the chain's first URL with the next
 * one can supply.
 */
#include "net/redirect.h"

#include "net/ip.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::net {

RedirectStep redirectStep(int status, bool hasLocation, const std::string& method, bool hadBody) {
  RedirectStep step;
  if (!hasLocation) return step;
  switch (status) {
    case 301:
    case 302:
    case 303:
      step.follow = true;
      // HEAD stays HEAD, so a request that wanted no content does not turn into one that fetches
      // it.
      step.method = (method == "GET" || method == "HEAD") ? method : "GET";
      step.keepBody = false;
      step.dropsBody = hadBody;
      break;
    case 307:
    case 308:
      step.follow = true;
      step.method = method;
      step.keepBody = hadBody;
      break;
    default:
      break;
  }
  return step;
}

std::optional<RedirectRefusal> refuseRedirect(const Url& from, const Url& next, const RedirectStep& step, int sent,
                                              const std::string& statusText) {
  if (from.scheme == "https" && next.scheme == "http") {
    return RedirectRefusal{"refused a redirect from https to plain http"};
  }
  if (step.dropsBody) {
    // The target is shown redacted because a Location may itself carry a password. The false makes
    // the failure name the URL that answered.
    return RedirectRefusal{"the server answered " + statusText + " with Location " + quote(next.redacted()) +
                               ", which would be fetched without the file; nothing was stored (if the server has "
                               "moved, point DRAVO_SERVER_HOST there)",
                           false};
  }
  // sent includes the first request: at 9 a tenth may still go out, at 10 the chain stops.
  if (sent >= kMaxRequests) return RedirectRefusal{"stopped after 10 redirects"};
  if (next.scheme != "http" && next.scheme != "https") {
    return RedirectRefusal{"unsupported protocol scheme " + quote(next.scheme)};
  }
  return std::nullopt;
}

namespace {

bool sameHostOrSubdomain(const std::string& firstHost, const std::string& nextHost) {
  if (equalsNoCase(firstHost, nextHost)) return true;
  IpAddress ip;
  if (parseIp(firstHost, ip) || parseIp(nextHost, ip)) return false;  // addresses have no subdomains
  // At least one character must stand before the dot. For "example.com" and "a.example.com" the
  // offset is 2 and the character before it a dot, so it matches; "badexample.com" has a "d"
  // there. The rule runs one way: a parent domain of the first host does not qualify.
  if (nextHost.size() <= firstHost.size() + 1) return false;
  const size_t off = nextHost.size() - firstHost.size();
  return nextHost[off - 1] == '.' && equalsNoCase(nextHost.substr(off), firstHost);
}

}  // namespace

bool hasLocation(const Header* location) {
  return location && !trim(location->value, " \t").empty();
}

bool keepsCredentials(const Url& first, const Url& next) {
  // A move from http to https on the same host also counts as a different scheme and loses the
  // credentials.
  return first.scheme == next.scheme && first.effectivePort() == next.effectivePort() &&
         sameHostOrSubdomain(first.host, next.host);
}

std::vector<Header> hopHeaders(const std::vector<Header>& first, bool stripCredentials) {
  std::vector<Header> out;
  for (const auto& h : first) {
    if (stripCredentials && (equalsNoCase(h.name, "Authorization") || equalsNoCase(h.name, "WWW-Authenticate") ||
                             equalsNoCase(h.name, "Cookie") || equalsNoCase(h.name, "Cookie2"))) {
      continue;
    }
    out.push_back(h);
  }
  return out;
}

std::string refererFor(const Url& from, const Url& to) {
  if (from.scheme == "https" && to.scheme == "http") return "";
  // Path and query stay in the value; only the copy is changed.
  Url r = from;
  r.hasUserinfo = false;
  r.userinfo.clear();
  r.hasFragment = false;
  r.fragment.clear();
  return r.toString();
}

}  // namespace dravo::net
