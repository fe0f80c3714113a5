/*
 * Walks the input once in either direction, doing the surrogate arithmetic here and leaving the
 * UTF-8 bytes to util/utf8.h, except the three-byte surrogate form, which that decoder rejects.
 */
#include "util/utf16.h"

#include "util/utf8.h"

namespace dravo {

namespace {

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string utf8FromUtf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (isHighSurrogate(u) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    appendUtf8(out, u);  // a lone surrogate as its three-byte form
  }
  return out;
}

std::u16string utf16FromUtf8(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(utf8[i + k]); };
    // Must precede decodeUtf8At, which would turn these three bytes into three U+FFFD. ED A0 80
    // gives 0xD000 | 0x800 | 0 = D800.
    if (b(0) == 0xED && i + 2 < utf8.size() && b(1) >= 0xA0 && b(1) <= 0xBF && (b(2) & 0xC0) == 0x80) {
      out += static_cast<char16_t>(0xD000 | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));  // a lone surrogate
      i += 3;
      continue;
    }
    const Utf8Char c = decodeUtf8At(utf8, i);
    // An invalid sequence advances one byte, so the next is tried afresh: a final E4 B8 gives two
    // U+FFFD.
    i += c.valid ? c.len : 1;
    if (c.cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c.cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c.cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c.valid ? c.cp : 0xFFFD);
    }
  }
  return out;
}

}  // namespace dravo
