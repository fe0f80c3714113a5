#pragma once
// The server's reply body on standard output, as it arrives.
#include <functional>
#include <string>
#include <string_view>

namespace dravo::console {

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

}  // namespace dravo::console
