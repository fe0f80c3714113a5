#pragma once
// The Windows output, as the Windows file system (fs_win32.cpp) makes it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace dravo::platform {

// Starts the archive at `dest`, as platform/fs.h's createArchive describes, and adds to
// `ownIndexes` the file indexes of its temporary file and of the file it replaces: the
// walk's examine fills in the volume of such files, which the output's isOwnFile compares.
int createArchiveOutput(const std::string& dest, std::unique_ptr<ArchiveOutput>& out,
                        std::vector<uint64_t>& ownIndexes);

}  // namespace dravo::platform
