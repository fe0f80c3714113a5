#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_win32.h"
#include "platform/replace_win32.h"

namespace dravo::platform {

namespace {

// The full form of a path: ReplaceFileW may put a file of its own in the replaced file's
// folder, which it takes from the path's text.
std::wstring fullPathOf(const std::wstring& path) {
  std::wstring full(path.size() + MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) break;
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);
  }
  return path;
}

// Attributes that the replaced file passes on (read-only ones are refused earlier).
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

int moveIntoPlace(const std::wstring& finished, const std::wstring& target) {
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return static_cast<int>(err);
    // Nothing to replace (any more): the finished file is simply moved into place.
    if (::MoveFileExW(finished.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    return lastSystemError();
  }
  // A holder that does not share deleting prevents the replace: find that out with an
  // open such as the replace makes, before the replace has begun anything.
  HANDLE probe = ::CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return lastSystemError();
  ::CloseHandle(probe);
  // ReplaceFileW gives the result the replaced file's attributes, security descriptor
  // and creation time. The attributes go onto the finished file first as well, so that
  // they stay also where a replace does not carry them over.
  if (attrs & (kKeptAttributes & ~FILE_ATTRIBUTE_ARCHIVE)) ::SetFileAttributesW(finished.c_str(), attrs & kKeptAttributes);
  if (::ReplaceFileW(fullPathOf(target).c_str(), fullPathOf(finished).c_str(), nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
    return 0;
  return lastSystemError();
}

namespace {

// The size of a file, or of the file open as `h`.
int sizeOf(HANDLE h, LARGE_INTEGER& size) { return ::GetFileSizeEx(h, &size) ? 0 : lastSystemError(); }

// The folder part of a path, for asking its volume's free room.
std::wstring folderOf(const std::wstring& path) {
  const size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? std::wstring(L".\\") : path.substr(0, sep + 1);
}

}  // namespace

int reserveRoom(const std::wstring& finished, const std::wstring& target) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(finished.c_str(), GetFileExInfoStandard, &data)) return lastSystemError();
  const uint64_t want = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  HANDLE dst = ::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dst == INVALID_HANDLE_VALUE) return lastSystemError();
  LARGE_INTEGER before{};
  int err = sizeOf(dst, before);
  // The volume must hold what the copy adds to the old file, whose bytes it overwrites.
  ULARGE_INTEGER free{};
  if (err == 0 && ::GetDiskFreeSpaceExW(folderOf(target).c_str(), &free, nullptr, nullptr)) {
    const uint64_t old = static_cast<uint64_t>(before.QuadPart);
    if (want > old && want - old > free.QuadPart) err = ERROR_DISK_FULL;
  }
  if (err == 0 && want > static_cast<uint64_t>(before.QuadPart)) {
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(want);
    if (!::SetFileInformationByHandle(dst, FileAllocationInfo, &room, sizeof(room))) err = lastSystemError();
  }
  ::CloseHandle(dst);
  return err;
}

int copyInto(const std::wstring& finished, const std::wstring& target) {
  HANDLE h = ::CreateFileW(finished.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastSystemError();
  auto src = std::make_unique<OpenFile>(reinterpret_cast<intptr_t>(h));
  HANDLE dst = ::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dst == INVALID_HANDLE_VALUE) return lastSystemError();
  int err = 0;
  std::vector<char> buf(1 << 20);
  while (err == 0) {
    size_t got = 0;
    if ((err = src->read(buf.data(), buf.size(), got)) || got == 0) break;
    err = writeAll(dst, buf.data(), got);
  }
  if (err == 0 && !::SetEndOfFile(dst)) err = lastSystemError();
  if (err == 0 && !::FlushFileBuffers(dst)) err = lastSystemError();
  if (!::CloseHandle(dst) && err == 0) err = lastSystemError();
  return err;
}

}  // namespace dravo::platform
