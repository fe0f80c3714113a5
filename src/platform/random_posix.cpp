/*
 * Gathers random bytes from getrandom, which may return fewer than asked, until the buffer is
 * full.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/random.h"

namespace dravo::platform {

Status secureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      // A signal interrupted the call before it wrote anything, so p and n still hold.
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return std::nullopt;
}

}  // namespace dravo::platform
