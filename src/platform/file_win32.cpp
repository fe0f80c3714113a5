// Windows half of the file seam: files opened through the wide API, so any Unicode name
// works.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_win32.h"
#include "platform/wide_win32.h"

namespace dravo::platform {

namespace {

// Reads, examines and appends to files through Win32 handles, turning failures into system error
// codes. A path is opened by openForReading, which hands the handle to an OpenFile; that object
// keeps it as an integer, turns it back for each call and closes it when destroyed. read and
// rewind work on the handle's own file position, while readAt names its offset. appendToFile keeps
// its handle to itself and sends its text through writeAll.
HANDLE toHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// On failure `handle` holds INVALID_HANDLE_VALUE, which is not null, so callers must go by the
// returned code.
int openForReadingHandle(const std::wstring& path, unsigned long extraFlags, void*& handle) {
  handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | extraFlags, nullptr);
  return handle == INVALID_HANDLE_VALUE ? lastSystemError() : 0;
}

int writeAll(void* handle, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // WriteFile takes a 32-bit count, so a larger n is cut to 1 GiB pieces: 2.5 GiB needs at least
    // three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, p, chunk, &written, nullptr)) return lastSystemError();
    // A successful call that took nothing would leave n unchanged and the loop would never end.
    if (written == 0) return ERROR_WRITE_FAULT;
    p += written;
    n -= written;
  }
  return 0;
}

int openForReading(const std::string& path, std::unique_ptr<OpenFile>& file) {
  if (path.empty()) return ERROR_FILE_NOT_FOUND;
  void* h = nullptr;
  if (const int code = openForReadingHandle(widePath(path), 0, h)) return code;
  file = std::make_unique<OpenFile>(reinterpret_cast<intptr_t>(h));
  return 0;
}

OpenFile::~OpenFile() { ::CloseHandle(toHandle(handle_)); }

int OpenFile::read(void* buf, size_t n, size_t& got) {
  got = 0;
  DWORD r = 0;
  // At most 1 GiB is read per call, so `got` may be less than n before the end of the data.
  if (!::ReadFile(toHandle(handle_), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &r, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writer of a pipe has gone: that is the end of the data.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    return static_cast<int>(err);
  }
  got = r;
  return 0;
}

int OpenFile::readAt(uint64_t offset, void* buf, size_t n, size_t& got) {
  got = 0;
  // The offset travels in two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1. On a
  // handle opened for synchronous use, the read also moves the file position, so a later read
  // continues from there.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD r = 0;
  if (!::ReadFile(toHandle(handle_), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &r, &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;  // at or past the end
    return static_cast<int>(err);
  }
  got = r;
  return 0;
}

int OpenFile::rewind() {
  LARGE_INTEGER zero{};
  return ::SetFilePointerEx(toHandle(handle_), zero, nullptr, FILE_BEGIN) ? 0 : lastSystemError();
}

int OpenFile::stat(uint64_t& size, FileKind& kind) {
  // Asked first because pipes and consoles have no file information to query; they succeed with
  // size 0.
  if (::GetFileType(toHandle(handle_)) != FILE_TYPE_DISK) {
    size = 0;
    kind = FileKind::Other;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(toHandle(handle_), &info)) return lastSystemError();
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory : FileKind::Regular;
  return 0;
}

bool opensNamesTrimmed() { return true; }

bool OpenFile::stamp(FileStamp& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(toHandle(handle_), &info)) return false;
  out.device = info.dwVolumeSerialNumber;
  out.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.written = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                     info.ftLastWriteTime.dwLowDateTime);
  return true;
}

Status appendToFile(const std::string& path, std::string_view text, bool& opened) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA puts each write at the file's current end, even when
  // another process appends too.
  HANDLE h = ::CreateFileW(widePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  opened = h != INVALID_HANDLE_VALUE;
  // Failing to open is reported only through `opened`; the empty status alone does not mean the
  // text was written.
  if (!opened) return std::nullopt;
  const int code = writeAll(h, text.data(), text.size());
  ::CloseHandle(h);
  if (code) return fileError("write", path, code);
  return std::nullopt;
}

}  // namespace dravo::platform
