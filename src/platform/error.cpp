// The platform-independent part of the error texts; the system's messages are in the
// _posix and _win32 halves.
#include "platform/error.h"

namespace dravo::platform {

Error fileError(const std::string& op, const std::string& path, int code) {
  return fail(op + " " + path + ": " + systemMessage(code));
}

}  // namespace dravo::platform
