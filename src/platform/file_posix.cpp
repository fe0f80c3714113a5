#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace dravo::platform {

std::string systemMessage(int code) { return std::strerror(code); }

int lastSystemError() { return errno; }

Status InputFile::open(const std::string& path) {
  close();
  path_ = path;
  // Opening a named pipe waits for a writer unless it is opened non-blocking; a
  // regular file gets its ordinary blocking reads back at once.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fileError("open", path, errno);
  handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return std::nullopt;
}

Status InputFile::read(void* buf, size_t n, size_t& got) {
  got = 0;
  ssize_t r;
  do {
    r = ::read(static_cast<int>(handle_), buf, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fileError("read", path_, errno);
  got = static_cast<size_t>(r);
  return std::nullopt;
}

Status InputFile::rewind() {
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) < 0) return fileError("seek", path_, errno);
  return std::nullopt;
}

Status InputFile::stat(uint64_t& size, FileKind& kind) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fileError("stat", path_, errno);
  size = static_cast<uint64_t>(st.st_size);
  kind = S_ISREG(st.st_mode) ? FileKind::Regular : S_ISDIR(st.st_mode) ? FileKind::Directory : FileKind::Other;
  return std::nullopt;
}

void InputFile::close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace dravo::platform
