#pragma once
// What the POSIX output (platform/output_posix.cpp) takes from Linux alone: unnamed
// files (O_TMPFILE), naming a descriptor's file (linkat, /proc/self/fd), a folder's
// append-only and immutable flags (FS_IOC_GETFLAGS), the descriptors a path names
// (/proc/PID/fd), the file system's kind, and reserving a file's blocks (fallocate).
#include <sys/types.h>

#include <string>

namespace dravo::platform::linux_only {

// Makes an unnamed file in folder `dir` (0666 less the umask), into `fd`. Returns 0,
// or the errno; `offered` is false when the system offers no unnamed files there.
int makeUnnamed(const std::string& dir, int& fd, bool& offered);

// Gives the file open as `fd` the name `path`. Returns 0 or the errno.
int nameDescriptor(int fd, const std::string& path);

// Whether folder `dir` lets new names in but none out (append-only or immutable): a
// temporary name made there could never be removed again.
bool keepsEveryName(const std::string& dir);

// Whether `path`, through the links on its way, names one of this process's
// descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N): its number into `fd`, whether
// it is open or not.
bool namesDescriptor(const std::string& path, int& fd);

// Whether writing over a file's bytes reuses its blocks (false on copy-on-write file
// systems, which need new room for every byte written).
bool overwritesInPlace(int fd);

// Reserves `size` bytes for `fd` from its start, leaving its size as it is. Returns 0
// or the errno (EOPNOTSUPP where the file system cannot).
int reserveBlocks(int fd, off_t size);

// Starts the disk writes of the bytes [from, from + n) of `fd`, without waiting.
void startWriteBack(int fd, off_t from, off_t n);

}  // namespace dravo::platform::linux_only
