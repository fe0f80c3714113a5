#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_win32.h"
#include "platform/replace_win32.h"
#include "platform/wide_win32.h"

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

// The folder of a path, for asking its volume's free room: from the path's full form, so
// that a drive-relative "E:out.zip" asks drive E, not the current folder's drive.
std::wstring folderOf(const std::wstring& path) {
  const std::wstring full = fullPathOf(path);
  const size_t sep = full.find_last_of(L"\\/");
  return sep == std::wstring::npos ? std::wstring(L".\\") : full.substr(0, sep + 1);
}

// The free room that the caller may take on the volume of folder `folder`; false when
// the system cannot tell.
bool freeRoom(const std::wstring& folder, uint64_t& free) {
  ULARGE_INTEGER room{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &room, nullptr, nullptr)) return false;
  free = room.QuadPart;
  return true;
}

// The root of the volume that holds `folder`, to tell whether two folders share one.
std::wstring volumeOf(const std::wstring& folder) {
  std::wstring root(folder.size() + MAX_PATH, L'\0');
  if (!::GetVolumePathNameW(folder.c_str(), root.data(), static_cast<DWORD>(root.size()))) return folder;
  root.resize(::wcslen(root.c_str()));
  return root;
}

int seekTo(HANDLE h, uint64_t at) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(at);
  return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) ? 0 : lastSystemError();
}

// Sets the end of the file `h` at `size`.
int setEnd(HANDLE h, uint64_t size) {
  if (const int err = seekTo(h, size)) return err;
  return ::SetEndOfFile(h) ? 0 : lastSystemError();
}

enum class Side { None, Source, Target };

// Copies the first `n` bytes of `from` over the first `n` of `to`, through `buf`. Returns
// 0 or an error code, and the side that failed.
int copyBytes(HANDLE from, HANDLE to, uint64_t n, std::vector<char>& buf, Side& failed) {
  failed = Side::Source;
  if (const int err = seekTo(from, 0)) return err;
  failed = Side::Target;
  if (const int err = seekTo(to, 0)) return err;
  for (uint64_t at = 0; at < n;) {
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(n - at, buf.size()));
    DWORD got = 0;
    if (!::ReadFile(from, buf.data(), want, &got, nullptr) || got == 0) {
      failed = Side::Source;
      return got == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_HANDLE_EOF : lastSystemError();
    }
    if (const int err = writeAll(to, buf.data(), got)) {
      failed = Side::Target;
      return err;
    }
    at += got;
  }
  failed = Side::None;
  return 0;
}

int flush(HANDLE h) { return ::FlushFileBuffers(h) ? 0 : lastSystemError(); }

// A new file in the folder `prefix` for the saved copy of the old bytes.
HANDLE createSaved(const std::wstring& prefix, std::wstring& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t tag = (::GetTickCount64() * 2654435761u) ^ (static_cast<uint64_t>(::GetCurrentProcessId()) << 20) ^
                         (static_cast<uint64_t>(attempt) * 7919u);
    path = prefix + L".dravo-" + std::to_wstring(tag % 1000000000ULL) + L".old";
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  ::SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

int reserveRoom(void* finishedHandle, const std::wstring& finished, const std::wstring& target,
                const std::wstring& savedPrefix, CopyReport& report) {
  LARGE_INTEGER finishedSize{};
  if (const int e = sizeOf(static_cast<HANDLE>(finishedHandle), finishedSize)) {
    report.step = "read";
    report.place = finished;
    return e;
  }
  const uint64_t want = static_cast<uint64_t>(finishedSize.QuadPart);
  HANDLE dst = ::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dst == INVALID_HANDLE_VALUE) return lastSystemError();
  LARGE_INTEGER before{};
  int err = sizeOf(dst, before);
  const uint64_t old = static_cast<uint64_t>(before.QuadPart);
  // The volume must hold what the copy adds to the old file, whose bytes it overwrites,
  // and the saved copy's volume the old bytes: both, when they are one volume.
  const std::wstring targetFolder = folderOf(target);
  const std::wstring savedFolder = folderOf(savedPrefix + L"x");
  const bool oneVolume = volumeOf(targetFolder) == volumeOf(savedFolder);
  const uint64_t added = want > old ? want - old : 0;
  uint64_t free = 0;
  if (err == 0 && freeRoom(targetFolder, free) && added + (oneVolume ? old : 0) > free) err = ERROR_DISK_FULL;
  if (err == 0 && !oneVolume && freeRoom(savedFolder, free) && old > free) {
    err = ERROR_DISK_FULL;
    report.place = savedPrefix;
  }
  if (err == 0 && want > old) {
    // The room only: the end of the file stays where it is.
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(want);
    if (!::SetFileInformationByHandle(dst, FileAllocationInfo, &room, sizeof(room))) err = lastSystemError();
  }
  ::CloseHandle(dst);
  return err;
}

