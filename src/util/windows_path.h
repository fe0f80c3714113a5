#pragma once
// The front of a path by the Windows rules, as text, on every platform: the walk's path
// cleaning (archive/paths.h) and the upload's base name (net/multipart.h) both read paths
// this way, and the platform's long-path forms (platform/long_path.h) split them with the
// same separators.
#include <cstddef>
#include <string_view>

namespace dravo {

// "\" and "/" both separate (for char and wchar_t text alike).
template <class Char>
constexpr bool isWindowsSeparator(Char c) {
  return c == Char('\\') || c == Char('/');
}

// The length of the volume name at the front of `p`, 0 where there is none: a drive
// letter and its colon ("C:"), or a UNC server and share ("\\server\share", either
// separator, the share named). The device and verbatim prefixes are UNC-shaped and
// count as such: "\\.\pipe" and "\\?\C:" are volume names, so that nothing after them
// is ever taken for a rooted path of the current drive.
inline size_t windowsVolumeNameLength(std::string_view p) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && p[1] == ':' && letter(p[0])) return 2;
  if (p.size() < 5 || !isWindowsSeparator(p[0]) || !isWindowsSeparator(p[1]) || isWindowsSeparator(p[2])) return 0;
  size_t i = 3;
  while (i < p.size() && !isWindowsSeparator(p[i])) ++i;  // the server
  if (i + 1 >= p.size() || isWindowsSeparator(p[i + 1])) return 0;  // the share needs a name
  ++i;
  while (i < p.size() && !isWindowsSeparator(p[i])) ++i;  // the share
  return i;
}

}  // namespace dravo
