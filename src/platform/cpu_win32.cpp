/*
 * Counts the set bits of the process affinity mask (0b1011 gives 3), or takes the system's
 * processor count when the mask is unavailable or zero.
 */
#include <windows.h>

#include <bit>

#include "platform/cpu.h"

namespace dravo::platform {

unsigned usableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace dravo::platform
