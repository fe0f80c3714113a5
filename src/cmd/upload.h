#pragma once
// Publishing one file into /<group>/<version> of a repository. Prints the server's reply
// body on success. An empty file, repository, group or version is refused before
// anything is sent; a reply that cannot be written to standard output fails the upload
// ("Failed writing body"). What is sent again, and when, is the attempt policy's
// (net/attempt.h, rules in net/retry.h); each retry is announced here in one line on
// standard error.
#include <string>

#include "net/http.h"
#include "net/multipart.h"
#include "net/server_settings.h"
#include "util/error.h"

namespace dravo::cmd {

// What a run publishes and where: the settings "file", "repos", "group" and "version".
struct UploadTarget {
  std::string file;     // the path given
  std::string repos;    // the repository
  std::string group;    // the first directory level
  std::string version;  // the directory the file goes into
};

// The target as the settings hold it, read once for the run.
UploadTarget uploadTargetFromSettings();

// Everything the uploads of one run share: the target, the file opened once (every
// upload sends this very file, whatever happens at the path meanwhile), the server and
// the exchange settings.
struct PreparedUpload {
  UploadTarget target;
  net::MultipartFileBody file;
  net::ServerSettings server;
  net::Url url;  // where the form is posted
  net::ExchangeOptions options;
  int retries = 0;
};

// Checks the target, opens the file and reads the settings of the exchange. The
// failures, in this order: an empty file, repository, group or version (each named by
// its flag); the file's own ("open <path>: ..."); the server settings'; the stall,
// retries and progress settings'; an upload address that does not parse.
Status prepareUpload(const UploadTarget& target, PreparedUpload& out);

// Sends the prepared file into /<group>/<version>.
Status uploadAsset(PreparedUpload& upload, const std::string& version);

}  // namespace dravo::cmd
