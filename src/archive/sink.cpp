/*
 * Copies incoming bytes into a fixed buffer and passes it on each time it fills; a shorter rest
 * stays there until the caller calls flush.
 */
#include "archive/sink.h"

#include <algorithm>
#include <cstring>

namespace dravo::archive {

Status BufferedSink::write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  count_ += n;
  while (n > 0) {
    const size_t take = std::min(n, kSize - used_);
    std::memcpy(buf_.get() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ == kSize) {
      if (auto err = flush()) return err;
    }
  }
  return std::nullopt;
}

Status BufferedSink::flush() {
  if (used_ == 0) return std::nullopt;
  const size_t n = used_;
  // Emptied before the write, so a failed write is not repeated.
  used_ = 0;
  return out_.write(buf_.get(), n);
}

}  // namespace dravo::archive
