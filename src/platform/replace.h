#pragma once
// How a finished archive takes the place of a destination that another program may
// hold open, as a policy over the platform's steps, so that it is tested anywhere.
//
// A virus scanner or an indexer holds a new file for a moment: the replace is retried
// for a short while. A viewer or a server may hold it for as long as it runs, often
// sharing reading and writing but not deleting or renaming: then the finished archive
// is copied into the destination, as creating or emptying it would have succeeded. If
// neither works, the failure says that the file is in use.
#include <functional>

namespace dravo::platform {

struct ReplaceSteps {
  // Puts the finished file in the destination's place. Returns 0 or an error code.
  std::function<int()> replace;
  // Whether an error code of `replace` or `copyInto` says that another program holds
  // the destination (sharing or lock violations, and what a held file's rename meets).
  std::function<bool(int)> isHeld;
  // Writes the finished file's bytes into the destination itself. Returns 0 or an
  // error code.
  std::function<int()> copyInto;
  // Waits `ms` milliseconds.
  std::function<void(unsigned ms)> wait;
  // The code returned when the destination stays held: the system's "in use" code.
  int inUse = 0;
};

// The waits between the tries of the replace, in milliseconds (about 1.5 s in all).
inline constexpr unsigned kReplaceWaits[] = {10, 20, 40, 80, 160, 320, 400, 500};

// Tries `replace`, again after each of kReplaceWaits while the destination is held;
// then `copyInto`. Returns 0, the first error that is not a hold, or `inUse`.
int replaceHeldDestination(const ReplaceSteps& steps);

}  // namespace dravo::platform
