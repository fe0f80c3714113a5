/*
 * Puts the tail held from one piece before the next and writes all but a new incomplete character,
 * so finish() must follow the last piece.
 */
#include "console/reply_printer.h"

#include "util/utf8.h"

namespace dravo::console {

ReplyPrinter::ReplyPrinter(Write write) : write_(std::move(write)) {}

bool ReplyPrinter::piece(std::string_view bytes) {
  if (bytes.empty()) return true;
  started_ = true;
  std::string_view text = bytes;
  std::string joined;
  if (!held_.empty()) {
    joined = held_ + std::string(bytes);
    held_.clear();
    text = joined;
  }
  // A piece ending in E2 82 keeps both bytes back until AC arrives.
  const size_t tail = incompleteUtf8Tail(text);
  const bool written = text.size() <= tail || write_(text.substr(0, text.size() - tail));
  held_.assign(text.substr(text.size() - tail));
  return written;
}

bool ReplyPrinter::finish() {
  held_ += '\n';
  const bool written = write_(held_);
  held_.clear();
  return written;
}

}  // namespace dravo::console
