#pragma once
// Reading a whole file sequentially, with failure texts "open <path>: <reason>" and
// "read <path>: <reason>". Paths are UTF-8 on every platform.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

namespace dravo::platform {

// The operating system's message for an error code (errno on POSIX, GetLastError on
// Windows).
std::string systemMessage(int code);

// The code of the last failed system call (errno, or GetLastError on Windows).
int lastSystemError();

// "<op> <path>: <system message>"
Error fileError(const std::string& op, const std::string& path, int code);

enum class FileKind { Regular, Directory, Other };

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;

  // Opens path for reading. Never waits: a named pipe with no writer opens at once
  // (and is then no regular file). Failure: "open <path>: <reason>".
  Status open(const std::string& path);
  // Reads up to n bytes; got == 0 means end of file. Failure: "read <path>: <reason>".
  Status read(void* buf, size_t n, size_t& got);
  // Moves back to the first byte. Failure: "seek <path>: <reason>".
  Status rewind();
  // Current size and what kind of file it is. Failure: "stat <path>: <reason>".
  Status stat(uint64_t& size, FileKind& kind);
  void close();
  bool isOpen() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  intptr_t handle_ = -1;
};

}  // namespace dravo::platform
