// The platform-independent part of the file-system seam.
#include <algorithm>
#include <cstring>

#include "platform/fs.h"

namespace dravo::platform {

namespace {

class MemoryReader : public FileReader {
 public:
  explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) {}
  int read(void* buf, size_t n, size_t& got) override {
    // at_ stays within the size, so this cannot wrap, and got is 0 from the end on.
    got = std::min(n, bytes_.size() - at_);
    std::memcpy(buf, bytes_.data() + at_, got);
    at_ += got;
    return 0;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

}  // namespace

// The reader owns the moved bytes, so they live as long as it does.
std::unique_ptr<FileReader> memoryReader(std::string bytes) { return std::make_unique<MemoryReader>(std::move(bytes)); }

}  // namespace dravo::platform
