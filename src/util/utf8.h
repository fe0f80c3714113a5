#pragma once
// The program's one UTF-8 decoder. The quoted form, the widths of the progress line and
// the console output of a reply all read text through it, so they agree on every byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace dravo {

struct Utf8Char {
  char32_t cp = 0xFFFD;    // the character, or U+FFFD when the bytes at pos are not one
  size_t len = 1;          // bytes taken: the character's, or 1 for a byte that starts none
  bool valid = false;
  bool truncated = false;  // not valid only because the text ends inside the character
};

// The character at text[pos] (pos < text.size()). Valid UTF-8 is the shortest form of a
// code point up to U+10FFFF that is no surrogate: lead bytes C2-F4, and for E0, ED, F0 and
// F4 a narrower range of the second byte.
Utf8Char decodeUtf8At(std::string_view text, size_t pos);

// The same as a code point and a length; an invalid or truncated sequence gives U+FFFD
// with len 1.
char32_t decodeUtf8(std::string_view text, size_t pos, size_t& len);

bool isValidUtf8(std::string_view text);

// Appends the UTF-8 bytes of the code point `cp` (up to U+10FFFF); a surrogate gets the
// three bytes of its form, which no valid UTF-8 holds (util/utf16.h keeps lone ones so).
void appendUtf8(std::string& out, char32_t cp);

// How many bytes at the end of text begin a character that the text does not finish.
size_t incompleteUtf8Tail(std::string_view text);

}  // namespace dravo
