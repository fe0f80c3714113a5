#pragma once
// What the POSIX halves of the seam share: opening through a directory descriptor, the
// one loop that writes a buffer until all of it is taken (the archive, the console's
// streams, the debug file), and one step along a chain of symbolic links.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace dravo::platform {

// openat(2), again when a signal interrupts it. The descriptor, or -1 with errno set.
int openAt(int dirFd, const char* path, int flags, mode_t mode = 0);

// Opens `path` (relative to `dirFd`) for reading with `extraFlags` added, without
// waiting: a named pipe nobody writes to opens at once (and then reads as empty) instead
// of holding the run forever. Regular files ignore the flag; OpenFile::read drops it the
// first time a read would have to wait. The descriptor, or -1 with errno set.
int openForReadingAt(int dirFd, const char* path, int extraFlags);

// Writes all n bytes to `fd`. Returns 0 or an error code.
int writeAll(int fd, const void* data, size_t n);

// The folder part of `path`: "." for a bare name, "/" for a name in the root.
std::string dirName(const std::string& path);

// Where the symbolic link `path` leads, a relative target joined onto the link's folder,
// into `next`. Returns 0; EINVAL when `path` is not a link; or the errno of examining or
// reading it (ENOENT for nothing there).
int linkTarget(const std::string& path, std::string& next);

}  // namespace dravo::platform
