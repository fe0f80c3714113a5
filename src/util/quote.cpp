/*
 * Makes text showable in messages, as quoted literals, bracketed lists or plain text with its
 * control characters escaped. The quoting functions walk the input one decoded code point at a
 * time and share appendQuotedRune, which picks the escape; bytes that are not valid UTF-8 are
 * written as hex instead.
 */
#include "util/quote.h"

#include <algorithm>
#include <cstdint>

#include "util/warnings.h"

namespace dravo {
namespace {

// Both ends belong to the range.
struct Range {
  uint32_t lo, hi;
};
// The binary search in isPrintable needs these sorted by lo and not overlapping.
constexpr Range kPrintable[] = {
#include "util/printable_table.inc"
};

const char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first: 0x1B with 2 digits shifts by 4, then by 0, giving "1b".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

bool isPrintable(char32_t cp) {
  const auto* end = std::end(kPrintable);
  // Finds the first range that starts beyond cp, so only the one before it can hold cp.
  const auto* it = std::upper_bound(std::begin(kPrintable), end, static_cast<uint32_t>(cp),
                                    [](uint32_t v, const Range& r) { return v < r.lo; });
  // cp lies below the first range; stepping back would leave the array.
  if (it == std::begin(kPrintable)) return false;
  --it;
  return cp >= it->lo && cp <= it->hi;
}

namespace {

// Appends one code point the way it stands between the given quote characters.
void appendQuotedRune(std::string& out, char32_t cp, char quoteMark) {
  // Only the mark in use is escaped: an apostrophe passes through quote() unescaped, a double
  // quote through quoteChar().
  if (cp == static_cast<char32_t>(quoteMark) || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (isPrintable(cp)) {
    appendUtf8(out, cp);
    return;
  }
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (cp < ' ' || cp == 0x7F) {
    out += "\\x";
    appendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    appendHex(out, cp, 4);
  } else {
    out += "\\U";
    appendHex(out, cp, 8);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t cp = decodeUtf8(s, i, len);
    // A genuine U+FFFD takes three bytes in UTF-8, so length 1 tells a malformed byte from it.
    if (cp == 0xFFFD && len == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendQuotedRune(out, cp, '"');
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decodeUtf8At(s, i);
    if (!c.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) {
      // Neither quote marks nor the backslash fall in these ranges, so the mark passed here
      // changes nothing and both are copied as they stand.
      appendQuotedRune(out, c.cp, '"');
    } else {
      out.append(s, i, c.len);
    }
    i += c.len;
  }
  return out;
}

std::string quoteChar(unsigned char c) {
  // The byte is taken as the code point of the same value.
  std::string out = "'";
  appendQuotedRune(out, c, '\'');
  out += '\'';
  return out;
}

bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t cp = decodeUtf8(s, i, len);
    if (cp == 0xFFFD && len == 1) return false;
    if (cp == 0xFEFF) return false;
    // Nothing can be escaped between backquotes, so a backquote or a line feed in the text rules
    // them out; a tab is allowed.
    if (len == 1 && ((cp < ' ' && cp != '\t') || cp == '`' || cp == 0x7F)) return false;
    i += len;
  }
  return true;
}

std::string backquoteOrQuote(std::string_view s) {
  DRAVO_GCC_RESTRICT_FALSE_POSITIVE_BEGIN  // see util/warnings.h
  if (canBackquote(s)) return "`" + std::string(s) + "`";
  DRAVO_GCC_RESTRICT_FALSE_POSITIVE_END
  return quote(s);
}

std::string backquoteOrQuoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += backquoteOrQuote(words[i]);
  }
  return out + "]";
}

std::string plainList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out + "]";
}

}  // namespace dravo
