#pragma once
// The operating system's cryptographically secure random source.
// POSIX half: getrandom(2). Windows half: BCryptGenRandom with the system-preferred RNG.
#include <cstddef>

#include "util/error.h"

namespace dravo::platform {

// Fills buf with n random bytes. Fails only when the system source is unavailable;
// the text names the call and the system's reason.
Status secureRandom(void* buf, size_t n);

}  // namespace dravo::platform
