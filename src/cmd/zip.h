#pragma once
// Packing a directory tree into one ZIP archive.
#include <string>
#include <vector>

#include "output/plan.h"
#include "util/error.h"
#include "util/progress.h"

namespace dravo::cmd {

// Its progress, entry by entry, goes to `progress`; the way to the destination that was
// chosen (output/plan.h) goes to `chosen`, when given. The names that `exclude` matches
// (archive/exclude.h) are left out; a malformed pattern fails before anything is created.
Status zipDirectory(const std::string& sourceDir, const std::string& destZip,
                    ProgressReport& progress = noProgress(), output::Choice* chosen = nullptr,
                    const std::vector<std::string>& exclude = {});

}  // namespace dravo::cmd
