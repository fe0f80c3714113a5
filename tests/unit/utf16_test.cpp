// UTF-16 names to UTF-8 and back: every name Windows can list comes back to the same code
// units, a lone surrogate included, and is shown escaped.
#include <gtest/gtest.h>

#include <string>

#include "util/quote.h"
#include "util/utf16.h"
#include "util/utf8.h"

namespace dravo {
namespace {

TEST(Utf16, EveryNameComesBackToItsCodeUnits) {
  const struct {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"plain.txt", "plain.txt"},
      {u"\u4e2d\u6587.txt", "\xe4\xb8\xad\xe6\x96\x87.txt"},
      {u"\U0001F680", "\xf0\x9f\x9a\x80"},                     // a pair: one four-byte character
      {u"a\xD800" u"b", "a\xed\xa0\x80" "b"},                  // a lone high surrogate
      {u"a\xDFFF", "a\xed\xbf\xbf"},                           // a lone low one, last
      {u"\xDC00\xD800", "\xed\xb0\x80\xed\xa0\x80"},           // a pair the wrong way round: two lone ones
      {u"\xD83D", "\xed\xa0\xbd"},                             // half of a pair, at the end
      {u"\uFFFD", "\xef\xbf\xbd"},
      {std::u16string(u"nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    const std::string narrow = utf8FromUtf16(c.utf16);
    EXPECT_EQ(narrow, c.utf8) << quote(c.utf8);
    EXPECT_EQ(utf16FromUtf8(narrow), c.utf16) << quote(c.utf8);
  }
}

TEST(Utf16, ALoneSurrogateIsNotItsReplacementsNeighbour) {
  // The name with the surrogate and a neighbour named with U+FFFD in its place stay two
  // names, each opened as itself; the first is no valid UTF-8 and is shown escaped.
  const std::string lone = utf8FromUtf16(u"report\xDC80.txt");
  const std::string neighbour = utf8FromUtf16(u"report\uFFFD.txt");
  EXPECT_NE(lone, neighbour);
  EXPECT_EQ(utf16FromUtf8(lone), u"report\xDC80.txt");
  EXPECT_EQ(utf16FromUtf8(neighbour), u"report\uFFFD.txt");
  EXPECT_FALSE(isValidUtf8(lone));
  EXPECT_TRUE(isValidUtf8(neighbour));
  EXPECT_EQ(quote(lone), "\"report\\xed\\xb2\\x80.txt\"");
}

TEST(Utf16, OtherInvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(utf16FromUtf8("a\xff" "b"), u"a\uFFFD" u"b");
  EXPECT_EQ(utf16FromUtf8("\xc3"), u"\uFFFD");                   // cut short
  EXPECT_EQ(utf16FromUtf8("\xed\xa0"), u"\uFFFD\uFFFD");          // a surrogate's form, cut short
  EXPECT_EQ(utf16FromUtf8("\xc0\xaf"), u"\uFFFD\uFFFD");          // an overlong "/"
  EXPECT_EQ(utf16FromUtf8("\xf4\x90\x80\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD");  // past U+10FFFF
}

}  // namespace
}  // namespace dravo
