#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/cpu.h"

namespace dravo::platform {

unsigned usableProcessors() {
#ifdef CPU_COUNT_S
  // A set large enough for any machine: the kernel refuses one smaller than its own.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    std::vector<unsigned char> storage(bytes);
    auto* set = reinterpret_cast<cpu_set_t*>(storage.data());
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int n = CPU_COUNT_S(bytes, set);
      return n > 0 ? static_cast<unsigned>(n) : 1;
    }
    if (errno != EINVAL) break;
  }
#endif
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace dravo::platform
