#pragma once
// A streaming gzip decoder for replies sent with "Content-Encoding: gzip".
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravo::net {

// Decodes one gzip stream fed in pieces; members that follow one another are decoded in
// turn. What it decodes goes to the sink in pieces of at most 64 KiB as it comes, so
// memory stays flat however far the data inflates. Failures: "gzip: invalid header",
// "gzip: invalid checksum", "gzip: <reason>", and "unexpected EOF" from finish() when
// the stream stopped early.
class GzipDecoder {
 public:
  using Sink = std::function<void(std::string_view)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  Status feed(std::string_view in, const Sink& out);
  Status finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace dravo::net
