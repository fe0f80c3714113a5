// The target text of Windows links and junctions from their reparse data, as the Windows
// half of the walk stores it (wine cannot make such links, so the bytes are built here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/reparse.h"

namespace dravo::platform {
namespace {

// Reparse data as the system returns it: header, name offsets, flags (links only), names.
std::vector<unsigned char> reparseData(uint32_t tag, const std::u16string& substitute, const std::u16string& print) {
  std::vector<unsigned char> b;
  auto put16 = [&](uint32_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
  };
  const bool link = tag == kReparseTagSymlink;
  put16(tag & 0xFFFF);
  put16(tag >> 16);
  const size_t names = (substitute.size() + print.size()) * 2;
  put16(static_cast<uint32_t>(names + (link ? 12 : 8)));
  put16(0);
  put16(0);                                             // substitute name: first
  put16(static_cast<uint32_t>(substitute.size() * 2));
  put16(static_cast<uint32_t>(substitute.size() * 2));  // print name: after it
  put16(static_cast<uint32_t>(print.size() * 2));
  if (link) {
    put16(substitute.rfind(u"\\??\\", 0) == 0 ? 0 : 1);  // SYMLINK_FLAG_RELATIVE
    put16(0);
  }
  for (char16_t c : substitute + print) put16(c);
  return b;
}

TEST(ReparseTarget, LinksAndJunctions) {
  const struct {
    uint32_t tag;
    std::u16string substitute, print, want;
  } cases[] = {
      {kReparseTagSymlink, u"..\\tool\\cli.js", u"..\\tool\\cli.js", u"../tool/cli.js"},  // relative
      {kReparseTagSymlink, u"\\??\\C:\\data\\v2", u"C:\\data\\v2", u"C:/data/v2"},         // absolute
      {kReparseTagSymlink, u"\\??\\UNC\\host\\share", u"\\\\host\\share", u"//host/share"},
      {kReparseTagMountPoint, u"\\??\\D:\\builds", u"D:\\builds", u"D:/builds"},          // junction
      {kReparseTagMountPoint, u"\\??\\D:\\builds", u"", u"D:/builds"},                    // no print name
      {kReparseTagSymlink, u"中文\\目标", u"中文\\目标", u"中文/目标"},
  };
  for (const auto& c : cases) {
    const auto data = reparseData(c.tag, c.substitute, c.print);
    std::u16string got;
    ASSERT_TRUE(reparseTargetText(data.data(), data.size(), got));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ReparseTarget, OtherTagsAndShortDataHaveNoTarget) {
  std::u16string got;
  auto data = reparseData(0x80000017, u"x", u"x");  // a tag that is no link (WOF)
  EXPECT_FALSE(reparseTargetText(data.data(), data.size(), got));
  data = reparseData(kReparseTagSymlink, u"", u"");
  EXPECT_FALSE(reparseTargetText(data.data(), data.size(), got));
  data = reparseData(kReparseTagSymlink, u"target", u"target");
  for (size_t cut : {size_t{0}, size_t{15}, data.size() - 1}) {
    EXPECT_FALSE(reparseTargetText(data.data(), cut, got)) << cut;
  }
}

}  // namespace
}  // namespace dravo::platform
