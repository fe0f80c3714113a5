#include <windows.h>

#include <vector>

#include "platform/replace.h"
#include "platform/replace_win32.h"

namespace dravo::platform {

namespace {

int lastError() { return static_cast<int>(::GetLastError()); }

// What a replace or a write meets while another program holds the target: a sharing or
// lock violation, a mapped view, and the failures of a rename over a file open without
// delete sharing.
bool isHeld(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_ACCESS_DENIED:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
      return true;
    default:
      return false;
  }
}

bool exists(const std::wstring& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD err = ::GetLastError();
  return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
}

int moveIntoPlace(const std::wstring& finished, const std::wstring& target) {
  if (!exists(target)) {
    if (::MoveFileExW(finished.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    return lastError();
  }
  // The target takes the finished file's content and keeps its own identity.
  if (::ReplaceFileW(target.c_str(), finished.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
    return 0;
  return lastError();
}

int writeAll(HANDLE h, const char* p, DWORD n) {
  while (n > 0) {
    DWORD written = 0;
    if (!::WriteFile(h, p, n, &written, nullptr)) return lastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    p += written;
    n -= written;
  }
  return 0;
}

// Writes the finished file's bytes over the target's, cuts the target to that length,
// and removes the finished file.
int copyInto(const std::wstring& finished, const std::wstring& target) {
  HANDLE src = ::CreateFileW(finished.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (src == INVALID_HANDLE_VALUE) return lastError();
  HANDLE dst = ::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dst == INVALID_HANDLE_VALUE) {
    const int err = lastError();
    ::CloseHandle(src);
    return err;
  }
  std::vector<char> buf(1 << 20);
  int err = 0;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(src, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      err = lastError();
      break;
    }
    if (got == 0) break;
    if ((err = writeAll(dst, buf.data(), got))) break;
  }
  if (err == 0 && !::SetEndOfFile(dst)) err = lastError();
  if (err == 0 && !::FlushFileBuffers(dst)) err = lastError();
  if (!::CloseHandle(dst) && err == 0) err = lastError();
  ::CloseHandle(src);
  if (err == 0) ::DeleteFileW(finished.c_str());
  return err;
}

}  // namespace

int replaceWithFinished(const std::wstring& finished, const std::wstring& target) {
  ReplaceSteps steps;
  steps.replace = [&] { return moveIntoPlace(finished, target); };
  steps.isHeld = isHeld;
  steps.copyInto = [&] { return copyInto(finished, target); };
  steps.wait = [](unsigned ms) { ::Sleep(ms); };
  steps.inUse = ERROR_SHARING_VIOLATION;
  return replaceHeldDestination(steps);
}

}  // namespace dravo::platform
