#pragma once
// zipDirectory over a given file system, so that tests can inject faults (a read that
// fails half-way, a disk that fills up). zipDirectory uses the native file system.
#include <string>

#include "platform/fs.h"
#include "util/error.h"

namespace dravo::cmd {

Status zipDirectoryOn(platform::FileSystem& fs, const std::string& sourceDir,
                      const std::string& destZip);

}  // namespace dravo::cmd
