// Exclusion patterns against entry names: one table, and the malformed ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/exclude.h"

namespace dravo {
namespace {

using archive::Exclusions;
using V = Exclusions::Verdict;

struct Case {
  const char* pattern;
  const char* name;
  V posix;    // names compared as they are
  V windows;  // letters compared without regard to case
};

const Case kCases[] = {
    // no "/": the last part, at any depth
    {"*.log", "a.log", V::Excluded, V::Excluded},
    {"*.log", "deep/er/a.log", V::Excluded, V::Excluded},
    {"*.log", "a.log.txt", V::Kept, V::Kept},
    {"*.log", "A.LOG", V::Kept, V::Excluded},
    {"*.log", "logs/a.txt", V::Kept, V::Kept},
    {"build", "build", V::Excluded, V::Excluded},
    {"build", "x/build", V::Excluded, V::Excluded},
    {"build", "builder", V::Kept, V::Kept},
    {"build", "Build", V::Kept, V::Excluded},
    {"a*b", "ab", V::Excluded, V::Excluded},
    {"a*b", "axxbxb", V::Excluded, V::Excluded},
    {"a*b", "axxbx", V::Kept, V::Kept},
    {"?.c", "x.c", V::Excluded, V::Excluded},
    {"?.c", "xy.c", V::Kept, V::Kept},
    {"?.c", "é.c", V::Excluded, V::Excluded},  // one character, two bytes
    {"???", "中文件", V::Excluded, V::Excluded},
    {"*", "anything", V::Excluded, V::Excluded},
    // sets
    {"[ab].txt", "a.txt", V::Excluded, V::Excluded},
    {"[ab].txt", "c.txt", V::Kept, V::Kept},
    {"[ab].txt", "B.txt", V::Kept, V::Excluded},
    {"[!ab].txt", "c.txt", V::Excluded, V::Excluded},
    {"[^ab].txt", "a.txt", V::Kept, V::Kept},
    {"[a-c]x", "bx", V::Excluded, V::Excluded},
    {"[a-c]x", "dx", V::Kept, V::Kept},
    {"[]]", "]", V::Excluded, V::Excluded},
    {"[a-]", "-", V::Excluded, V::Excluded},
    {"v[[:digit:]]", "v7", V::Excluded, V::Excluded},
    {"v[[:digit:]]", "vx", V::Kept, V::Kept},
    {"[[:upper:]]*", "Readme", V::Excluded, V::Excluded},
    {"[[:upper:]]*", "readme", V::Kept, V::Excluded},
    // escapes and blanks
    {"\\*", "*", V::Excluded, V::Excluded},
    {"...", "...", V::Excluded, V::Excluded},
    {".*", ".hidden", V::Excluded, V::Excluded},
    {"\\*", "x", V::Kept, V::Kept},
    {"\\!keep", "!keep", V::Excluded, V::Excluded},
    {"\\[a", "[a", V::Excluded, V::Excluded},
    {"a.txt  ", "a.txt", V::Excluded, V::Excluded},
    {"a\\ ", "a ", V::Excluded, V::Excluded},
    {"a\\ ", "a", V::Kept, V::Kept},
    // a "/" inside: anchored at the source folder
    {"docs/*.md", "docs/a.md", V::Excluded, V::Excluded},
    {"docs/*.md", "x/docs/a.md", V::Kept, V::Kept},
    {"docs/*.md", "docs/sub/a.md", V::Kept, V::Kept},
    {"/build", "build", V::Excluded, V::Excluded},
    {"/build", "x/build", V::Kept, V::Kept},
    {"a/b", "A/B", V::Kept, V::Excluded},
    // "**"
    {"**/tmp", "tmp", V::Excluded, V::Excluded},
    {"**/tmp", "a/b/tmp", V::Excluded, V::Excluded},
    {"a/**/b", "a/b", V::Excluded, V::Excluded},
    {"a/**/b", "a/x/y/b", V::Excluded, V::Excluded},
    {"a/**/b", "a/x/y/c", V::Kept, V::Kept},
    {"a/**", "a", V::Kept, V::Kept},
    {"a/**", "a/x", V::Excluded, V::Excluded},
    {"a/**", "a/x/y", V::Excluded, V::Excluded},
    {"a/**/*.o", "a/x/m.o", V::Excluded, V::Excluded},
    {"a**b/c", "axyb/c", V::Excluded, V::Excluded},  // not a part of its own: a plain "*"
    {"a**b/c", "ax/yb/c", V::Kept, V::Kept},
    // a trailing "/": folders only, and which is a folder the walk knows
    {"cache/", "cache", V::ExcludedIfFolder, V::ExcludedIfFolder},
    {"cache/", "deep/cache", V::ExcludedIfFolder, V::ExcludedIfFolder},
    {"out/cache/", "out/cache", V::ExcludedIfFolder, V::ExcludedIfFolder},
    {"out/cache/", "cache", V::Kept, V::Kept},
};

TEST(Exclusions, PatternsAgainstNames) {
  for (const Case& c : kCases) {
    Exclusions ex;
    ASSERT_FALSE(Exclusions::parse({c.pattern}, ex)) << c.pattern;
    EXPECT_EQ(ex.verdict(c.name, false), c.posix) << c.pattern << " on " << c.name;
    EXPECT_EQ(ex.verdict(c.name, true), c.windows) << c.pattern << " on " << c.name << ", case folded";
  }
}

TEST(Exclusions, OnWindowsABackslashSeparatesParts) {
  const struct {
    const char* pattern;
    const char* name;
    V verdict;
  } cases[] = {
      {"obj\\Debug", "obj/Debug", V::Excluded}, {"obj\\Debug", "x/obj/Debug", V::Kept},
      {"\\build", "build", V::Excluded},      {"bin\\", "bin", V::ExcludedIfFolder},
      {"docs\\**\\*.tmp", "docs/a/b.tmp", V::Excluded},
  };
  for (const auto& c : cases) {
    Exclusions ex;
    ASSERT_FALSE(Exclusions::parse({c.pattern}, ex, true)) << c.pattern;
    EXPECT_EQ(ex.verdict(c.name, true), c.verdict) << c.pattern << " on " << c.name;
  }
  Exclusions ex;
  EXPECT_EQ(Exclusions::parse({".\\build"}, ex, true)->message,
            "--exclude (-x) \".\\\\build\": a part \".\" or \"..\" matches no name: names start at the folder packed");
}

TEST(Exclusions, OnePatternForAnyTypeWinsOverOneForFolders) {
  Exclusions ex;
  ASSERT_FALSE(Exclusions::parse({"tmp/", "t*"}, ex));
  EXPECT_EQ(ex.verdict("tmp", false), V::Excluded);
  ASSERT_FALSE(Exclusions::parse({"tmp/", "x"}, ex));
  EXPECT_EQ(ex.verdict("tmp", false), V::ExcludedIfFolder);
  ASSERT_FALSE(Exclusions::parse({}, ex));
  EXPECT_TRUE(ex.empty());
  EXPECT_EQ(ex.verdict("tmp", false), V::Kept);
}

TEST(Exclusions, ManyAnyPartsAgainstADeepName) {
  // Each pair of a pattern's part and a name's part is tried once, not once per way of
  // spreading the name over the "**" parts.
  Exclusions ex;
  ASSERT_FALSE(Exclusions::parse({"**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/b"}, ex));
  std::string deep = "a";
  for (int i = 0; i < 300; ++i) deep += "/a";
  EXPECT_EQ(ex.verdict(deep + "/c", false), V::Kept);
  EXPECT_EQ(ex.verdict(deep + "/b", false), V::Excluded);
}

TEST(Exclusions, MalformedPatternsAreRefusedByName) {
  const struct {
    const char* pattern;
    const char* message;
  } bad[] = {
      {"[a", "--exclude (-x) \"[a\": a \"[\" is not closed by a \"]\" in the same part of the name"},
      {"x/[a/b]", "--exclude (-x) \"x/[a/b]\": a \"[\" is not closed by a \"]\" in the same part of the name"},
      {"[z-a]", "--exclude (-x) \"[z-a]\": a range in \"[...]\" runs backwards"},
      {"[[:word:]]", "--exclude (-x) \"[[:word:]]\": there is no character class \"[:word:]\""},
      {"a\\", "--exclude (-x) \"a\\\\\": it ends with a \"\\\" that escapes nothing"},
      {"!keep", "--exclude (-x) \"!keep\": a pattern that begins with \"!\" (taking back an earlier exclusion) "
                "is not supported; write \"\\!\" for a name that begins with \"!\""},
      {"", "--exclude (-x) \"\": the pattern names nothing"},
      {"./build", "--exclude (-x) \"./build\": a part \".\" or \"..\" matches no name: names start at the folder packed"},
      {"a/../b", "--exclude (-x) \"a/../b\": a part \".\" or \"..\" matches no name: names start at the folder packed"},
      {"/", "--exclude (-x) \"/\": the pattern names nothing"},
  };
  for (const auto& b : bad) {
    Exclusions ex;
    const auto err = Exclusions::parse({"ok", b.pattern}, ex);
    ASSERT_TRUE(err) << b.pattern;
    EXPECT_EQ(err->message, b.message);
  }
}

}  // namespace
}  // namespace dravo
