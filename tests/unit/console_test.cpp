/*
 * Checks the console output code: colour sequences turned into attribute calls, pipe names
 * recognised, messages composed with escaping, and the choice of colour. The writer tests run
 * against a fake console that keeps the current attributes and appends text and attribute changes
 * to one log, so their relative order is checked too. The remaining tests call plain functions and
 * compare results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "console/writer.h"

namespace dravo::console {
namespace {

// Records what reaches the console: text runs and attribute changes, in order.
class FakeConsole : public platform::ConsoleApi {
 public:
  uint16_t attrs = 0x0017;  // white on blue
  std::vector<std::string> log;
  bool getAttributes(uint16_t& a) override {
    a = attrs;
    return true;
  }
  void setAttributes(uint16_t a) override {
    attrs = a;
    char buf[16];
    // Four hex digits, so 0x14 is logged as "attr:0014".
    std::snprintf(buf, sizeof buf, "attr:%04x", a);
    log.emplace_back(buf);
  }
  bool write(std::string_view s) override {
    log.emplace_back("text:" + std::string(s));
    return true;
  }
};

TEST(TranslatingWriter, TurnsSgrIntoAttributes) {
  FakeConsole con;
  TranslatingWriter w(con, 0x0017);
  ASSERT_TRUE(w.write("\x1b[31m"));
  ASSERT_TRUE(w.write("错误\n"));
  ASSERT_TRUE(w.write("\x1b[0m"));
  ASSERT_TRUE(w.write("a\x1b[32mb\x1b[mc"));
  // Only the low digit, the foreground, changes: 31 (red) makes 0x0017 into 0x0014 and 32 (green)
  // makes it 0x0012. Both "0" and an empty parameter bring back 0x0017.
  const std::vector<std::string> want = {"attr:0014", "text:错误\n", "attr:0017",
                                         "text:a",    "attr:0012",    "text:b",
                                         "attr:0017", "text:c"};
  EXPECT_EQ(con.log, want);
}

TEST(TranslatingWriter, KeepsBackgroundOfTheMomentAndPassesOtherBytes) {
  FakeConsole con;
  TranslatingWriter w(con, 0x0007);
  con.attrs = 0x00C9;  // changed by someone else after start
  ASSERT_TRUE(w.write("\x1b[32m"));
  // The background C comes from the console's present value, not from the 0x0007 given at the
  // start; foreground 9 becomes 2.
  EXPECT_EQ(con.attrs, 0x00C2);
  ASSERT_TRUE(w.write("\x1b[2Jx\x1b["));  // not an SGR sequence: passed on as text
  EXPECT_EQ(con.log.back(), "text:\x1b[2Jx\x1b[");
}

// The part after the first dash must not be empty, case matters, and further dashed parts after
// "master" are accepted.
TEST(MsysPipeName, Recognised) {
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"\\msys-dd50a72ab4668b33-pty0-to-master", true},
      {"\\cygwin-e022582115c10879-pty4-from-master", true},
      {"\\Device\\NamedPipe\\msys-1888ae32e00d56aa-pty1-to-master", true},
      {"\\Device\\NamedPipe\\cygwin-x-pty12-from-master-extra", true},
      {"\\msys--pty0-to-master", false},
      {"\\msys-dd50-tty0-to-master", false},
      {"\\msys-dd50-pty0-up-master", false},
      {"\\msys-dd50-pty0-to-slave", false},
      {"\\msys-dd50-pty0-to", false},
      {"\\MSYS-dd50-pty0-to-master", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMsysPipeName(c.name), c.want) << c.name;
}

TEST(ComposeMessage, OutsideTextIsEscapedTheProgramsOwnIsNot) {
  // With no arguments the format stands as it is, "%" and all.
  EXPECT_EQ(composeMessage("100% \x1b[1m\n", {}), "100% \x1b[1m\n");
  EXPECT_EQ(composeMessage("文件 %s(%s) 上传失败. %v", {"a\x1b[2J.zip", "1.0", "open \x07: \xff"}),
            R"(文件 a\x1b[2J.zip(1.0) 上传失败. open \a: \xff)");
  // A failure's own note (the shell's suggestions) keeps its lines; its message does not.
  const Error err = fail("unknown command \"a\nb\"", "\n\nDid you mean this?\n\tzip\n");
  EXPECT_EQ(composeMessage("命令执行出错! \n%v", {err}),
            "命令执行出错! \nunknown command \"a\\nb\"\n\nDid you mean this?\n\tzip\n");
  // "%s" takes the escaped argument, "%%" gives one percent sign, and "%v" finds nothing left.
  EXPECT_EQ(composeMessage("%s%%%v", {"a\r"}), "a\\r%");  // a missing argument inserts nothing
}

// "0" or an exact "dumb" wins over a true flag; otherwise one true flag is enough.
TEST(DecideColor, Rules) {
  EXPECT_TRUE(decideColor(nullptr, "xterm", true, false));
  EXPECT_TRUE(decideColor("", "xterm", true, false));
  EXPECT_FALSE(decideColor("0", "xterm", true, false));
  EXPECT_FALSE(decideColor(nullptr, "dumb", true, false));
  EXPECT_TRUE(decideColor(nullptr, "DUMB", true, false));
  EXPECT_TRUE(decideColor(nullptr, nullptr, false, true));
  EXPECT_FALSE(decideColor(nullptr, nullptr, false, false));
}

}  // namespace
}  // namespace dravo::console
