#pragma once
// The server settings: where the repository server is and who we are to it, from
// DRAVO_SERVER_HOST, DRAVO_SERVER_USER and DRAVO_SERVER_PASSWORD.
#include <string>

#include "net/proxy.h"
#include "util/error.h"

namespace dravo::net {

struct ServerSettings {
  std::string base;  // "http://host:8081", "https://host", "http://host:9000/prefix"...
  std::string user;
  std::string password;
};

// The host setting may be a host name ("repo" gives "http://repo:8081"), "host:port"
// (http on that port), or a base URL "http(s)://host[:port][/path]". A missing host or
// user is a failure that names the variable, and so is a host value with blanks or
// control characters, user info ('@'), a query or a fragment, or a path without a
// scheme, before anything is sent (the value is shown with any password, and whatever
// follows a '?' or '#', as "xxxxx"). A user name holding ':' (Basic authentication
// would send another user) and a password ending in a line feed or carriage return are
// refused, naming the variable and showing neither value. The password may be empty and
// is never part of any text.
Status serverSettingsFrom(const EnvLookup& lookup, ServerSettings& out);

// The upload URL: base, "/service/rest/v1/components?repository=", repos as one query
// value (encodeQueryValue in net/url.h).
std::string componentsUrl(const std::string& base, const std::string& repos);

}  // namespace dravo::net
