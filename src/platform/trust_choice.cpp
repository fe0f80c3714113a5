/*
 * Settles the certificate bundle and folder from two variable texts and two probes that the caller
 * passes in, while trustAdvice() asks trustLocations() afresh on each call.
 */
#include "platform/trust_choice.h"

namespace dravo::platform {

TrustLocations chooseTrust(const std::string& fileVariable, const std::string& dirVariable,
                           const std::function<bool(const std::string&)>& isFile,
                           const std::function<bool(const std::string&)>& isDirectory) {
  TrustLocations t{fileVariable, dirVariable};
  if (t.caFile.empty()) {
    for (std::string_view place : kBundlePlaces) {
      if (isFile(std::string(place))) {
        t.caFile = place;
        break;
      }
    }
  }
  if (t.caDir.empty() && isDirectory(std::string(kCertFolder))) t.caDir = kCertFolder;
  if (t.caFile.empty()) {
    t.noBundle = fileVariable.empty() && dirVariable.empty();
    // With caFile and caDir both empty, neither variable was set, so noBundle is already true and
    // stays so although caFile now gets a name.
    if (t.caDir.empty()) t.caFile = kBundlePlaces[0];
  }
  return t;
}

std::string trustAdvice() {
  return trustLocations().noBundle ? "; no certificate bundle found where distributions keep one: set SSL_CERT_FILE"
                                   : "";
}

}  // namespace dravo::platform
