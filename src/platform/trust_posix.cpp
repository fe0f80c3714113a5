/*
 * Reads both variables through getEnv at each call, caching nothing here.
 */
#include "platform/env.h"
#include "platform/trust.h"

namespace dravo::platform {

TrustLocations trustLocations() {
  return {getEnv("SSL_CERT_FILE"), getEnv("SSL_CERT_DIR")};
}

}  // namespace dravo::platform
