#pragma once
// The final reply's body on its way to the caller: handed on as it arrives, or decoded
// first when the reply came gzip-encoded.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "net/gzip.h"
#include "net/redirect.h"
#include "util/error.h"

namespace dravo::net {

class ReplyBody {
 public:
  using Sink = std::function<void(std::string_view)>;

  // out must outlive the body.
  explicit ReplyBody(const Sink& out) : out_(out) {}

  // Looks at the reply's fields: a body sent with "Content-Encoding: gzip" is decoded
  // from here on, and that field and "Content-Length", which describe the encoded bytes,
  // leave the fields.
  void takeEncoding(std::vector<Header>& fields);

  // A piece of the body as received.
  Status add(std::string_view data);

  // The end of the body: a gzip stream must be whole by now; an empty body sent as gzip
  // reads as an empty body.
  Status finish();

 private:
  const Sink& out_;
  bool gzip_ = false;
  GzipDecoder gunzip_;
  uint64_t received_ = 0;
};

}  // namespace dravo::net
