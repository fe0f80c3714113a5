#pragma once
// How the archive reaches its destination: decided here, once, for every platform, over
// small steps that each platform performs (platform/output_steps.h) and a fake performs
// in the unit test. The steps keep no say in the decision: each
// one does what it is asked and tells how it went, classified once, and this plan owns
// the destination's kind, every wait and every fallback.
//
// The archive is finished in a temporary file first; nothing touches a file at the
// destination before it is complete. Then, by what the destination is:
//   New      nothing there yet: the finished file is given the destination's name (if
//            another program made a file of that name meanwhile, it is replaced).
//   Replace  a file: the finished file, made beside it, is renamed onto it. A holder is
//            waited for; a rename still held after the waits, or refused (a sticky or
//            append-only folder, a mount point, another file system), turns into a
//            copy into the destination.
//   CopyIn   a file whose folder refuses a temporary file: the archive is finished in
//            the system's temporary folder, then copied into the destination.
//   Direct   written as it is made, by a descriptor of this process that the
//            destination names (/dev/stdout, /dev/fd/N: at that descriptor's
//            position, as `cat` would), or by the destination opened once when it is
//            not a file (a pipe, a device).
// A terminal is refused before anything is written: an archive is no text for one.
//
// A copy into the destination first makes sure the file system can take the new bytes
// and reserves them where the system can; it overwrites the old archive in place, so
// it is the one window in which an ending the process cannot hold off (SIGKILL, a power
// loss) leaves the destination torn.
#include "platform/output_steps.h"

namespace dravo::output {

// The steps and their words are the platform's (platform/output_steps.h).
using platform::Choice;
using platform::Found;
using platform::Kind;
using platform::Outcome;
using platform::StepResult;
using Steps = platform::DestinationSteps;

// The waits between the tries of a step that meets a holder, in milliseconds (about
// 1.5 s in all).
inline constexpr unsigned kHeldWaits[] = {10, 20, 40, 80, 160, 320, 400, 500};

// Starts the output: decides its kind and makes the temporary file or opens the
// destination. Returns 0 or the failing step's code; nothing at the destination has
// changed then. `choice` is set as soon as the destination is examined.
int start(Steps& steps, Choice& choice);

// Puts the finished archive in place for an output of `kind`. Returns 0 or an error
// code.
int finish(Steps& steps, Kind kind);

}  // namespace dravo::output
