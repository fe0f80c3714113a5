#pragma once
// Where the certificates that a server's TLS certificate must chain to come from.
// POSIX half: a bundle and a folder, SSL_CERT_FILE and SSL_CERT_DIR when set (a folder
// list is separated by ':'), as tools on the system's TLS library read them, else the
// places distributions keep them (trust_choice.h). Windows half: the Windows certificate
// store alone; both variables are left unread there.
#include <string>

namespace dravo::platform {

struct TrustLocations {
  std::string caFile;  // empty: none
  std::string caDir;   // empty: none
  // Neither variable is set and no bundle was found: what a refusal should tell.
  bool noBundle = false;
};

TrustLocations trustLocations();

// What to add to the reason a server's certificate was not trusted, or could not be
// checked: empty, or how to name a bundle when none was found.
std::string trustAdvice();

}  // namespace dravo::platform
