#pragma once
// zipDirectory over a given file system and number of threads, so that tests can inject
// faults (a read that fails half-way, a disk that fills up) and compare thread counts.
// zipDirectory uses the native file system and zipThreads.
#include <optional>
#include <string>

#include "platform/fs.h"
#include "util/error.h"

namespace dravo::cmd {

Status zipDirectoryOn(platform::FileSystem& fs, const std::string& sourceDir, const std::string& destZip,
                      unsigned threads);

// How many threads compress: `setting` (DRAVO_ZIP_THREADS) when it is a positive whole
// number (decimal digits only), else `usable` (the processors the process may use); at
// most archive::EntryPipeline::kMaxThreads.
unsigned zipThreads(const std::optional<std::string>& setting, unsigned usable);

}  // namespace dravo::cmd
