#pragma once
// ASCII-only text helpers: case folding, trimming and decimal digits, none of them depending on
// the C locale.
#include <cstdint>
#include <string>
#include <string_view>

namespace dravo {

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Equal when ASCII letters are compared without regard to case (UTF-8 or UTF-16 text).
template <class Char>
bool equalsNoCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](Char c) { return c >= Char('A') && c <= Char('Z') ? Char(c - Char('A') + Char('a')) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
inline bool equalsNoCase(std::string_view a, std::string_view b) { return equalsNoCase<char>(a, b); }
inline bool equalsNoCase(std::wstring_view a, std::wstring_view b) { return equalsNoCase<wchar_t>(a, b); }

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

// Whether `s` is one or more ASCII decimal digits (no sign, no blank).
inline bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `s` as a number when it is decimal digits only and no larger than `most`.
inline bool parseDecimal(std::string_view s, uint64_t most, uint64_t& out) {
  if (!allDigits(s)) return false;
  uint64_t n = 0;
  for (const char c : s) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (digit > most || n > (most - digit) / 10) return false;
    n = n * 10 + digit;
  }
  out = n;
  return true;
}

// The ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

}  // namespace dravo
