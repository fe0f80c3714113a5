#include "util/quote.h"

#include <gtest/gtest.h>

namespace dravo {
namespace {

TEST(Quote, DoubleQuotedForm) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"上传 文件", "\"上传 文件\""},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},             // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},             // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // surrogate
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},               // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},           // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},           // BOM (format character)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},   // language tag (format character)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // a real U+FFFD stays
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Quote, OutsideTextInMessages) {
  // Only what can drive a terminal or is not text is escaped; quotes, backslashes,
  // Chinese and other printable or merely unusual characters stay.
  const struct {
    std::string in, want;
  } cases[] = {
      {"C:\\dir\\\"a b\".txt", "C:\\dir\\\"a b\".txt"},
      {"压缩 文件", "压缩 文件"},
      {"\x1b]0;PWNED\a\x1b[2J", R"(\x1b]0;PWNED\a\x1b[2J)"},
      {"a\nb\tc\rd", R"(a\nb\tc\rd)"},
      {std::string("\x00\x7f", 2), R"(\x00\x7f)"},
      {"\xc2\x9b" "2J", R"(\u009b2J)"},             // C1 control
      {"\x9b" "2J\xff\xe4\xb8", R"(\x9b2J\xff\xe4\xb8)"},  // not UTF-8
      {"\xc2\xa0\xe2\x80\xae", "\xc2\xa0\xe2\x80\xae"},  // printable or not, no control
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
}

TEST(Utf8, OneDecoderForEveryReader) {
  const struct {
    std::string in;
    char32_t cp;
    size_t len;
    bool valid, truncated;
  } cases[] = {
      {"a", 'a', 1, true, false},
      {"\xc3\xa9", 0xE9, 2, true, false},
      {"\xf0\x9f\x9a\x80", 0x1F680, 4, true, false},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true, false},
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false, false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false, false},  // F5-FF start nothing
      {"\xf8\x88\x80\x80\x80", 0xFFFD, 1, false, false},
      {"\xff", 0xFFFD, 1, false, false},
      {"\xe0\x80\x80", 0xFFFD, 1, false, false},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false, false},      // surrogate
      {"\xf0\x9f\x9a", 0xFFFD, 1, false, true},        // cut short
      {"\xe4", 0xFFFD, 1, false, true},
      {"\xe0\x80", 0xFFFD, 1, false, false},           // cut, but wrong already
  };
  for (const auto& c : cases) {
    const Utf8Char got = decodeUtf8At(c.in, 0);
    EXPECT_EQ(got.cp, c.cp) << c.in;
    EXPECT_EQ(got.len, c.len) << c.in;
    EXPECT_EQ(got.valid, c.valid) << c.in;
    EXPECT_EQ(got.truncated, c.truncated) << c.in;
  }
  EXPECT_EQ(incompleteUtf8Tail("ab\xf0\x9f\x9a"), 3u);
  EXPECT_EQ(incompleteUtf8Tail("\xc3\xa9\xe4"), 1u);
  EXPECT_EQ(incompleteUtf8Tail("ab\xf5\x80\x80"), 0u);  // not the start of a character
  EXPECT_EQ(incompleteUtf8Tail("\xe4\xb8\xad"), 0u);
  EXPECT_EQ(incompleteUtf8Tail(""), 0u);
}

TEST(Quote, ShorthandByte) {
  EXPECT_EQ(quoteChar('x'), "'x'");
  EXPECT_EQ(quoteChar('\''), R"('\'')");
  EXPECT_EQ(quoteChar('"'), "'\"'");
  EXPECT_EQ(quoteChar('\n'), R"('\n')");
  EXPECT_EQ(quoteChar(0x01), R"('\x01')");
  EXPECT_EQ(quoteChar(0xe4), "'\xc3\xa4'");  // the byte read as U+00E4
  EXPECT_EQ(quoteChar(0x85), R"('\u0085')");
}

TEST(Quote, BackquotedListForm) {
  EXPECT_EQ(backquoteOrQuoteList({"nosuch"}), "[`nosuch`]");
  EXPECT_EQ(backquoteOrQuoteList({"a", "b"}), "[`a` `b`]");
  EXPECT_EQ(backquoteOrQuoteList({}), "[]");
  EXPECT_EQ(backquoteOrQuoteList({"a`b"}), "[\"a`b\"]");
  EXPECT_EQ(backquoteOrQuoteList({"tab\there"}), "[`tab\there`]");
  EXPECT_EQ(backquoteOrQuoteList({"nl\n"}), R"(["nl\n"])");
  EXPECT_EQ(backquoteOrQuoteList({"\xef\xbb\xbfx"}), R"(["\ufeffx"])");
  EXPECT_EQ(backquoteOrQuoteList({"\xff"}), R"(["\xff"])");
  EXPECT_EQ(backquoteOrQuoteList({"中文"}), "[`中文`]");
}

}  // namespace
}  // namespace dravo
