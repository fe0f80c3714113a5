// The platform-independent part of the file seam; the system calls are in the
// _posix and _win32 halves.
#include "platform/file.h"

#include <utility>

namespace dravo::platform {

Error fileError(const std::string& op, const std::string& path, int code) {
  return fail(op + " " + path + ": " + systemMessage(code));
}

InputFile::~InputFile() { close(); }

InputFile::InputFile(InputFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

bool InputFile::isOpen() const { return handle_ != -1; }

}  // namespace dravo::platform
