#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace dravo::platform {

std::string systemMessage(int code) { return std::strerror(code); }

int lastSystemError() { return errno; }

int noMemoryCode() { return ENOMEM; }

}  // namespace dravo::platform
