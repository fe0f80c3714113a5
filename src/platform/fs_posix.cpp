// The file-system seam on POSIX.
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// Maps the system's type macros to fixed type bits, so the result does not depend on the system's
// own values. Set-user-ID, set-group-ID and sticky bits are dropped: a regular file of 04755
// becomes 0100755.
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

// An inode number is unique only within its device, so both are needed to tell files apart.
FileId idOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void fillInfo(const struct stat& st, FileInfo& info) {
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.mtimeNanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  info.mode = unixMode(st.st_mode);
  info.id = idOf(st);
  info.links = static_cast<uint32_t>(st.st_nlink);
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
    // The identity is taken from the open descriptor, not from the name again, so it is that of
    // the directory that will be walked.
    if (err == 0 && idOf(st) != id) err = ENOENT;  // another directory has the name now
    if (err != 0) {
      ::close(fd);
      return err;
    }
    // The new object owns fd from here; the failure path above has to close it by hand.
    dir = std::make_unique<PosixDirectory>(fd);
    return 0;
  }

  int openData(const std::string& name, const FileInfo& examined, std::unique_ptr<FileReader>& reader,
               FileInfo& opened) override {
    if ((examined.mode & kModeTypeMask) == kModeSymlink) {
      const int err = readLink(name, examined, reader, opened);
      if (err != EINVAL) return err;  // EINVAL: no link there any more, but something to open
    }
    // Without following a link and without waiting, so that nothing put in the file's
    // place since it was examined can be followed or hold the run; what was opened is then
    // asked of the descriptor itself.
    const int fd = openForReadingAt(fd_, name.c_str(), O_NOFOLLOW);
    if (fd < 0) {
      // A link in its place (ELOOP; EMLINK on some systems), or a socket (ENXIO): examined
      // again, it is stored as what it now is.
      const int err = errno;
      if (examine(name, opened) != 0) return err;
      if ((opened.mode & kModeTypeMask) == kModeSymlink) return readLink(name, opened, reader, opened);
      return opened.isSpecial() || opened.isDirectory() ? 0 : err;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    fillInfo(st, opened);
    if (!S_ISREG(st.st_mode)) {  // a directory, a device or a pipe: never read
      ::close(fd);
      return 0;
    }
    reader = std::make_unique<OpenFile>(fd);
    return 0;
  }

 private:
  // The target text of the link `name`, examined as `info`, as its data; `opened` = info.
  int readLink(const std::string& name, const FileInfo& info, std::unique_ptr<FileReader>& reader, FileInfo& opened) {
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
    opened = info;
    opened.size = target.size();
    reader = memoryReader(std::move(target));
    return 0;
  }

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
    // Has no O_NOFOLLOW, unlike openDirectory, because the source may be named through a link. An
    // empty path needs no check, as openat itself fails with ENOENT.
    const int fd = openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    dir = std::make_unique<PosixDirectory>(fd);
    return 0;
  }

  size_t descriptorsLeft() const override {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    // Those open are counted among the first few thousand numbers only: beyond them the
    // walk asks for no more than it is left anyway.
    const auto cap = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 4096));
    size_t open = 0;
    for (int fd = 0; fd < cap; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return static_cast<size_t>(limit.rlim_cur) > open ? static_cast<size_t>(limit.rlim_cur) - open : 0;
  }
};

}  // namespace

SourceTree& nativeSourceTree() {
  static PosixSourceTree fs;
  return fs;
}

}  // namespace dravo::platform
