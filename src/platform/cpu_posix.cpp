#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

namespace {

int64_t nanoseconds(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return -1;
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

ThreadTimes threadTimes() {
  ThreadTimes t;
  t.wall = nanoseconds(CLOCK_MONOTONIC);
  // The time on a processor up to now (the kernel's own account, schedstat's first field,
  // lags behind for a running thread).
  t.cpu = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
  t.known = t.wall >= 0 && t.cpu >= 0;
  // Linux also tells the time spent ready but waiting for a processor; elsewhere it counts
  // as blocked.
  char text[96];
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long long cpu = 0, queued = 0;
    if (n > 0) {
      text[n] = 0;
      if (std::sscanf(text, "%lld %lld", &cpu, &queued) == 2) t.queued = queued;
    }
  }
  return t;
}

}  // namespace dravo::platform
