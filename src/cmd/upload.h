#pragma once
// Publishing one file into /<group>/<version> of the repository named by the "repos"
// setting. Prints the server's reply body on success.
#include <string>

#include "util/error.h"

namespace dravo::cmd {

Status uploadAsset(const std::string& group, const std::string& version, const std::string& path);

}  // namespace dravo::cmd
