/*
 * Copies what getenv finds; a variable set to nothing gives "", not nullopt.
 */
#include <cstdlib>

#include "platform/env.h"

namespace dravo::platform {

std::optional<std::string> lookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace dravo::platform
