// The platform-independent part of the file seam; the system calls are in the _posix and
// _win32 halves.
#include "platform/file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/error.h"

namespace dravo::platform {

namespace {

class MemoryReader : public FileReader {
 public:
  explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) {}
  int read(void* buf, size_t n, size_t& got) override {
    got = std::min(n, bytes_.size() - at_);
    std::memcpy(buf, bytes_.data() + at_, got);
    at_ += got;
    return 0;
  }
  int readAt(uint64_t offset, void* buf, size_t n, size_t& got) override {
    got = offset < bytes_.size() ? std::min<size_t>(n, bytes_.size() - static_cast<size_t>(offset)) : 0;
    std::memcpy(buf, bytes_.data() + (got ? offset : 0), got);
    return 0;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

}  // namespace

std::unique_ptr<FileReader> memoryReader(std::string bytes) { return std::make_unique<MemoryReader>(std::move(bytes)); }

Status InputFile::open(const std::string& path) {
  // The old file goes first, so after a failed open isOpen() is false and path_ names the file
  // that failed.
  close();
  path_ = path;
  if (const int code = openForReading(path, file_)) return fileError("open", path, code);
  return std::nullopt;
}

Status InputFile::read(void* buf, size_t n, size_t& got) {
  // file_ is null until open succeeds and again after close, so read, rewind and stat need a
  // successful open before them.
  if (const int code = file_->read(buf, n, got)) return fileError("read", path_, code);
  return std::nullopt;
}

Status InputFile::rewind() {
  if (const int code = file_->rewind()) return fileError("seek", path_, code);
  return std::nullopt;
}

Status InputFile::stamp(FileStamp& out) {
  if (!file_->stamp(out)) return fileError("stat", path_, lastSystemError());
  return std::nullopt;
}

Status InputFile::stat(uint64_t& size, FileKind& kind) {
  if (const int code = file_->stat(size, kind)) return fileError("stat", path_, code);
  return std::nullopt;
}

}  // namespace dravo::platform
