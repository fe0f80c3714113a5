#pragma once
// How many processors this process may run on.
// POSIX half: sched_getaffinity (the whole system's count where that call is missing).
// Windows half: the process affinity mask of GetProcessAffinityMask.
// And how the calling thread has spent its time, to tell a read that waited for the disk.
#include <cstdint>

namespace dravo::platform {

// The number of processors in the process's affinity, at least 1.
unsigned usableProcessors();

// The calling thread's times so far, in nanoseconds: since some fixed moment (`wall`), on
// a processor (`cpu`), and ready to run but waiting for one (`queued`, 0 where unknown).
struct ThreadTimes {
  bool known = false;
  int64_t wall = 0, cpu = 0, queued = 0;
  // Whether the thread spent most of the time since `before` blocked (neither running nor
  // waiting for a processor): a read waiting for the disk. False where the times are unknown.
  bool blockedSince(const ThreadTimes& before) const {
    if (!known || !before.known) return false;
    const int64_t elapsed = wall - before.wall;
    const int64_t blocked = elapsed - (cpu - before.cpu) - (queued - before.queued);
    return blocked >= 50000 && 2 * blocked > elapsed;
  }
};
ThreadTimes threadTimes();

}  // namespace dravo::platform
