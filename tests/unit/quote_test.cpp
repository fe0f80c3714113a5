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
