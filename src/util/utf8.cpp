#include "util/utf8.h"

namespace dravo {

namespace {

// The bytes a lead byte needs after it and the range its first continuation byte must
// fall in; need 0 for a byte that starts no character.
struct Lead {
  int need;
  unsigned char lo, hi;
};

Lead leadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0, 0};
}

}  // namespace

Utf8Char decodeUtf8At(std::string_view s, size_t pos) {
  Utf8Char out;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true, false};
  const Lead lead = leadOf(b0);
  if (lead.need == 0) return out;
  char32_t cp = b0 & (0x3F >> lead.need);
  for (int i = 1; i <= lead.need; ++i) {
    if (pos + static_cast<size_t>(i) >= s.size()) {
      out.truncated = true;
      return out;
    }
    const auto b = static_cast<unsigned char>(s[pos + static_cast<size_t>(i)]);
    const unsigned char lo = i == 1 ? lead.lo : 0x80, hi = i == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) return out;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<size_t>(lead.need) + 1, true, false};
}

char32_t decodeUtf8(std::string_view text, size_t pos, size_t& len) {
  const Utf8Char c = decodeUtf8At(text, pos);
  len = c.len;
  return c.cp;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decodeUtf8At(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t incompleteUtf8Tail(std::string_view s) {
  // A character is at most 4 bytes long, so its start is among the last 3.
  for (size_t back = 3; back >= 1; --back) {
    if (back > s.size()) continue;
    if (decodeUtf8At(s, s.size() - back).truncated) return back;
  }
  return 0;
}

}  // namespace dravo
