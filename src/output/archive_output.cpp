#include "output/archive_output.h"

#include "platform/signals.h"

namespace dravo::output {

namespace {

class PlannedOutput final : public platform::ArchiveOutput {
 public:
  explicit PlannedOutput(std::unique_ptr<platform::OutputSteps> steps) : steps_(std::move(steps)) {}

  int start() {
    const int err = output::start(*steps_, choice_);
    // A copy-in chosen and no temporary file made: the system's temporary folder failed.
    if (err != 0 && choice_.kind == Kind::CopyIn) blameElsewhere_ = true;
    return err;
  }

  int write(const void* data, size_t n) override {
    const int err = steps_->write(data, n);
    if (err != 0 && choice_.kind == Kind::CopyIn) blameElsewhere_ = true;  // that folder is full
    return err;
  }

  int commit() override {
    int err = steps_->seal(choice_.kind);
    if (err != 0) {
      if (choice_.kind == Kind::CopyIn) blameElsewhere_ = true;
    } else if (choice_.kind != Kind::Direct) {
      // The ending signals wait while the archive takes its place (a copy into the
      // destination is not cut short).
      platform::EndingSignalsHeld held;
      err = finish(*steps_, choice_.kind);
    }
    const int closed = steps_->release(err == 0);
    if (err != 0) return err;
    // A file in place was made durable before it took its name or its copy ended: a
    // failure to close it then changes nothing that is true of it. A stream's close may
    // be its last write.
    return choice_.kind == Kind::Direct ? closed : 0;
  }

  const char* failedStep() const override { return steps_->failedStep(); }
  std::string failedPath(const std::string& dest) const override {
    if (blameElsewhere_) {
      // Say which folder that is and why it was taken: the user named only `dest`.
      const std::string setting = steps_->elsewhereSetting();
      return steps_->elsewhere() + " (" + (setting.empty() ? "the system's temporary folder" : setting) +
             ", used as the folder of " + dest + " takes no new file)";
    }
    const std::string place = steps_->failedPlace();
    const std::string note = steps_->failedNote();
    return (place.empty() ? dest : place) + (note.empty() ? "" : " (" + note + ")");
  }
  Choice choice() const override { return choice_; }
  bool isOwnFile(const platform::FileId& id) const override { return steps_->isOwnFile(id); }

 private:
  std::unique_ptr<platform::OutputSteps> steps_;
  Choice choice_;
  bool blameElsewhere_ = false;  // a failure names the system's temporary folder
};

}  // namespace

int startOutput(std::unique_ptr<platform::OutputSteps> steps, std::unique_ptr<platform::ArchiveOutput>& out) {
  auto output = std::make_unique<PlannedOutput>(std::move(steps));
  const int err = output->start();
  out = std::move(output);
  return err;
}

}  // namespace dravo::output
