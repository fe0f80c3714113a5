// zipDirectory: the directory archiver (archive/walk.h) on this system's files, with as
// many compressing threads as the process may use unless DRAVO_ZIP_THREADS says otherwise,
// and no entry later than SOURCE_DATE_EPOCH when it is set. The archive's output is
// composed here: the plan and the output (output/) over this platform's steps for the
// destination (platform/output_steps.h).
#include "cmd/zip.h"

#include "archive/source_date.h"
#include "archive/walk.h"
#include "console/progress.h"
#include "output/archive_output.h"
#include "platform/cpu.h"
#include "platform/env.h"
#include "platform/output_steps.h"
#include "settings/env_rules.h"

namespace dravo::cmd {

namespace {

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
  int createArchive(const std::string& dest, std::unique_ptr<platform::ArchiveOutput>& out) override {
    return output::startOutput(platform::outputSteps(dest), out);
  }

 private:
  platform::SourceTree& tree_ = platform::nativeSourceTree();
};

}  // namespace

Status zipDirectory(const std::string& sourceDir, const std::string& destZip, ProgressReport& progress,
                    output::Choice* chosen) {
  if (auto err = console::checkProgressSetting()) return err;
  std::optional<int64_t> latestTime;  // a malformed value fails before anything is created
  if (auto err = archive::parseSourceDateEpoch(platform::lookupEnv("SOURCE_DATE_EPOCH"), latestTime)) return err;
  static constexpr settings::NumberSetting kThreads{"DRAVO_ZIP_THREADS", "a number of threads", "4", 1, 0};
  int setting = 0;  // 0: not set
  if (auto err = settings::readNumber(kThreads, platform::getEnv("DRAVO_ZIP_THREADS"), setting)) return err;
  const unsigned threads = archive::zipThreads(static_cast<unsigned>(setting), platform::usableProcessors());
  SystemFiles files;
  return archive::zipDirectoryOn(files, sourceDir, destZip, threads, progress, chosen, latestTime);
}

}  // namespace dravo::cmd
