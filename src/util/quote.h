#pragma once
// Quoted forms of texts as they appear in messages.
#include <string>
#include <string_view>
#include <vector>

namespace dravo {

// Double-quoted form: backslash before '"' and '\\'; \a \b \f \n \r \t \v for those
// controls; \xHH for other ASCII controls, DEL and every byte of invalid UTF-8;
// \uHHHH / \UHHHHHHHH for other non-printable characters. Printable characters
// (letters, marks, numbers, punctuation, symbols, ASCII space) stay as they are.
std::string quote(std::string_view text);

// Single-quoted form of one byte taken as the character with that code: 'x'.
std::string quoteChar(unsigned char c);

// True when the text can stand between backquotes unchanged: valid UTF-8 with no
// backquote, no control character but tab, no DEL and no U+FEFF.
bool canBackquote(std::string_view text);

// "`text`" when canBackquote, else quote(text).
std::string backquoteOrQuote(std::string_view text);

// "[w1 w2 ...]" with each word as backquoteOrQuote gives it.
std::string backquoteOrQuoteList(const std::vector<std::string>& words);

// "[w1 w2 ...]" with the words unchanged.
std::string plainList(const std::vector<std::string>& words);

// Whether a code point is printable in the sense above.
bool isPrintable(char32_t cp);

// Decodes one UTF-8 sequence at text[pos]. Returns the code point and sets len to the
// bytes used; an invalid or truncated sequence gives U+FFFD with len 1.
char32_t decodeUtf8(std::string_view text, size_t pos, size_t& len);

bool isValidUtf8(std::string_view text);

}  // namespace dravo