int copyInto(void* finishedHandle, const std::wstring& finished, const std::wstring& target,
             const std::wstring& savedPrefix, CopyReport& report) {
  HANDLE src = static_cast<HANDLE>(finishedHandle);
  if (src == INVALID_HANDLE_VALUE) {
    report.step = "read";
    report.place = finished;
    return ERROR_INVALID_HANDLE;
  }
  HANDLE dst = ::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dst == INVALID_HANDLE_VALUE) return lastSystemError();
  LARGE_INTEGER newSize{};
  LARGE_INTEGER oldSize{};
  int err = sizeOf(src, newSize);
  if (err == 0) err = sizeOf(dst, oldSize);
  std::wstring savedPath;
  HANDLE saved = INVALID_HANDLE_VALUE;
  std::vector<char> buf(1 << 20);  // before the first change: putting the old bytes back needs it
  Side failed = Side::None;
  if (err == 0) {
    saved = createSaved(savedPrefix, savedPath);
    if (saved == INVALID_HANDLE_VALUE) {
      err = lastSystemError();
      report.place = savedPrefix;
    }
  }
  if (err == 0) {
    err = copyBytes(dst, saved, static_cast<uint64_t>(oldSize.QuadPart), buf, failed);
    if (err == 0) err = flush(saved);
    if (err != 0 && failed == Side::Source) report.step = "read";
    if (err != 0 && failed != Side::Source) report.place = savedPath;
  }
  if (err == 0) {
    // The first change. A shorter archive sets the end first: refused while a view of
    // the file is mapped, and then nothing has changed.
    bool changed = false;
    if (newSize.QuadPart < oldSize.QuadPart) {
      err = setEnd(dst, static_cast<uint64_t>(newSize.QuadPart));
      changed = err == 0;
    }
    if (err == 0) {
      changed = true;
      err = copyBytes(src, dst, static_cast<uint64_t>(newSize.QuadPart), buf, failed);
      if (err == 0) err = setEnd(dst, static_cast<uint64_t>(newSize.QuadPart));
      if (err == 0) err = flush(dst);
      if (err != 0 && failed == Side::Source) {
        report.step = "read";
        report.place = finished;
      }
    }
    if (err != 0 && changed) {
      int undo = copyBytes(saved, dst, static_cast<uint64_t>(oldSize.QuadPart), buf, failed);
      if (undo == 0) undo = setEnd(dst, static_cast<uint64_t>(oldSize.QuadPart));
      if (undo == 0) undo = flush(dst);
      report.note = undo == 0 ? "the old archive is restored" : "the old archive is saved in " + narrow(savedPath);
      if (undo != 0) savedPath.clear();  // kept
    }
  }
  if (saved != INVALID_HANDLE_VALUE) ::CloseHandle(saved);
  if (!savedPath.empty()) ::DeleteFileW(savedPath.c_str());
  ::CloseHandle(dst);  // made durable before, or the old bytes are back
  return err;
}

}  // namespace dravo::platform
