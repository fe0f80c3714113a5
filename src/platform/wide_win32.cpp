#include <windows.h>

#include "platform/wide_win32.h"

#include "platform/long_path.h"
#include "util/utf16.h"

namespace dravo::platform {

// wchar_t is UTF-16 on Windows.
std::wstring widen(std::string_view utf8) {
  const std::u16string u = utf16FromUtf8(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view utf16) {
  return utf8FromUtf16(std::u16string(utf16.begin(), utf16.end()));
}

}  // namespace dravo::platform

namespace dravo::platform {

namespace {

// The folder a relative `path` starts from: the current directory, or for a
// drive-relative path on another drive that drive's own current directory (which the
// command shell keeps in the variable "=D:"). Empty for a full path.
std::wstring currentDirFor(std::wstring_view path) {
  if (isFullPath(path)) return {};
  std::wstring dir;
  if (wchar_t drive = driveRelativeLetter(path)) {
    if (drive >= L'a' && drive <= L'z') drive = static_cast<wchar_t>(drive - L'a' + L'A');
    const wchar_t name[] = {L'=', drive, L':', L'\0'};
    dir.resize(MAX_PATH);
    DWORD n = ::GetEnvironmentVariableW(name, dir.data(), static_cast<DWORD>(dir.size()));
    // On a short buffer n is the needed size with the terminator, on success the length without
    // it: a 300-character value first gives 301, then 300.
    if (n >= dir.size()) {
      dir.resize(n);
      n = ::GetEnvironmentVariableW(name, dir.data(), static_cast<DWORD>(dir.size()));
    }
    // An unset variable gives 0 and falls through to the process's current directory.
    if (n > 0 && n < dir.size()) {
      dir.resize(n);
      return dir;
    }
  }
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  // The directory can change between measuring and reading; a too small buffer then yields the new
  // size for the next attempt.
  for (int attempt = 0; attempt < 3 && n > 0; ++attempt) {
    dir.resize(n);
    n = ::GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
    if (n < dir.size()) {
      dir.resize(n);
      return dir;
    }
  }
  return {};
}

}  // namespace

std::wstring longPath(std::wstring_view path) { return longPathForm(path, currentDirFor(path)); }

std::wstring widePath(std::string_view utf8) { return longPath(widen(utf8)); }

std::wstring literalPath(std::string_view utf8) {
  const std::wstring path = widen(utf8);
  if (auto full = verbatimPath(path, currentDirFor(path))) return std::move(*full);
  return longPath(path);
}

}  // namespace dravo::platform
