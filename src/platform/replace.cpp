/*
 * Drives the replace, wait and copy callbacks by their error codes alone.
 */
#include "platform/replace.h"

namespace dravo::platform {

int replaceHeldDestination(const ReplaceSteps& steps) {
  int err = steps.replace();
  for (const unsigned ms : kReplaceWaits) {
    if (err == 0 || !steps.isHeld(err)) return err;
    steps.wait(ms);
    err = steps.replace();
  }
  // Judges the ninth try, made after the last wait, which the loop itself leaves unchecked.
  if (err == 0 || !steps.isHeld(err)) return err;
  err = steps.copyInto();
  return err != 0 && steps.isHeld(err) ? steps.inUse : err;
}

}  // namespace dravo::platform
