#pragma once
// Packing a directory tree into one ZIP archive.
#include <string>

#include "output/plan.h"
#include "util/error.h"
#include "util/progress.h"

namespace dravo::cmd {

// Its progress, entry by entry, goes to `progress`; the way to the destination that was
// chosen (output/plan.h) goes to `chosen`, when given.
Status zipDirectory(const std::string& sourceDir, const std::string& destZip,
                    ProgressReport& progress = noProgress(), output::Choice* chosen = nullptr);

}  // namespace dravo::cmd
