#pragma once
// What the Windows halves of the seam share: opening a file for reading, and the one
// loop that writes a buffer until all of it is taken (the archive, the console's
// streams, the debug file). Handles are HANDLEs; paths are in the form the wide API
// takes (platform/wide_win32.h).
#include <cstddef>
#include <string>

namespace dravo::platform {

// Opens `path` for reading, all sharing allowed, with `extraFlags` added to the flags
// and attributes. Backup semantics let a directory be opened as well; reading it then
// fails, as it does on POSIX. Returns 0 or an error code.
int openForReadingHandle(const std::wstring& path, unsigned long extraFlags, void*& handle);

// Writes all n bytes to the open file `handle`. Returns 0 or an error code.
int writeAll(void* handle, const void* data, size_t n);

}  // namespace dravo::platform
