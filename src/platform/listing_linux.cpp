/*
 * Rewinds the folder's descriptor, then takes batches of entries from the kernel until an empty
 * one, so a repeated call lists everything again.
 */
#include "platform/listing_linux.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

namespace dravo::platform::linux_only {

int listFolder(int fd, std::vector<std::string>& names) {
  names.clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  alignas(8) static thread_local char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      // Records vary in length, so the step comes before the dot test, whose continue would
      // otherwise loop forever.
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      names.emplace_back(name);
    }
  }
}

}  // namespace dravo::platform::linux_only
