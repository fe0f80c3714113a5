/*
 * Hands chooseTrust the two variables and probes built on stat, which follows symbolic links: a
 * link to a regular file counts as a bundle.
 */
#include <sys/stat.h>

#include "platform/env.h"
#include "platform/trust.h"
#include "platform/trust_choice.h"

namespace dravo::platform {

TrustLocations trustLocations() {
  const auto is = [](mode_t type) {
    return [type](const std::string& path) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
    };
  };
  return chooseTrust(getEnv("SSL_CERT_FILE"), getEnv("SSL_CERT_DIR"), is(S_IFREG), is(S_IFDIR));
}

}  // namespace dravo::platform
