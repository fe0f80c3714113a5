// The file-system seam on POSIX.
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/file_posix.h"
#include "platform/listing_linux.h"
#include "platform/fs.h"

namespace dravo::platform {

namespace {

uint32_t unixMode(mode_t m) {
  uint32_t type;
  if (S_ISDIR(m)) type = 0040000;
  else if (S_ISLNK(m)) type = 0120000;
  else if (S_ISSOCK(m)) type = 0140000;
  else if (S_ISFIFO(m)) type = 0010000;
  else if (S_ISCHR(m)) type = 0020000;
  else if (S_ISBLK(m)) type = 0060000;
  else type = 0100000;
  return type | static_cast<uint32_t>(m & 0777);
}

FileId idOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void fillInfo(const struct stat& st, FileInfo& info) {
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.mtimeNanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  info.mode = unixMode(st.st_mode);
  info.id = idOf(st);
}

// A directory of the walk by its descriptor: names below it through openat and friends.
class PosixDirectory : public Directory {
 public:
  explicit PosixDirectory(int fd) : fd_(fd) {}
  ~PosixDirectory() override { ::close(fd_); }

  int listNames(std::vector<std::string>& names) override { return linux_only::listFolder(fd_, names); }

  int examine(const std::string& name, FileInfo& info) override {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    fillInfo(st, info);
    return 0;
  }

  int openDirectory(const std::string& name, const FileId& id, std::unique_ptr<Directory>& dir) override {
    const int fd = openAt(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0 && idOf(st) != id) err = ENOENT;  // another directory has the name now
    if (err != 0) {
      ::close(fd);
      return err;
    }
    dir = std::make_unique<PosixDirectory>(fd);
    return 0;
  }

  int openData(const std::string& name, const FileInfo& info, std::unique_ptr<FileReader>& reader) override {
    if ((info.mode & kModeTypeMask) == kModeSymlink) {
      std::string target(256, '\0');
      for (;;) {
        const ssize_t n = ::readlinkat(fd_, name.c_str(), target.data(), target.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      reader = memoryReader(std::move(target));
      return 0;
    }
    const int fd = openForReadingAt(fd_, name.c_str(), O_NOFOLLOW);
    if (fd < 0) return errno;
    reader = std::make_unique<OpenFile>(fd);
    return 0;
  }

 private:
  int fd_;
};

class PosixSourceTree : public SourceTree {
 public:
  bool windowsPaths() const override { return false; }

  int examineSource(const std::string& path, FileInfo& info) override {
    if (path.empty()) return ENOENT;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    fillInfo(st, info);
    return 0;
  }

  int openSource(const std::string& path, std::unique_ptr<Directory>& dir) override {
    const int fd = openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    dir = std::make_unique<PosixDirectory>(fd);
    return 0;
  }
};

}  // namespace

SourceTree& nativeSourceTree() {
  static PosixSourceTree fs;
  return fs;
}

}  // namespace dravo::platform
