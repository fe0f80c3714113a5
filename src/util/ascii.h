#pragma once
// ASCII-only text helpers: case folding and trimming that do not depend on the C locale.
#include <string>
#include <string_view>

namespace dravo {

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Equal when ASCII letters are compared without regard to case.
inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// `s` without the trailing characters that are in `chars`.
inline std::string trimRight(std::string_view s, std::string_view chars) {
  return std::string(s.substr(0, s.find_last_not_of(chars) + 1));  // npos + 1 is 0
}

// `s` without the leading and trailing characters that are in `chars`.
inline std::string trim(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  return trimRight(s.substr(b), chars);
}

// The ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

}  // namespace dravo
