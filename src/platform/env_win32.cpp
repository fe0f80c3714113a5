/*
 * Widens the name, looks it up in the C runtime's environment and narrows the value back.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/env.h"
#include "platform/wide_win32.h"

namespace dravo::platform {

std::optional<std::string> lookupEnv(const std::string& name) {
  const wchar_t* v = ::_wgetenv(widen(name).c_str());
  if (!v) return std::nullopt;
  return narrow(v);
}

}  // namespace dravo::platform
