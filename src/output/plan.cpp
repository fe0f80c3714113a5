#include "output/plan.h"

namespace dravo::output {

namespace {

// Runs `step` again after each of kHeldWaits while another program holds the destination.
template <typename Step>
StepResult whileHeld(Steps& steps, Step step) {
  StepResult r = step();
  for (const unsigned ms : kHeldWaits) {
    if (r.outcome != Outcome::Held) return r;
    steps.wait(ms);
    r = step();
  }
  return r;
}

// The code of a failure that is final: a hold that outlasted the waits is "in use".
int finalCode(const Steps& steps, const StepResult& r) { return r.outcome == Outcome::Held ? steps.inUse() : r.code; }

// Copies the finished archive into the destination, once: room first, then the bytes.
int copyIn(Steps& steps) {
  const StepResult room = whileHeld(steps, [&] { return steps.reserve(); });
  if (!room.done() && room.outcome != Outcome::Refused) return finalCode(steps, room);
  const StepResult copied = whileHeld(steps, [&] { return steps.copyInto(); });
  return copied.done() ? 0 : finalCode(steps, copied);
}

}  // namespace

int start(Steps& steps, Choice& choice) {
  Found found = Found::Missing;
  bool standardOutput = false;
  const StepResult examined = whileHeld(steps, [&] { return steps.examine(found, standardOutput); });
  choice.standardOutput = standardOutput;  // also when it failed: no message goes there
  if (!examined.done()) return finalCode(steps, examined);
  switch (found) {
    case Found::Terminal:
      choice.kind = Kind::Direct;
      return steps.terminalRefused();
    case Found::Descriptor: {
      choice.kind = Kind::Direct;
      const StepResult r = steps.useDescriptor();
      return r.done() ? 0 : r.code;
    }
    case Found::NotAFile: {
      choice.kind = Kind::Direct;
      const StepResult r = whileHeld(steps, [&] { return steps.openDirect(); });
      return r.done() ? 0 : finalCode(steps, r);
    }
    case Found::Missing: {
      choice.kind = Kind::New;
      const StepResult r = steps.tempBeside();
      return r.done() ? 0 : r.code;
    }
    case Found::File:
      break;
  }
  const StepResult writable = whileHeld(steps, [&] { return steps.checkWritable(); });
  if (!writable.done()) return finalCode(steps, writable);
  choice.kind = Kind::Replace;
  const StepResult beside = steps.tempBeside();
  if (beside.done()) return 0;
  if (beside.outcome != Outcome::Refused) return beside.code;
  // The folder refuses new files: the archive is made elsewhere and copied in. If it
  // cannot be made there either, that folder is at fault (the steps name it).
  choice.kind = Kind::CopyIn;
  const StepResult elsewhere = steps.tempElsewhere();
  return elsewhere.done() ? 0 : elsewhere.code;
}

int finish(Steps& steps, Kind kind) {
  switch (kind) {
    case Kind::Direct:
      return 0;
    case Kind::New: {
      const StepResult r = steps.nameNew();
      if (r.outcome != Outcome::Taken) return r.done() ? 0 : r.code;
      break;  // made meanwhile by another program: replaced like a file that was there
    }
    case Kind::CopyIn:
      return copyIn(steps);
    case Kind::Replace:
      break;
  }
  const StepResult replaced = whileHeld(steps, [&] { return steps.replace(); });
  if (replaced.done()) return 0;
  // Held past the waits (a holder that lets others write but not rename), or refused
  // (the folder's rules, a mount point): the archive is copied in, once.
  if (replaced.outcome == Outcome::Held || replaced.outcome == Outcome::Refused) return copyIn(steps);
  return replaced.code;
}

}  // namespace dravo::output
