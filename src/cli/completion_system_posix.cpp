// The completion commands' use of the system (POSIX): the debug file, error codes,
// environment variables.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/completion.h"
#include "platform/file.h"

namespace dravo::cli {

Status appendDebugFile(const std::string& path, const std::string& text, bool& opened) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  opened = fd >= 0;
  if (!opened) return std::nullopt;
  size_t done = 0;
  Status result;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = platform::fileError("write", path, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return result;
}

}  // namespace dravo::cli
