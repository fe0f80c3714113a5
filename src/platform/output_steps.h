#pragma once
// The steps that take an archive to its destination on this platform
// (output_posix.cpp, output_win32.cpp): each one does what it is asked and tells how it
// went, classified once where it was met. Which steps run, every wait and every
// fallback are decided above this layer (output/plan.h), which also owns the output
// that the walk writes to (output/archive_output.h); the zip command composes the two
// (cmd/zip.cpp). Nothing here includes them.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/fs.h"

namespace dravo::platform {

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

class DestinationSteps {
 public:
  virtual ~DestinationSteps() = default;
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

// The destination's steps, and what the output needs of a platform around them.
class OutputSteps : public DestinationSteps {
 public:
  // Writes all n bytes of the archive as it is made. Returns 0 or an error code.
  virtual int write(const void* data, size_t n) = 0;
  // The archive is complete: its bytes are made durable, and it is made ready for the
  // plan's finish (on Windows its handle is closed, the file kept). Returns 0 or an
  // error code.
  virtual int seal(Kind kind) = 0;
  // Lets go of what is open; when `finished`, removes what is left of the temporary
  // file. Returns 0 or the error of closing.
  virtual int release(bool finished) = 0;
  // See ArchiveOutput (platform/fs.h).
  virtual bool isOwnFile(const platform::FileId& id) const = 0;
  // The step that a failure of the finish met: "read", "write", "rename" or "link".
  virtual const char* failedStep() const = 0;
  // Where that failure was met when it was not at the destination (the finished archive,
  // the saved copy of the old one), and what became of the old archive in a copy into
  // it ("the old archive is restored"); both empty when there is nothing to say.
  virtual std::string failedPlace() const = 0;
  virtual std::string failedNote() const = 0;
  // The system's temporary folder, once tempElsewhere has asked for it, and the setting
  // that named it ("TMPDIR"; empty when none did and the system's default was taken).
  virtual std::string elsewhere() const = 0;
  virtual std::string elsewhereSetting() const = 0;
};

// The steps for the destination `dest`, as the user named it.
std::unique_ptr<OutputSteps> outputSteps(const std::string& dest);

}  // namespace dravo::platform
