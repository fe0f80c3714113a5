#pragma once
// The archive's output as this platform makes it (POSIX): what FileSystem::createArchive
// (platform/fs.h) returns for the native file system.
#include <memory>
#include <string>

#include "platform/fs.h"

namespace dravo::platform {

// Starts the archive at `dest`, as platform/fs.h's createArchive describes.
int createArchiveOutput(const std::string& dest, std::unique_ptr<ArchiveOutput>& out);

}  // namespace dravo::platform
