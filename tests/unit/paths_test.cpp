// Cleaning and joining paths in either style, and the names entries get.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/paths.h"

namespace dravo {
namespace {

using namespace archive;
// ---- paths ----

TEST(Paths, CleanPosix) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},          {".", "."},         {"a", "a"},           {"a/", "a"},
      {"./a", "a"},       {"a//b", "a/b"},    {"a/./b/", "a/b"},    {"a/../b", "b"},
      {"a/..", "."},      {"../a", "../a"},   {"../../a/..", "../.."}, {"/", "/"},
      {"/..", "/"},       {"/../a", "/a"},    {"//a//b//", "/a/b"}, {"a\\b", "a\\b"},
      {"C:/x", "C:/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::Posix), c.want) << c.in;
}

TEST(Paths, CleanWindows) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"a/b", "a\\b"},
      {"a\\.\\b\\", "a\\b"},
      {"C:", "C:."},
      {"C:a/../..", "C:.."},
      {"C:\\", "C:\\"},
      {"C:/x/../y", "C:\\y"},
      {"c:\\..\\a", "c:\\a"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/x/..", "\\\\host\\share\\"},
      {"\\a\\..\\..\\b", "\\b"},
      // The device and verbatim prefixes are volume names: never a rooted path of the
      // current drive, and ".." never climbs above them.
      {"\\\\.\\C:\\src\\..\\x", "\\\\.\\C:\\x"},
      {"//./pipe/x/../..", "\\\\.\\pipe\\"},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
      {"\\\\host\\.share\\x\\..", "\\\\host\\.share\\"},
      {"\\\\host\\", "\\host"},  // no share: not a volume
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::Windows), c.want) << c.in;
}

// A relative path stays relative: when ".." takes away what stood before an element that
// reads as a drive name, a ".\" keeps it from becoming one. Cleaning again changes nothing.
TEST(Paths, CleanWindowsNeverMakesADriveOfARelativePath) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\\..\\c:", ".\\c:"},
      {"a/../C:/x", ".\\C:\\x"},
      {"a\\..\\c:x", ".\\c:x"},
      {".\\c:", ".\\c:"},
      {"x\\..\\..\\c:", "..\\c:"},
      {"\\a\\..\\c:", "\\c:"},
      {"a\\..\\ab:c", "ab:c"},
  };
  for (const auto& c : cases) {
    const std::string once = cleanPath(c.in, PathStyle::Windows);
    EXPECT_EQ(once, c.want) << c.in;
    EXPECT_EQ(cleanPath(once, PathStyle::Windows), once) << c.in;
  }
}

TEST(Paths, Join) {
  EXPECT_EQ(joinPath("site", "css", PathStyle::Posix), "site/css");
  EXPECT_EQ(joinPath("./site/", "css", PathStyle::Posix), "site/css");
  EXPECT_EQ(joinPath("/", "etc", PathStyle::Posix), "/etc");
  EXPECT_EQ(joinPath("", "a", PathStyle::Posix), "a");
  EXPECT_EQ(joinPath(".", "a", PathStyle::Posix), "a");
  EXPECT_EQ(joinPath("site", "css", PathStyle::Windows), "site\\css");
  EXPECT_EQ(joinPath("C:/src/", "a", PathStyle::Windows), "C:\\src\\a");
  EXPECT_EQ(joinPath("C:", "a", PathStyle::Windows), "C:a");
  EXPECT_EQ(joinPath("..\\src", "a", PathStyle::Windows), "..\\src\\a");
}

TEST(Paths, EntryNames) {
  const struct {
    PathStyle style;
    std::string base, path;
    std::optional<std::string> want;
  } cases[] = {
      {PathStyle::Posix, "site", "site", "."},
      {PathStyle::Posix, "site/", "site", "."},
      {PathStyle::Posix, "site", "site/css/main.css", "css/main.css"},
      {PathStyle::Posix, "./site/", "site/index.html", "index.html"},
      {PathStyle::Posix, ".", "a/b", "a/b"},
      {PathStyle::Posix, "a/..", "x", "x"},
      {PathStyle::Posix, "/", "/etc/passwd", "etc/passwd"},
      {PathStyle::Posix, "/srv/site", "/srv/site/a", "a"},
      {PathStyle::Posix, "../up", "../up/a", "a"},
      {PathStyle::Posix, "/a", "b", std::nullopt},
      {PathStyle::Posix, "a/b", "a/c", "../c"},
      {PathStyle::Windows, "C:\\Src", "C:\\Src\\css\\main.css", "css/main.css"},
      {PathStyle::Windows, "c:/src", "C:\\SRC\\a", "a"},  // parts compared without case
      {PathStyle::Windows, "C:", "C:a", "a"},
      {PathStyle::Windows, "\\\\host\\share", "\\\\host\\share\\a\\b", "a/b"},
      {PathStyle::Windows, "C:\\x", "D:\\x\\a", std::nullopt},
      {PathStyle::Windows, "\\\\.\\C:\\src", "\\\\.\\c:\\SRC\\a", "a"},
      {PathStyle::Windows, "\\\\.\\C:\\src", "\\\\.\\D:\\src\\a", std::nullopt},
      // A share and its root are one place: the comparison ends (it once went round forever).
      {PathStyle::Windows, "\\\\host\\share", "\\\\host\\share\\", "."},
      {PathStyle::Windows, "\\\\host\\share\\", "\\\\host\\share\\", "."},
      {PathStyle::Windows, "\\\\host\\share", "\\\\HOST\\share\\a", "a"},
      // Forward and mixed slashes in the volume as typed: the volumes are compared cleaned.
      {PathStyle::Windows, "//server/share/site", "\\\\server\\share\\site\\a.txt", "a.txt"},
      {PathStyle::Windows, "\\\\server/share/site", "\\\\server\\share\\site\\a.txt", "a.txt"},
      {PathStyle::Windows, "//?/C:/x/site", "\\\\?\\C:\\x\\site\\a.txt", "a.txt"},
      {PathStyle::Windows, "//./C:/x/site", "\\\\.\\C:\\x\\site\\a.txt", "a.txt"},
      {PathStyle::Windows, "\\\\?/C:/x/site", "\\\\?\\C:\\x\\site\\sub\\b.txt", "sub/b.txt"},
      {PathStyle::Windows, "//server/share/site", "\\\\other\\share\\site\\a.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryName(c.base, c.path, c.style), c.want) << c.base << " " << c.path;
  }
}

}  // namespace
}  // namespace dravo
