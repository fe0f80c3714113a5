#pragma once
// Environment variables as UTF-8 (read through the wide API on Windows, so a value
// outside the ANSI code page survives).
#include <optional>
#include <string>

namespace dravo::platform {

// The variable's value, or nothing when it is not set.
std::optional<std::string> lookupEnv(const std::string& name);

// The value, or "" when not set.
inline std::string getEnv(const std::string& name) { return lookupEnv(name).value_or(""); }

}  // namespace dravo::platform
