#pragma once
// How many processors this process may run on.
// POSIX half: sched_getaffinity (the whole system's count where that call is missing).
// Windows half: the process affinity mask of GetProcessAffinityMask.
namespace dravo::platform {

// The number of processors in the process's affinity, at least 1.
unsigned usableProcessors();

}  // namespace dravo::platform
