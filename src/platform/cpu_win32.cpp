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

// GetThreadTimes counts in scheduler ticks (about 15 ms): too coarse to tell a read that
// waited from one that ran, so the times stay unknown and the readers as many as at first.
ThreadTimes threadTimes() { return ThreadTimes{}; }

}  // namespace dravo::platform
