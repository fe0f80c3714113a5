#pragma once
// How the archive reaches its destination: decided here, once, for every platform, over
// small steps that each platform performs (platform/output_posix.cpp, output_win32.cpp)
// and a fake performs in the unit test. The steps keep no say in the decision: each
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
#include <cstddef>

namespace dravo::output {

// How a step went, classified once by the platform that performed it.
enum class Outcome {
  Done,
  Held,     // another program holds the destination for now: worth waiting for
  Refused,  // the system refuses this way (rights, the folder's rules, no support for
            // it here): another way may work
  Taken,    // the name that was free is another file's now: it is replaced like one
  Other,    // a failure that no other way mends
};

struct StepResult {
  int code = 0;  // the system's error code; 0 when Done
  Outcome outcome = Outcome::Done;

  bool done() const { return outcome == Outcome::Done; }
  static StepResult ok() { return {}; }
};

// What the destination is, as the system sees it once its links are followed.
enum class Found {
  Missing,     // nothing yet (it is created)
  File,        // a file, replaced or copied into
  Descriptor,  // one of this process's open descriptors (/dev/stdout, /dev/fd/N)
  NotAFile,    // a pipe, a device: opened by its name
  Terminal,    // a terminal or console
};

enum class Kind { New, Replace, CopyIn, Direct };

// What the plan chose, for its caller: `standardOutput` when the archive goes to this
// process's standard output, whose stream then holds the archive and nothing else.
struct Choice {
  Kind kind = Kind::New;
  bool standardOutput = false;
};

class Steps {
 public:
  virtual ~Steps() = default;
  // Examines the destination: what it is, and whether it is this process's standard
  // output (told also when it fails: standard output named, but closed). A failure carries the code that creating it for writing would meet (a
  // folder of that name, a missing folder, a name no file can have).
  virtual StepResult examine(Found& found, bool& standardOutput) = 0;
  // Whether the existing file may be written, asking only for that, changing nothing.
  virtual StepResult checkWritable() = 0;
  // Takes the descriptor that the destination names, to write through it.
  virtual StepResult useDescriptor() = 0;
  // Opens a destination that is not a file, once, write-only.
  virtual StepResult openDirect() = 0;
  // Makes the temporary file in the destination's folder.
  virtual StepResult tempBeside() = 0;
  // Makes the temporary file in the system's temporary folder.
  virtual StepResult tempElsewhere() = 0;
  // Gives the finished file the destination's name, which nothing has yet.
  virtual StepResult nameNew() = 0;
  // Renames the finished file onto the destination.
  virtual StepResult replace() = 0;
  // Makes sure the destination's file system can take the finished file's bytes in
  // place of the old ones (its free space), then reserves them where the system can:
  // Other when there is no room (nothing changed), Refused when only the reservation
  // is not supported here.
  virtual StepResult reserve() = 0;
  // Writes the finished file's bytes into the destination, which stays the same file,
  // and cuts it to the new size; the ending signals wait while it runs.
  virtual StepResult copyInto() = 0;
  virtual void wait(unsigned ms) = 0;
  // The code for a destination that stays held: the system's "in use".
  virtual int inUse() const = 0;
  // The code for a terminal as the destination (platform/error.h).
  virtual int terminalRefused() const = 0;
};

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
