#pragma once
// Where bytes go: the archive file, a memory buffer, or a test's fake.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace dravo::archive {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all n bytes or fails; after a failure the sink is not used again.
  virtual Status write(const void* data, size_t n) = 0;
};

// Collects the bytes in memory (for an entry compressed apart from the archive).
class MemorySink : public ByteSink {
 public:
  Status write(const void* data, size_t n) override {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
};

// A fixed-size buffer in front of another sink that also counts every byte written
// through it. Every write below passes on a whole buffer (the last one excepted), so
// the file grows in steps of kSize from offset 0: the system never has to fill the rest
// of a half-written page, and a large archive takes few calls.
class BufferedSink : public ByteSink {
 public:
  static constexpr size_t kSize = size_t{1} << 20;
  explicit BufferedSink(ByteSink& out) : out_(out), buf_(std::make_unique_for_overwrite<uint8_t[]>(kSize)) {}
  Status write(const void* data, size_t n) override;
  Status flush();
  // Bytes written through this sink so far (buffered or not).
  uint64_t count() const { return count_; }

 private:
  ByteSink& out_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  uint64_t count_ = 0;
};

}  // namespace dravo::archive
