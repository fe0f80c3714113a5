// Windows half of the error texts: the system's message table.
#include <windows.h>

#include <iterator>
#include <string>

#include "platform/error.h"
#include "platform/wide_win32.h"

namespace dravo::platform {

namespace {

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

int noMemoryCode() { return ERROR_NOT_ENOUGH_MEMORY; }

}  // namespace dravo::platform
