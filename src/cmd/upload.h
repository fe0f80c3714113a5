#pragma once
// Publishing one file into /<group>/<version> of the repository named by the "repos"
// setting. Prints the server's reply body on success.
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
  using Write = std::function<void(std::string_view)>;
  explicit ReplyPrinter(Write write);

  void piece(std::string_view bytes);
  // Whatever is held back, then one line feed.
  void finish();
  // Whether any byte of the body has come.
  bool started() const { return started_; }

 private:
  Write write_;
  std::string held_;
  bool started_ = false;
};

Status uploadAsset(const std::string& group, const std::string& version, const std::string& path);

}  // namespace dravo::cmd
