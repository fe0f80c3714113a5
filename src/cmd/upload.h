#pragma once
// Publishing one file into /<group>/<version> of the repository named by the "repos"
// setting. Prints the server's reply body on success. An empty repository, group or
// version is refused before anything is sent; a reply that cannot be written to
// standard output fails the upload ("Failed writing body"). With DRAVO_RETRIES above 0,
// a failure to connect, a reset or stall before the reply, or a reply of 408, 429, 500,
// 502, 503 or 504 is tried again that many times at most (net/retry.h has the waits),
// each retry announced in one line on standard error.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravo::cmd {

// Streams the reply's body to standard output as it arrives, then the line feed after
// it. Pieces are written as they come, except that a UTF-8 character cut between two
// pieces is held back until it is whole, so that a console shows it as one character.
// The bytes written are the body's bytes, unchanged and in order.
class ReplyPrinter {
 public:
  // Returns false when the bytes could not be written.
  using Write = std::function<bool(std::string_view)>;
  explicit ReplyPrinter(Write write);

  // False when a write failed.
  bool piece(std::string_view bytes);
  // Whatever is held back, then one line feed; false when the write failed.
  bool finish();
  // Whether any byte of the body has come.
  bool started() const { return started_; }

 private:
  Write write_;
  std::string held_;
  bool started_ = false;
};

Status uploadAsset(const std::string& group, const std::string& version, const std::string& path);

}  // namespace dravo::cmd
