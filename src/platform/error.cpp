// The platform-independent part of the error texts; the system's messages are in the
// _posix and _win32 halves.
#include "platform/error.h"

namespace dravo::platform {

Error fileError(const std::string& op, const std::string& path, int code) {
  const std::string reason = code == kTerminalRefused ? "压缩文件不写到终端" : systemMessage(code);
  return fail(op + " " + path + ": " + reason);
}

}  // namespace dravo::platform
