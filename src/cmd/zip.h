#pragma once
// Packing a directory tree into one ZIP archive.
#include <string>

#include "util/error.h"
#include "util/progress.h"

namespace dravo::cmd {

// Its progress, entry by entry, goes to `progress`.
Status zipDirectory(const std::string& sourceDir, const std::string& destZip,
                    ProgressReport& progress = noProgress());

}  // namespace dravo::cmd
