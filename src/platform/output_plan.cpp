/*
 * Chooses how the archive reaches its destination, then puts it there, working only through the
 * steps of an OutputSteps. The kind that startOutput sets must be handed to finishOutput once the
 * archive is written. Error codes are sorted by isHeld and isRefused, so no system's numbers
 * appear here.
 */
#include "platform/output_plan.h"

namespace dravo::platform {

namespace {

// Runs `step` again after each of kReplaceWaits while another program holds the file.
template <typename Step>
int waitingWhileHeld(OutputSteps& steps, Step step) {
  int err = step();
  // Three waits would allow four tries; success or a code other than "held" ends them early.
  for (const unsigned ms : kReplaceWaits) {
    if (err == 0 || !steps.isHeld(err)) return err;
    steps.wait(ms);
    err = step();
  }
  return err;
}

}  // namespace

int startOutput(OutputSteps& steps, OutputKind& kind) {
  DestKind dest = DestKind::Missing;
  if (const int err = waitingWhileHeld(steps, [&] { return steps.examine(dest); })) return err;
  switch (dest) {
    case DestKind::NotAFile:
      kind = OutputKind::Direct;
      return waitingWhileHeld(steps, [&] { return steps.openDirect(); });
    case DestKind::Missing:
      kind = OutputKind::New;
      return steps.tempBeside();
    case DestKind::File:
      break;
  }
  // On POSIX a rename needs rights on the folder, not the file, so a write-protected file must be
  // turned down here.
  if (const int err = waitingWhileHeld(steps, [&] { return steps.checkWritable(); })) return err;
  kind = OutputKind::Replace;
  const int err = steps.tempBeside();
  if (err == 0 || !steps.isRefused(err)) return err;
  kind = OutputKind::CopyIn;
  // When both folders fail, the first refusal is returned, as it concerns the destination.
  return steps.tempElsewhere() == 0 ? 0 : err;
}

int finishOutput(OutputSteps& steps, OutputKind kind) {
  switch (kind) {
    case OutputKind::Direct:
      return 0;
    case OutputKind::New:
      return steps.nameNew();
    case OutputKind::CopyIn:
      return waitingWhileHeld(steps, [&] { return steps.copyInto(); });
    case OutputKind::Replace:
      break;
  }
  ReplaceSteps replace;
  replace.replace = [&] { return steps.replace(); };
  replace.isHeld = [&](int code) { return steps.isHeld(code); };
  replace.copyInto = [&] { return steps.copyInto(); };
  replace.wait = [&](unsigned ms) { steps.wait(ms); };
  replace.inUse = steps.inUse();
  const int err = replaceHeldDestination(replace);
  if (err == 0 || !steps.isRefused(err)) return err;
  // Needs the finished bytes still readable after the refused rename.
  return steps.copyInto();
}

}  // namespace dravo::platform
