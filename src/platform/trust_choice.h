#pragma once
// Which certificates a POSIX build trusts, decided from the two variables and from what
// exists on the machine, apart from the file system so that it can be tested alone.
#include <functional>
#include <string>
#include <string_view>

#include "platform/trust.h"

namespace dravo::platform {

// The places distributions keep their bundle of authorities, in the order they are tried.
inline constexpr std::string_view kBundlePlaces[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine (ca-certificates)
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, Fedora (the extracted store)
    "/etc/ssl/cert.pem",                                  // Alpine
};
// The folder of hashed certificates that is trusted beside the bundle.
inline constexpr std::string_view kCertFolder = "/etc/ssl/certs";

// SSL_CERT_FILE, when set, stands for the bundle and SSL_CERT_DIR, when set, for the
// folder, each apart from the other; the bundle is otherwise the first of kBundlePlaces
// that is a file, the folder kCertFolder when it is one. With neither variable set and
// no bundle found, noBundle is set; with nothing found at all the bundle is the first
// place (so the failure names it).
TrustLocations chooseTrust(const std::string& fileVariable, const std::string& dirVariable,
                           const std::function<bool(const std::string&)>& isFile,
                           const std::function<bool(const std::string&)>& isDirectory);

}  // namespace dravo::platform
