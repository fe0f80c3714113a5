#pragma once
// Packing a directory tree into one ZIP archive.
#include <string>

#include "util/error.h"

namespace dravo::cmd {

Status zipDirectory(const std::string& sourceDir, const std::string& destZip);

}  // namespace dravo::cmd
