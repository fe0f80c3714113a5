// The Linux-only steps of the archive's output (platform/output_linux.h).
#include "platform/output_linux.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "platform/file_posix.h"
#include "util/ascii.h"

namespace dravo::platform::linux_only {

namespace {

// A descriptor's or a thread's number as a folder of /proc names it.
bool isSmallNumber(std::string_view s) { return s.size() <= 9 && allDigits(s); }

// Whether folder `dir` is this process's (or one of its threads') descriptor folder.
bool isDescriptorFolder(const std::string& dir) {
  char real[PATH_MAX];
  // Links are resolved first, so "/proc/self/fd" and "/dev/fd" both arrive as "/proc/PID/fd" and
  // compare with the number from getpid.
  if (::realpath(dir.c_str(), real) == nullptr) return false;
  const std::string mine = "/proc/" + std::to_string(::getpid());
  const std::string r = real;
  if (r == mine + "/fd") return true;
  const std::string task = mine + "/task/";
  // The shortest tail is one digit and "/fd", four characters: "/proc/12/task/15/fd" passes the
  // checks for process 12.
  if (r.compare(0, task.size(), task) != 0 || r.size() < task.size() + 4) return false;
  const size_t slash = r.find('/', task.size());
  return slash != std::string::npos && isSmallNumber(r.substr(task.size(), slash - task.size())) &&
         r.substr(slash) == "/fd";
}

constexpr long kCopyOnWrite[] = {
    static_cast<long>(BTRFS_SUPER_MAGIC),
    0x2fc12fc1L,  // zfs
    0xca451a4eL,  // bcachefs
};

}  // namespace

int makeUnnamed(const std::string& dir, int& fd, bool& offered) {
  offered = true;
  // Without O_EXCL, which would forbid linkat from naming the file later. It is readable too,
  // because copyInto reads the finished archive back through this descriptor.
  fd = openAt(AT_FDCWD, dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return 0;
  // EOPNOTSUPP; EISDIR or EINVAL from kernels that do not know unnamed files.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) offered = false;
  return errno;
}

int nameDescriptor(int fd, const std::string& path) {
  // By the descriptor itself where the process may (AT_EMPTY_PATH), else through /proc.
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // A taken name would fail the second way as well. Other errors, such as the one for a missing
  // privilege, go on to /proc.
  if (errno == EEXIST) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

bool keepsEveryName(const std::string& dir) {
  const int fd = openAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // A file system without these flags fails the ioctl and counts as an ordinary folder.
  const bool keeps = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  ::close(fd);
  return keeps;
}

bool namesDescriptor(const std::string& path, int& fd) {
  std::string hop = path;
  for (int hops = 0; hops < 40; ++hops) {
    const size_t slash = hop.rfind('/');
    const std::string base = slash == std::string::npos ? hop : hop.substr(slash + 1);
    // Tested before the link is read, since "/proc/self/fd/1" is itself a link and following it
    // would lose the number. "/dev/stdout" usually gets here after one hop or more, and a loop of
    // links ends at 40.
    if (isSmallNumber(base) && isDescriptorFolder(dirName(hop))) {
      // At most nine digits, so the value fits an int.
      fd = std::stoi(base);
      return true;
    }
    std::string next;
    if (linkTarget(hop, next) != 0) return false;
    hop = std::move(next);
  }
  return false;
}

bool overwritesInPlace(int fd) {
  struct statfs fs {};
  // When the kind is unknown, reserveIn then counts every byte as needing new room.
  if (::fstatfs(fd, &fs) != 0) return false;
  for (const long magic : kCopyOnWrite) {
    if (static_cast<long>(fs.f_type) == magic) return false;
  }
  return true;
}

int reserveBlocks(int fd, off_t size) {
  for (;;) {
    // KEEP_SIZE leaves the destination's length alone, as its old bytes are still to be saved.
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Only a head start, so its result is dropped: syncFile is what makes the bytes durable.
void startWriteBack(int fd, off_t from, off_t n) { ::sync_file_range(fd, from, n, SYNC_FILE_RANGE_WRITE); }

}  // namespace dravo::platform::linux_only
