// POSIX half of the file seam.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_posix.h"

namespace dravo::platform {

int openAt(int dirFd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openForReadingAt(int dirFd, const char* path, int extraFlags) {
  // Without blocking, so that a named pipe does not wait here for a writer. A file that
  // another process holds under a lease (a file server's lock, say) answers that with
  // EWOULDBLOCK; it is opened again waiting for the holder to let go, as any reader waits.
  const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | extraFlags;
  const int fd = openAt(dirFd, path, flags | O_NONBLOCK);
  if (fd >= 0 || errno != EWOULDBLOCK) return fd;
  return openAt(dirFd, path, flags);
}

int writeAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor left without blocking by the one who gave it (a parent's pipe):
        // wait until it takes more, leaving its flags, which others share, as they are.
        struct pollfd ready {fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return errno;
    }
    if (w == 0) return EIO;  // took nothing, and never will
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int openForReading(const std::string& path, std::unique_ptr<OpenFile>& file) {
  if (path.empty()) return ENOENT;
  const int fd = openForReadingAt(AT_FDCWD, path.c_str(), 0);
  if (fd < 0) return errno;
  // From here the OpenFile owns the descriptor and closes it.
  file = std::make_unique<OpenFile>(fd);
  return 0;
}

OpenFile::~OpenFile() { ::close(static_cast<int>(handle_)); }

int OpenFile::read(void* buf, size_t n, size_t& got) {
  got = 0;
  const int fd = static_cast<int>(handle_);
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0) {
      got = static_cast<size_t>(r);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Opened without blocking, a pipe with a writer makes a read wait for it from
      // now on; a descriptor that already blocks, or cannot be changed, fails.
      const int flags = ::fcntl(fd, F_GETFL);
      // With the flag cleared, the loop repeats the read, which now waits for data.
      if (flags >= 0 && (flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) continue;
      // fcntl may have set errno to its own failure; the caller is to see the read's.
      errno = EAGAIN;
    }
    return errno;
  }
}

int OpenFile::readAt(uint64_t offset, void* buf, size_t n, size_t& got) {
  got = 0;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return EOVERFLOW;
  for (;;) {
    const ssize_t r = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    if (r >= 0) {
      got = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// A pipe cannot seek, so it gives an error code here.
int OpenFile::rewind() { return ::lseek(static_cast<int>(handle_), 0, SEEK_SET) < 0 ? errno : 0; }

int OpenFile::stat(uint64_t& size, FileKind& kind) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return errno;
  size = static_cast<uint64_t>(st.st_size);
  kind = S_ISREG(st.st_mode) ? FileKind::Regular : S_ISDIR(st.st_mode) ? FileKind::Directory : FileKind::Other;
  return 0;
}

bool opensNamesTrimmed() { return false; }

bool OpenFile::stamp(FileStamp& out) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return false;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.index = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<uint64_t>(st.st_size);
  out.written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

Status appendToFile(const std::string& path, std::string_view text, bool& opened) {
  // O_APPEND places each write at the file's current end, even when another process has added to
  // it meanwhile.
  const int fd = openAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  opened = fd >= 0;
  if (!opened) return std::nullopt;
  // The code is held as a value, so whatever close does to errno cannot change the reported
  // reason.
  const int code = writeAll(fd, text.data(), text.size());
  ::close(fd);
  if (code) return fileError("write", path, code);
  return std::nullopt;
}

std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int linkTarget(const std::string& path, std::string& next) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) return EINVAL;
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n < 0) return errno;
  if (n == 0) return EINVAL;
  text.resize(static_cast<size_t>(n));
  next = text.front() == '/' ? text : dirName(path) + "/" + text;
  return 0;
}

}  // namespace dravo::platform
