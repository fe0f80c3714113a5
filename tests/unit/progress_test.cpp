#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "console/progress.h"
#include "util/warnings.h"

namespace dravo::console {
namespace {

using namespace std::chrono_literals;

TEST(Progress, ShownOnlyOnATerminalNotDumbNotSwitchedOff) {
  const struct {
    bool terminal;
    const char* term;
    const char* env;
    bool want;
  } cases[] = {
      {true, nullptr, nullptr, true},   {true, "xterm", nullptr, true}, {true, "xterm", "1", true},
      {true, "", "", true},             {false, "xterm", "1", false},   {true, "dumb", nullptr, false},
      {true, "xterm", "0", false},      {true, "dumb-ish", "00", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decideProgress(c.terminal, c.term, c.env), c.want) << c.term << " " << (c.env ? c.env : "-");
}

TEST(Progress, WidthAndShortening) {
  EXPECT_EQ(displayWidth("abc"), 3);
  EXPECT_EQ(displayWidth("压缩a"), 5);
  EXPECT_EQ(fitWidth("压缩文件", 5), "压缩");          // a wide character is never cut in half
  EXPECT_EQ(fitWidth("dir/sub/file.txt", 11, true), "...file.txt");
  EXPECT_EQ(fitWidth("目录/文件.txt", 10, true), "...件.txt");
  EXPECT_EQ(fitWidth("short", 10, true), "short");
  // Control characters and bytes that are not UTF-8 cannot reach the terminal.
  EXPECT_EQ(fitWidth("a\x1b[2Jb\n\xff\xc2\x9b", 80), "a?[2Jb???");
}

ProgressSnapshot snap(uint64_t bytes, uint64_t total, uint64_t entries, std::string current, double seconds) {
  ProgressSnapshot s;
  s.bytes = bytes;
  s.totalBytes = total;
  s.entries = entries;
  s.current = std::move(current);
  s.seconds = seconds;
  return s;
}

TEST(Progress, UploadText) {
  EXPECT_EQ(uploadProgressText("2.3", snap(512u << 20, 2048u << 20, 0, "", 128), 200),
            "上传 2.3  512.0 MiB / 2.0 GiB  25%  4.0 MiB/s  剩余 6:24");
  EXPECT_EQ(uploadProgressText("latest", snap(0, 100, 0, "", 0.2), 200),
            "上传 latest  0 B / 100 B  0%  0 B/s  剩余 --:--");
  EXPECT_EQ(uploadProgressText("2.3", snap(10, 10, 0, "", 1), 12), "上传 2.3  10");
}

TEST(Progress, ZipTextShortensTheEntryFromItsStart) {
  const auto s = snap(3u << 20, 0, 41, "site/assets/images/very-long-name.png", 2);
  EXPECT_EQ(zipProgressText(s, 200), "压缩 41 个条目  3.0 MiB  1.5 MiB/s  site/assets/images/very-long-name.png");
  const std::string narrow = zipProgressText(s, 45);
  EXPECT_EQ(narrow, "压缩 41 个条目  3.0 MiB  1.5 MiB/s  ...me.png");
  EXPECT_LE(displayWidth(narrow), 45);
  EXPECT_EQ(zipProgressText(s, 30), "压缩 41 个条目  3.0 MiB  1.5 M");  // no room for the name
  EXPECT_EQ(zipProgressText(snap(50, 0, 1, "", 1), 200), "压缩 1 个条目  50 B  50 B/s");
}

class FakeTerminal : public ProgressTerminal {
 public:
  int width = 40;
  std::vector<std::string> writes;
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  int columns() override { return width; }
};

TEST(Progress, RedrawsAtMostEveryIntervalAndOnlyWhenChanged) {
  FakeTerminal t;
  int calls = 0;
  const auto t0 = ProgressDisplay::Clock::now();
  {
    ProgressDisplay d(t, [&](const ProgressSnapshot& s, int) { ++calls; return "n=" + std::to_string(s.bytes); },
                      false);
    progressBytes(5);
    d.tick(t0 + 100ms);  // too early: a quick run shows nothing
    EXPECT_TRUE(t.writes.empty());
    d.tick(t0 + 250ms);
    ASSERT_EQ(t.writes, std::vector<std::string>{"\rn=5"});
    progressBytes(1000);
    d.tick(t0 + 300ms);  // within the interval
    d.tick(t0 + 449ms);
    EXPECT_EQ(t.writes.size(), 1u);
    d.tick(t0 + 450ms);
    EXPECT_EQ(t.writes.back(), "\rn=1005");
    d.tick(t0 + 700ms);  // unchanged text: not written again
    EXPECT_EQ(t.writes.size(), 2u);
    progressRestart();  // shorter text: blanks cover the rest of the old one
    d.tick(t0 + 900ms);
    EXPECT_EQ(t.writes.back(), "\rn=0   ");
  }
  // Gone at the end: the width of what was drawn, blanked.
  EXPECT_EQ(t.writes.back(), "\r   \r");
  const size_t n = t.writes.size();
  progressBytes(7);  // no display: nothing happens
  { ProgressPause p(""); }
  EXPECT_EQ(t.writes.size(), n);
  EXPECT_GE(calls, 4);
}

TEST(Progress, OutputErasesTheLineWhichComesBackOnTheNextTick) {
  FakeTerminal t;
  t.width = 12;
  ProgressDisplay d(t, [](const ProgressSnapshot&, int) { return std::string("压缩 0123456789"); }, false);
  const auto t0 = ProgressDisplay::Clock::now();
  d.tick(t0 + 200ms);
  ASSERT_EQ(t.writes, std::vector<std::string>{"\r压缩 012345"});  // the last column stays free
  {
    ProgressPause p("<output>\n");
    t.writes.push_back("<output>\n");
  }
  DRAVO_GCC_RESTRICT_FALSE_POSITIVE_BEGIN  // see util/warnings.h
  EXPECT_EQ(t.writes[1], "\r" + std::string(11, ' ') + "\r");
  DRAVO_GCC_RESTRICT_FALSE_POSITIVE_END
  EXPECT_EQ(t.writes[2], "<output>\n");
  d.tick(t0 + 250ms);  // erased: drawn again without waiting
  EXPECT_EQ(t.writes.back(), "\r压缩 012345");
  { ProgressPause p(""); }
  { ProgressPause p(""); }  // already erased: nothing more
  EXPECT_EQ(t.writes.size(), 5u);
}

TEST(Progress, NotDrawnOverOutputThatStopsMidLine) {
  FakeTerminal t;
  ProgressDisplay d(t, [](const ProgressSnapshot&, int) { return std::string("line"); }, false);
  const auto t0 = ProgressDisplay::Clock::now();
  d.tick(t0 + 200ms);
  { ProgressPause p("reply, first part"); }
  d.tick(t0 + 400ms);
  d.tick(t0 + 600ms);
  EXPECT_EQ(t.writes, (std::vector<std::string>{"\rline", "\r    \r"}));
  { ProgressPause p(" and its end\n"); }  // the line ended: drawn again
  d.tick(t0 + 800ms);
  EXPECT_EQ(t.writes.back(), "\rline");
  { ProgressPause p(""); }  // an empty write changes nothing
  d.tick(t0 + 1000ms);
  EXPECT_EQ(t.writes.back(), "\rline");
}

TEST(Progress, ARestartStartsTheClockAgainWithTheBytes) {
  // A body sent once more (a redirect, a re-send, a retry): the rate and the time left
  // are those of the new sending alone.
  FakeTerminal t;
  double seconds = -1;
  uint64_t bytes = 0;
  ProgressDisplay d(t, [&](const ProgressSnapshot& s, int) {
    seconds = s.seconds;
    bytes = s.bytes;
    return std::to_string(s.bytes);
  }, false);
  progressBytes(5000);
  std::this_thread::sleep_for(600ms);
  progressRestart();
  const auto restarted = ProgressDisplay::Clock::now();
  progressBytes(1000);
  d.tick(restarted + 1s);
  EXPECT_EQ(bytes, 1000u);
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 1.3);  // not counted from the first sending's start, 1.6 s back
}

TEST(Progress, EntriesAndTotalReachTheText) {
  FakeTerminal t;
  std::string seen;
  ProgressDisplay d(t, [&](const ProgressSnapshot& s, int columns) {
    seen = std::to_string(s.entries) + " " + s.current + " " + std::to_string(s.totalBytes) + " " +
           std::to_string(columns);
    return seen;
  }, false);
  const auto t0 = ProgressDisplay::Clock::now();
  progressTotal(99);
  progressEntry("a");
  progressEntry("b/c");
  d.tick(t0 + 200ms);
  EXPECT_EQ(seen, "2 b/c 99 39");
}

}  // namespace
}  // namespace dravo::console
