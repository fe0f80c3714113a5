// Windows half of the file seam: files opened through the wide API (so any Unicode
// name works), error texts from the system's message table.
#include <windows.h>

#include <string>

#include "platform/file.h"
#include "platform/wide_win32.h"

namespace dravo::platform {

namespace {

HANDLE toHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string formatMessage(DWORD code, DWORD lang) {
  wchar_t buf[512];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  DWORD n = ::FormatMessageW(flags, nullptr, code, lang, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) return {};
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return narrow(std::wstring_view(buf, n));
}

}  // namespace

// US English first, then whatever language the system has, then the bare number.
std::string systemMessage(int code) {
  const DWORD c = static_cast<DWORD>(code);
  std::string msg = formatMessage(c, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (msg.empty()) msg = formatMessage(c, 0);
  if (msg.empty()) msg = "winapi error #" + std::to_string(c);
  return msg;
}

int lastSystemError() { return static_cast<int>(::GetLastError()); }

Status InputFile::open(const std::string& path) {
  close();
  path_ = path;
  if (path.empty()) return fileError("open", path, ERROR_FILE_NOT_FOUND);
  // Backup semantics let a directory be opened as well; reading it then fails,
  // as it does on POSIX.
  HANDLE h = ::CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", path, static_cast<int>(::GetLastError()));
  handle_ = reinterpret_cast<intptr_t>(h);
  return std::nullopt;
}

Status InputFile::read(void* buf, size_t n, size_t& got) {
  got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  DWORD r = 0;
  if (!::ReadFile(toHandle(handle_), buf, want, &r, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writer of a pipe has gone: that is the end of the data.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::nullopt;
    return fileError("read", path_, static_cast<int>(err));
  }
  got = r;
  return std::nullopt;
}

Status InputFile::rewind() {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(toHandle(handle_), zero, nullptr, FILE_BEGIN))
    return fileError("seek", path_, static_cast<int>(::GetLastError()));
  return std::nullopt;
}

Status InputFile::stat(uint64_t& size, FileKind& kind) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(toHandle(handle_)) != FILE_TYPE_DISK) {
    size = 0;
    kind = FileKind::Other;
    return std::nullopt;
  }
  if (!::GetFileInformationByHandle(toHandle(handle_), &info))
    return fileError("stat", path_, static_cast<int>(::GetLastError()));
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory : FileKind::Regular;
  return std::nullopt;
}

void InputFile::close() {
  if (handle_ != -1) {
    ::CloseHandle(toHandle(handle_));
    handle_ = -1;
  }
}

}  // namespace dravo::platform
