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
      {true, "xterm", "0", false},      {true, "dumb-ish", "true", true}, {true, "xterm", "false", false},
      {true, "xterm", "F", false},
      // Malformed: the command refuses it before it starts; no line meanwhile.
      {true, "xterm", "off", false},    {true, "xterm", "00", false},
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
  // Control characters and bytes that are not UTF-8 cannot reach the terminal; no byte
  // F5-FF starts a character, so each is one '?' and takes what follows with it.
  EXPECT_EQ(fitWidth("a\x1b[2Jb\n\xff\xc2\x9b", 80), "a?[2Jb???");
  EXPECT_EQ(fitWidth("a\xf5\x80\x80" "b\xf0\x9f", 80), "a???b??");
  EXPECT_EQ(displayWidth("a\xf5\x80\x80" "b"), 5);
}

TEST(Progress, WidthsFromTheUnicodeData) {
  const struct {
    const char* text;
    int width;
  } cases[] = {
      {"\u2705", 2},           // white heavy check mark: East Asian Width W
      {"\U0001F680", 2},       // rocket
      {"\U0001FAE0", 2},       // melting face (Unicode 14)
      {"\u231A", 2},           // watch: Emoji_Presentation
      {"\u2714", 1},           // heavy check mark: text presentation by default
      {"\uFF21\u3000", 4},     // full-width letter and ideographic space: F
      {"e\u0301", 1},          // a combining mark takes no cell
      {"\u20DD", 0},           // an enclosing mark (Me) neither
      {"\uAC00\U00020000", 4},  // Hangul syllable, CJK extension B
      {"\u00E9\u0416", 2},     // Latin and Cyrillic letters, one each
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
  EXPECT_EQ(fitWidth("\u2705\u2705\u2705", 5), "\u2705\u2705");  // never cut in half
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
  bool erases = false;
  std::vector<std::string> writes;
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  int columns() override { return width; }
  bool erasesToLineEnd() override { return erases; }
};

TEST(Progress, RedrawsAtMostEveryIntervalAndOnlyWhenChanged) {
  FakeTerminal t;
  int calls = 0;
  const auto t0 = ProgressDisplay::Clock::now();
  {
    ProgressDisplay d(t, [&](const ProgressSnapshot& s, int) { ++calls; return "n=" + std::to_string(s.bytes); },
                      false);
    d.bytes(5);
    d.tick(t0 + 100ms);  // too early: a quick run shows nothing
    EXPECT_TRUE(t.writes.empty());
    d.tick(t0 + 250ms);
    ASSERT_EQ(t.writes, std::vector<std::string>{"\rn=5"});
    d.bytes(1000);
    d.tick(t0 + 300ms);  // within the interval
    d.tick(t0 + 449ms);
    EXPECT_EQ(t.writes.size(), 1u);
    d.tick(t0 + 450ms);
    EXPECT_EQ(t.writes.back(), "\rn=1005");
    d.tick(t0 + 700ms);  // unchanged text: not written again
    EXPECT_EQ(t.writes.size(), 2u);
    d.restart();  // shorter text: blanks cover the rest of the old one
    d.tick(t0 + 900ms);
    EXPECT_EQ(t.writes.back(), "\rn=0   ");
  }
  // Gone at the end: the width of what was drawn, blanked.
  EXPECT_EQ(t.writes.back(), "\r   \r");
  const size_t n = t.writes.size();
  { ProgressPause p(""); }  // no display: nothing happens
  EXPECT_EQ(t.writes.size(), n);
  EXPECT_GE(calls, 4);
}

TEST(Progress, OutputErasesTheLineWhichComesBackOnTheNextTick) {
  FakeTerminal t;
  t.width = 12;
  ProgressDisplay d(t, [](const ProgressSnapshot&, int) { return std::string("压缩 0123456789"); }, false);
  const auto t0 = ProgressDisplay::Clock::now();
  d.tick(t0 + 200ms);
  ASSERT_EQ(t.writes, std::vector<std::string>{"\r压缩 0123"});  // the last three columns stay free
  {
    ProgressPause p("<output>\n");
    t.writes.push_back("<output>\n");
  }
  DRAVO_GCC_RESTRICT_FALSE_POSITIVE_BEGIN  // see util/warnings.h
  EXPECT_EQ(t.writes[1], "\r" + std::string(9, ' ') + "\r");
  DRAVO_GCC_RESTRICT_FALSE_POSITIVE_END
  EXPECT_EQ(t.writes[2], "<output>\n");
  d.tick(t0 + 250ms);  // erased: drawn again without waiting
  EXPECT_EQ(t.writes.back(), "\r压缩 0123");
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
  d.bytes(5000);
  std::this_thread::sleep_for(600ms);
  d.restart();
  const auto restarted = ProgressDisplay::Clock::now();
  d.bytes(1000);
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
  d.total(99);
  d.entry("a");
  d.entry("b/c");
  d.tick(t0 + 200ms);
  EXPECT_EQ(seen, "2 b/c 99 37");
}

TEST(Progress, NeverWiderThanTheWindowOfTheMoment) {
  const std::string text = "压缩 " + std::string(60, 'x');
  for (const bool erases : {true, false}) {
    FakeTerminal t;
    t.erases = erases;
    t.width = 60;
    const auto t0 = ProgressDisplay::Clock::now();
    {
      ProgressDisplay d(t, [&](const ProgressSnapshot&, int) { return text; }, false);
      d.tick(t0 + 200ms);
      t.width = 30;  // the window is narrowed
      d.tick(t0 + 400ms);
      for (const auto& w : t.writes) {
        EXPECT_EQ(w.find('\n'), std::string::npos);
        EXPECT_TRUE(w.starts_with("\r")) << w;
      }
      const std::string& narrowed = t.writes.back();
      if (erases) {
        EXPECT_EQ(narrowed, "\r压缩 " + std::string(22, 'x') + "\x1b[K");
      } else {
        EXPECT_EQ(narrowed, "\r压缩 " + std::string(22, 'x'));  // no blanks past column 27
      }
    }
    // Taken away: erased to the end, or blanks within the window.
    const std::string blanks(27, ' ');
    EXPECT_EQ(t.writes.back(), erases ? std::string("\r\x1b[K") : '\r' + blanks + '\r') << erases;
  }
}

}  // namespace
}  // namespace dravo::console
