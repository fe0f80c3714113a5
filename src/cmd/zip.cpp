// zipDirectory: the directory archiver (archive/walk.h) on this system's files, with as
// many compressing threads as the process may use unless DRAVO_ZIP_THREADS says otherwise,
// and no entry later than SOURCE_DATE_EPOCH when it is set.
#include "cmd/zip.h"

#include "archive/source_date.h"
#include "archive/walk.h"
#include "platform/cpu.h"
#include "platform/env.h"

namespace dravo::cmd {

Status zipDirectory(const std::string& sourceDir, const std::string& destZip, ProgressReport& progress,
                    output::Choice* chosen) {
  std::optional<int64_t> latestTime;  // a malformed value fails before anything is created
  if (auto err = archive::parseSourceDateEpoch(platform::lookupEnv("SOURCE_DATE_EPOCH"), latestTime)) return err;
  const unsigned threads =
      archive::zipThreads(platform::lookupEnv("DRAVO_ZIP_THREADS"), platform::usableProcessors());
  return archive::zipDirectoryOn(platform::nativeFileSystem(), sourceDir, destZip, threads, progress, chosen,
                                 latestTime);
}

}  // namespace dravo::cmd
