/*
 * Checks how settings reach the program from two sources: command-line flags and environment
 * variables. Flags are defined on a command, bound to a store shared by the whole process, and
 * read back by a key in any letter case; the store refers to the flags, so parsing after binding
 * is seen. The environment rules work on plain texts passed in, so no variable has to be set. In
 * both, a returned Status that holds a value is an error, which is why success is checked with
 * ASSERT_FALSE.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "settings/env_rules.h"

namespace dravo {
namespace {

TEST(Settings, ReadsBoundFlagsByLowerCasedKey) {
  cli::CommandDef a;
  a.use = "a";
  cli::defineStringFlag(a, "file", "f", "", "");
  cli::defineStringFlag(a, "count", "", "", "");
  cli::defineBoolFlag(a, "no_latest", "", false, "");
  cli::addHelpAndVersionFlags(a);

  // An unknown key reads as empty or false, not as an error. These two lines hold as long as no
  // earlier test in the process has bound the same keys.
  EXPECT_EQ(settings::getString("file"), "");  // nothing bound yet
  EXPECT_FALSE(settings::getBool("no_latest"));
  ASSERT_FALSE(settings::bindFlags(a));
  // A bool flag read as text gives "false" rather than an empty string, even before anything is
  // parsed.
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

  // A second parse on the same command overwrites the values. "yes" is a fine text for a string
  // flag but no bool, so getBool answers false without reporting an error.
  ASSERT_FALSE(cli::parseFlags(a, {"--count", "yes", "--no_latest=false"}));
  EXPECT_FALSE(settings::getBool("count"));
  EXPECT_FALSE(settings::getBool("no_latest"));

  // A later binding of the same key replaces the earlier one.
  cli::CommandDef b;
  b.use = "b";
  cli::defineStringFlag(b, "file", "", "", "");
  ASSERT_FALSE(settings::bindFlags(b));
  // The flag of the first command was last set to "a.txt", so an empty answer can come only from
  // the new binding.
  EXPECT_EQ(settings::getString("file"), "");
}

// A repeatable flag can be read as a list or as one text, in brackets and joined by commas. The
// text form does not show where a value that itself has a comma ends, so code that needs the
// values should use getStrings.
TEST(Settings, ARepeatableFlagKeepsEveryValueInOrder) {
  cli::CommandDef z;
  z.use = "z";
  cli::defineStringArrayFlag(z, "exclude", "x", "");
  cli::defineStringFlag(z, "out", "o", "", "");
  ASSERT_FALSE(settings::bindFlags(z));
  EXPECT_EQ(settings::getStrings("exclude"), std::vector<std::string>{});
  EXPECT_EQ(settings::getString("exclude"), "[]");
  // Four ways to pass a value are mixed here: after a space, after "=", attached to the short
  // letter, and with a blank inside, as "-xa b" is one argument whose value is "a b".
  ASSERT_FALSE(cli::parseFlags(z, {"-x", "*.log", "--exclude=build/", "-o", "a", "-xa b", "-o", "b"}));
  EXPECT_EQ(settings::getStrings("Exclude"), (std::vector<std::string>{"*.log", "build/", "a b"}));
  EXPECT_EQ(settings::getString("exclude"), "[*.log,build/,a b]");
  EXPECT_EQ(settings::getStrings("out"), std::vector<std::string>{"b"});  // a plain flag: its last value
  EXPECT_EQ(settings::getStrings("nothing"), std::vector<std::string>{});
  // The type column is padded to the widest entry: "exclude stringArray" has 19 characters and
  // "out string" 10, so the second line gets 9 more spaces.
  EXPECT_EQ(cli::flagUsages(z), "  -x, --exclude stringArray   \n  -o, --out string            \n");
}

// Every switch of the environment takes the texts of a bool flag, and only those.
TEST(EnvRules, Switch) {
  const struct {
    const char* value;
    int want;  // 1 on, 0 off, -1 refused
  } cases[] = {
      {"", 1},       {"1", 1},     {"t", 1},     {"T", 1},      {"TRUE", 1},  {"true", 1},   {"True", 1},
      {"0", 0},      {"f", 0},     {"F", 0},     {"FALSE", 0},  {"false", 0}, {"False", 0},  {"off", -1},
      {"on", -1},    {"no", -1},   {"yes", -1},  {"00", -1},    {"2", -1},    {" 0", -1},    {"0 ", -1},
      {"fAlse", -1}, {"tRUE", -1},
  };
  for (const auto& c : cases) {
    for (const bool fallback : {true, false}) {
      // Starts as the opposite of the default, so an empty text passes only if the default is
      // really written.
      bool got = !fallback;
      const Status err = settings::readSwitch("DRAVO_PROGRESS", c.value, fallback, got);
      if (c.want < 0) {
        ASSERT_TRUE(err) << c.value;
        EXPECT_EQ(err->message, "DRAVO_PROGRESS \"" + std::string(c.value) +
                                    "\" is not a switch: give 1 or 0 (or true or false)");
      } else {
        ASSERT_FALSE(err) << c.value;
        // The want of 1 in the empty row marks it as accepted, no more; its result has to follow
        // fallback, which is tried both ways.
        EXPECT_EQ(got, *c.value ? c.want == 1 : fallback) << c.value;  // empty: the default
      }
    }
  }
  bool got = true;  // a name or value with controls is quoted, escaped
  EXPECT_EQ(settings::readSwitch("X", "\x1b[2J", true, got)->message, "X \"\\x1b[2J\" is not a switch: give 1 or 0 (or true or false)");
}

// Every number of the environment is a whole number in plain decimal, from its least
// value to the largest int.
TEST(EnvRules, Number) {
  // The last two members are left to their defaults, under which 0 is accepted and an empty text
  // gives 0.
  const settings::NumberSetting retries{"DRAVO_RETRIES", "a number of retries", "0 or 3"};
  // With a least value of 1, a typed "0" is refused, while an empty text still gives 0; the caller
  // can thus tell "not set" from any number that was given.
  const settings::NumberSetting threads{"DRAVO_ZIP_THREADS", "a number of threads", "4", 1, 0};
  const struct {
    const settings::NumberSetting& setting;
    const char* value;
    int want;  // -1: refused
  } cases[] = {
      {retries, "", 0},   {retries, "0", 0},    {retries, "3", 3},    {retries, "007", 7},
      {retries, "2147483647", 2147483647},       {retries, "2147483648", -1},
      {retries, "99999999999999999999", -1},     {retries, "-1", -1},  {retries, "+1", -1},
      {retries, "1.5", -1}, {retries, "x", -1},  {retries, " 1", -1},  {retries, "1 ", -1},
      {retries, "1e2", -1}, {retries, "0x4", -1}, {retries, "yes", -1},
      {threads, "", 0},   {threads, "1", 1},    {threads, "64", 64},  {threads, "0", -1},
      {threads, "00", -1}, {threads, "abc", -1}, {threads, "-2", -1},  {threads, "3e1", -1},
  };
  for (const auto& c : cases) {
    // Differs from every wanted value and from the -1 that marks a refusal, so a result left
    // unwritten is noticed.
    int got = -7;
    const Status err = settings::readNumber(c.setting, c.value, got);
    if (c.want >= 0) {
      ASSERT_FALSE(err) << c.setting.name << " " << c.value;
      EXPECT_EQ(got, c.want) << c.setting.name << " " << c.value;
    } else {
      ASSERT_TRUE(err) << c.setting.name << " " << c.value;
      // The clause appears only for a setting with a least value above 0. "x" for the retries
      // gives: DRAVO_RETRIES "x" is not a number of retries: give a whole number, such as 0 or 3.
      const std::string least = c.setting.least ? " of at least 1" : "";
      EXPECT_EQ(err->message, std::string(c.setting.name) + " \"" + c.value + "\" is not " +
                                  std::string(c.setting.what) + ": give a whole number" + least + ", such as " +
                                  std::string(c.setting.example));
    }
  }
}

}  // namespace
}  // namespace dravo
