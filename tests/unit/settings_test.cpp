#include "settings/settings.h"

#include <gtest/gtest.h>

namespace dravo {
namespace {

TEST(Settings, ReadsBoundFlagsByLowerCasedKey) {
  cli::CommandDef a;
  a.use = "a";
  cli::defineStringFlag(a, "file", "f", "", "");
  cli::defineStringFlag(a, "count", "", "", "");
  cli::defineBoolFlag(a, "no_latest", "", false, "");
  cli::addHelpAndVersionFlags(a);

  EXPECT_EQ(settings::getString("file"), "");  // nothing bound yet
  EXPECT_FALSE(settings::getBool("no_latest"));
  ASSERT_FALSE(settings::bindFlags(a));
  EXPECT_EQ(settings::getString("no_latest"), "false");
  EXPECT_EQ(settings::getString("help"), "false");

  ASSERT_FALSE(cli::parseFlags(a, {"-f", "a.txt", "--no_latest", "--count", "1"}));
  // Bound by reference: the parse after binding is visible.
  EXPECT_EQ(settings::getString("file"), "a.txt");
  EXPECT_EQ(settings::getString("FILE"), "a.txt");
  EXPECT_EQ(settings::getString("File"), "a.txt");
  EXPECT_TRUE(settings::getBool("no_latest"));
  EXPECT_EQ(settings::getString("no_latest"), "true");
  EXPECT_TRUE(settings::getBool("count"));  // "1" converts
  EXPECT_FALSE(settings::getBool("file"));  // "a.txt" does not
  EXPECT_EQ(settings::getString("path"), "");
  EXPECT_FALSE(settings::getBool("path"));

  ASSERT_FALSE(cli::parseFlags(a, {"--count", "yes", "--no_latest=false"}));
  EXPECT_FALSE(settings::getBool("count"));
  EXPECT_FALSE(settings::getBool("no_latest"));

  // A later binding of the same key replaces the earlier one.
  cli::CommandDef b;
  b.use = "b";
  cli::defineStringFlag(b, "file", "", "", "");
  ASSERT_FALSE(settings::bindFlags(b));
  EXPECT_EQ(settings::getString("file"), "");
}

}  // namespace
}  // namespace dravo
