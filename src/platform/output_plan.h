#pragma once
// How the archive reaches its destination, decided once over small steps that each
// platform provides, so that the decision is the same everywhere and tested with a fake.
//
// The archive is always finished in a temporary file first; nothing touches the
// destination before it is complete. Then, by what the destination is:
//   New      nothing there yet: the finished file is given its name (no rename where it
//            has no name yet).
//   Replace  a file: the finished file, made beside it, is renamed onto it. A holder
//            (Windows) is waited for (platform/replace.h); a rename the folder refuses
//            (a sticky folder, an append-only one) turns into a copy into it.
//   CopyIn   a file whose folder refuses a temporary file: the archive is finished in
//            the system's temporary folder and copied into the destination.
//   Direct   not a file once links are followed (a pipe, a terminal, a device): opened
//            once, write-only, and written as the archive is made.
#include "platform/replace.h"

namespace dravo::platform {

// What the destination is, once the system has followed its links.
enum class DestKind { Missing, File, NotAFile };

enum class OutputKind { New, Replace, CopyIn, Direct };

class OutputSteps {
 public:
  virtual ~OutputSteps() = default;
  // Examines the destination. Returns 0 or the code that creating it for writing would
  // meet (a folder of that name, a missing folder, a name no file can have).
  virtual int examine(DestKind& kind) = 0;
  // Whether an existing file may be written, asking only for that, and changing
  // nothing. Returns 0 or an error code.
  virtual int checkWritable() = 0;
  // Opens a destination that is not a file, write-only. Returns 0 or an error code.
  virtual int openDirect() = 0;
  // Makes the temporary file in the destination's folder. Returns 0 or an error code.
  virtual int tempBeside() = 0;
  // Makes the temporary file in the system's temporary folder. Returns 0 or an error code.
  virtual int tempElsewhere() = 0;
  // Gives the finished file the destination's name, which nothing has yet.
  virtual int nameNew() = 0;
  // Renames the finished file onto the destination.
  virtual int replace() = 0;
  // Copies the finished file into the destination: its new size reserved first, the
  // handled signals held while it runs, cut to the new size at the end.
  virtual int copyInto() = 0;
  // Whether a code says that the folder refuses what was asked (rights, a read-only or
  // append-only folder), so that another way may work.
  virtual bool isRefused(int code) const = 0;
  // Whether a code says that another program holds the destination.
  virtual bool isHeld(int code) const = 0;
  virtual void wait(unsigned ms) = 0;
  // The code for a destination that stays held.
  virtual int inUse() const = 0;
};

// Starts the output: decides its kind and makes the temporary file or opens the
// destination. A failure returns the code that creating the destination would meet,
// or that of making the temporary file; nothing is changed then.
int startOutput(OutputSteps& steps, OutputKind& kind);

// Puts the finished archive in place for an output of `kind`. Returns 0 or an error code.
int finishOutput(OutputSteps& steps, OutputKind kind);

}  // namespace dravo::platform
