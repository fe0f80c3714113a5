#pragma once
// The operating system's error codes as text: "<op> <path>: <system message>", the same
// words on every platform but for the system's own message.
#include <string>

#include "util/error.h"

namespace dravo::platform {

// The operating system's message for an error code (errno on POSIX, GetLastError on
// Windows).
std::string systemMessage(int code);

// The code of the last failed system call (errno, or GetLastError on Windows).
int lastSystemError();

// The system's code for memory that cannot be had (ENOMEM; ERROR_NOT_ENOUGH_MEMORY).
int noMemoryCode();

// A code of the program's own beside the system's (no system uses it): a terminal named
// as the archive's destination, which is refused.
inline constexpr int kTerminalRefused = -0x7a17;

// "<op> <path>: <system message>"
Error fileError(const std::string& op, const std::string& path, int code);

}  // namespace dravo::platform
