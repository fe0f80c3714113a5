#pragma once
// The archive's output, the same on every platform: it starts and commits by the plan
// (output/plan.h) over the steps that a platform performs (platform/output_posix.cpp,
// output_win32.cpp), and names what a failure met. The platform's steps are never the
// plan's callers.
#include <cstddef>
#include <memory>
#include <string>

#include "output/plan.h"
#include "platform/fs.h"

namespace dravo::output {

// The plan's steps, and what the output needs of a platform around them.
class PlatformSteps : public Steps {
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
  // See platform::ArchiveOutput.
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

// Starts the output over `steps` by the plan into `out`, which is set either way: after
// a failure it only tells failedPath. Returns 0 or the plan's failure.
int startOutput(std::unique_ptr<PlatformSteps> steps, std::unique_ptr<platform::ArchiveOutput>& out);

}  // namespace dravo::output
