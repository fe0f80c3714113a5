// zipDirectory: the directory archiver (archive/walk.h) on this system's files, with as
// many compressing threads as the process may use unless DRAVO_ZIP_THREADS says otherwise,
// no entry later than SOURCE_DATE_EPOCH when it is set, and none that -x leaves out. The
// archive's output is composed here: the plan and the output (output/) over this
// platform's steps for the destination (platform/output_steps.h).
#include "cmd/zip.h"

#include "archive/source_date.h"
#include "archive/walk.h"
#include "console/console.h"
#include "console/progress.h"
#include "output/archive_output.h"
#include "platform/cpu.h"
#include "platform/env.h"
#include "platform/output_steps.h"
#include "settings/env_rules.h"

namespace dravo::cmd {

namespace {

// The run's progress as given, and its warnings as lines on standard error.
class WarningsToStderr final : public ProgressReport {
 public:
  explicit WarningsToStderr(ProgressReport& progress) : progress_(progress) {}
  void total(uint64_t bytes) override { progress_.total(bytes); }
  void bytes(uint64_t n) override { progress_.bytes(n); }
  void restart() override { progress_.restart(); }
  void entry(std::string_view name) override { progress_.entry(name); }
  void hold() override { progress_.hold(); }
  void warning(std::string_view line) override {
    std::string text(line);
    text += '\n';
    console::writeStderr(text);
  }

 private:
  ProgressReport& progress_;
};

// What the walk works on: this system's source tree, and an output that takes the
// archive to its destination.
class SystemFiles final : public platform::FileSystem {
 public:
  bool windowsPaths() const override { return tree_.windowsPaths(); }
  int examineSource(const std::string& path, platform::FileInfo& info) override {
    return tree_.examineSource(path, info);
  }
  int openSource(const std::string& path, std::unique_ptr<platform::Directory>& dir) override {
    return tree_.openSource(path, dir);
  }
  size_t descriptorsLeft() const override { return tree_.descriptorsLeft(); }
  int createArchive(const std::string& dest, std::unique_ptr<platform::ArchiveOutput>& out) override {
    return output::startOutput(platform::outputSteps(dest), out);
  }

 private:
  platform::SourceTree& tree_ = platform::nativeSourceTree();
};

}  // namespace

Status zipDirectory(const std::string& sourceDir, const std::string& destZip, ProgressReport& progress,
                    output::Choice* chosen, const std::vector<std::string>& exclude) {
  archive::Exclusions exclusions;
  if (auto err = archive::Exclusions::parse(exclude, exclusions, platform::nativeSourceTree().windowsPaths())) {
    return err;
  }
  if (auto err = console::checkProgressSetting()) return err;
  std::optional<int64_t> latestTime;  // a malformed value fails before anything is created
  if (auto err = archive::parseSourceDateEpoch(platform::lookupEnv("SOURCE_DATE_EPOCH"), latestTime)) return err;
  static constexpr settings::NumberSetting kThreads{"DRAVO_ZIP_THREADS", "a number of threads", "4", 1, 0};
  int setting = 0;  // 0: not set
  if (auto err = settings::readNumber(kThreads, platform::getEnv("DRAVO_ZIP_THREADS"), setting)) return err;
  const unsigned threads = archive::zipThreads(static_cast<unsigned>(setting), platform::usableProcessors());
  WarningsToStderr reported(progress);
  SystemFiles files;
  return archive::zipDirectoryOn(files, sourceDir, destZip, threads, reported, chosen, latestTime, exclusions);
}

}  // namespace dravo::cmd
