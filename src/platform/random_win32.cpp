/*
 * Fills the buffer piecewise through BCryptGenRandom and reports a failing NTSTATUS as system
 * error text.
 */
#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include <string>

#include "platform/error.h"
#include "platform/random.h"

namespace dravo::platform {

Status secureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // The length parameter is a 32-bit ULONG, so a 3 GiB request runs as three 1 GiB calls.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      return fail("BCryptGenRandom: " + systemMessage(static_cast<int>(::RtlNtStatusToDosError(st))));
    }
    p += chunk;
    n -= chunk;
  }
  return std::nullopt;
}

}  // namespace dravo::platform
