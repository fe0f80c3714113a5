// zipDirectory: the directory archiver (archive/walk.h) on this system's files, with as
// many compressing threads as the process may use unless DRAVO_ZIP_THREADS says otherwise.
#include "cmd/zip.h"

#include "archive/walk.h"
#include "platform/cpu.h"
#include "platform/env.h"

namespace dravo::cmd {

Status zipDirectory(const std::string& sourceDir, const std::string& destZip, ProgressReport& progress,
                    output::Choice* chosen) {
  const unsigned threads =
      archive::zipThreads(platform::lookupEnv("DRAVO_ZIP_THREADS"), platform::usableProcessors());
  return archive::zipDirectoryOn(platform::nativeFileSystem(), sourceDir, destZip, threads, progress, chosen);
}

}  // namespace dravo::cmd
