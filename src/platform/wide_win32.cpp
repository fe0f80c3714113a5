#include <windows.h>

#include "platform/wide_win32.h"

namespace dravo::platform {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

}  // namespace dravo::platform

namespace dravo::platform {

std::wstring widePath(std::string_view utf8) {
  std::wstring p = widen(utf8);
  constexpr size_t kClassicLimit = 248;  // CreateDirectory's limit, the smallest one
  if (p.size() < kClassicLimit) return p;
  if (p.size() < 3 || p[1] != L':' || (p[2] != L'\\' && p[2] != L'/')) return p;  // drive-absolute only
  // "\\?\" paths are taken literally: separators must be "\" and no "." or ".."
  // parts may remain, so such a path is left alone.
  std::wstring out = L"\\\\?\\";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = p.size();
    const std::wstring_view part(p.data() + start, end - start);
    if (part == L"." || part == L"..") return p;
    if (!part.empty()) {
      if (out.size() > 4) out += L'\\';
      out += part;
    }
    start = end + 1;
  }
  if (out.size() == 6) out += L'\\';  // "\\?\C:" names a volume, "\\?\C:\" its root
  return out;
}

}  // namespace dravo::platform
