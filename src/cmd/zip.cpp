// zipDirectory: the directory archiver (archive/walk.h) on this system's files, with as
// many compressing threads as the process may use unless DRAVO_ZIP_THREADS says otherwise,
// no entry later than SOURCE_DATE_EPOCH when it is set, and none that -x leaves out.
#include "cmd/zip.h"

#include "archive/source_date.h"
#include "archive/walk.h"
#include "console/console.h"
#include "console/progress.h"
#include "platform/cpu.h"
#include "platform/env.h"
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

}  // namespace

Status zipDirectory(const std::string& sourceDir, const std::string& destZip, ProgressReport& progress,
                    output::Choice* chosen, const std::vector<std::string>& exclude) {
  archive::Exclusions exclusions;
  if (auto err = archive::Exclusions::parse(exclude, exclusions, platform::nativeFileSystem().windowsPaths())) {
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
  return archive::zipDirectoryOn(platform::nativeFileSystem(), sourceDir, destZip, threads, reported, chosen,
                                 latestTime, exclusions);
}

}  // namespace dravo::cmd
