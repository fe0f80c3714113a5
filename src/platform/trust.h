#pragma once
// Where the certificates that a server's TLS certificate must chain to come from.
// POSIX half: the system bundle and directory the HTTP library was built with, each
// replaced by SSL_CERT_FILE and SSL_CERT_DIR when set (a directory list is separated by
// ':'), as tools on the system's TLS library read them. Windows half: the Windows
// certificate store alone; both variables are left unread there.
#include <string>

namespace dravo::platform {

struct TrustLocations {
  std::string caFile;  // empty: the built-in default
  std::string caDir;   // empty: the built-in default
};

TrustLocations trustLocations();

}  // namespace dravo::platform
