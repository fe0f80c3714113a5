#pragma once
// What the Windows file system (fs_win32.cpp) asks of the Windows output.
#include <cstdint>
#include <vector>

#include "platform/fs.h"

namespace dravo::platform {

// Adds to `indexes` the file indexes of `out`'s temporary file and of the file it
// replaces: the walk's examine fills in the volume of such files, which the output's
// isOwnFile compares. `out` is an output that createArchiveOutput made.
void ownFileIndexes(const ArchiveOutput& out, std::vector<uint64_t>& indexes);

}  // namespace dravo::platform
