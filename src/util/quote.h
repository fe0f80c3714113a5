#pragma once
// Quoted forms of texts as they appear in messages.
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"

namespace dravo {

// Double-quoted form: backslash before '"' and '\\'; \a \b \f \n \r \t \v for those
// controls; \xHH for other ASCII controls, DEL and every byte of invalid UTF-8;
// \uHHHH / \UHHHHHHHH for other non-printable characters. Printable characters
// (letters, marks, numbers, punctuation, symbols, ASCII space) stay as they are.
std::string quote(std::string_view text);

// Outside text (a path, a server's or a library's words) as a message shows it: C0
// controls, DEL, C1 controls and bytes that are not UTF-8 escaped as quote() escapes
// them; everything else, backslashes and quotes included, unchanged.
std::string escapeControls(std::string_view text);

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


}  // namespace dravo
