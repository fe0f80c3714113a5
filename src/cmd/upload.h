#pragma once
// Publishing one file into /<group>/<version> of the repository named by the "repos"
// setting. Prints the server's reply body on success. An empty repository, group or
// version is refused before anything is sent; a reply that cannot be written to
// standard output fails the upload ("Failed writing body"). What is sent again, and
// when, is the attempt policy's (net/attempt.h, rules in net/retry.h); each retry is
// announced here in one line on standard error.
#include <string>

#include "net/multipart.h"

#include "util/error.h"

namespace dravo::cmd {

// Sends `file`: opened at `path` here when it is not open yet, so that the uploads of one
// run that share it send one file, whatever happens at the path meanwhile.
Status uploadAsset(const std::string& group, const std::string& version, const std::string& path,
                   net::MultipartFileBody& file);

}  // namespace dravo::cmd
