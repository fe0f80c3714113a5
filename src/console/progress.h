#pragma once
// One progress line on standard error while a long operation runs, for a person at a
// terminal. It is shown only when standard error is a terminal (a console on Windows),
// TERM is not "dumb" and DRAVO_PROGRESS is not switched off; otherwise nothing is written and
// an update costs one relaxed atomic add.
//
// While shown, a thread of its own redraws the line in place at most 5 times a second,
// cut to the terminal's width of the moment (the last three columns left free), so that
// it never wraps, even in a window narrowed meanwhile or with a "^C" echoed after it. Every write through console.h
// erases it first, and it is erased when the operation ends and when a signal ends the
// process, so the screen ends as it would have without it.
//
// The work reports through the ProgressReport (util/progress.h) that the command hands
// it: the shown line, or nowhere when no line is shown.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.h"
#include "util/progress.h"

namespace dravo::console {

// Whether a progress line is wanted: DRAVO_PROGRESS (progressEnv) is a switch
// (settings/env_rules.h), on when unset; a malformed one shows no line.
bool decideProgress(bool stderrIsTerminal, const char* term, const char* progressEnv);

// DRAVO_PROGRESS refused when it is malformed, so that a command fails on it before it
// starts.
Status checkProgressSetting();

// The counters of the running operation, as the line's text is made from them.
struct ProgressSnapshot {
  uint64_t bytes = 0;
  uint64_t totalBytes = 0;  // 0: not known
  uint64_t entries = 0;
  std::string current;      // the entry being worked on
  double seconds = 0;       // since the operation started
};

// The line's text for a snapshot; `columns` is the room there is (the entry's name is
// shortened to fit, from its start).
using ProgressFormat = std::function<std::string(const ProgressSnapshot&, int columns)>;
std::string uploadProgressText(std::string_view label, const ProgressSnapshot& s, int columns);
std::string zipProgressText(const ProgressSnapshot& s, int columns);

// Columns a UTF-8 text takes on a terminal (util/width.h); a control character or a
// byte that is not UTF-8 is shown as one '?'.
int displayWidth(std::string_view utf8);
// The text cut to at most `columns` display columns; with `keepEnd` its end is kept and
// "..." stands for what was cut from its start.
std::string fitWidth(std::string_view utf8, int columns, bool keepEnd = false);

// Where the line is drawn: standard error in the program, a fake in tests.
class ProgressTerminal {
 public:
  virtual ~ProgressTerminal() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual int columns() = 0;  // 0 when not known
  // Whether ESC [ K erases to the end of the line; else blanks cover what is left.
  virtual bool erasesToLineEnd() = 0;
};

// Standard error, when a progress line is wanted there; nullptr otherwise.
ProgressTerminal* stderrProgressTerminal();

// Shows one operation's line from construction to destruction, from what is reported
// to it. Only one at a time.
class ProgressDisplay final : public ProgressReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{200};

  // With startThread false nothing is drawn until tick() is called (tests).
  ProgressDisplay(ProgressTerminal& terminal, ProgressFormat format, bool startThread = true);
  ~ProgressDisplay() override;
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Redraws when an interval has passed since the last draw (the first draw waits one
  // interval after the start, so that a quick operation shows nothing) and the text
  // changed.
  void tick(Clock::time_point now);

  void total(uint64_t totalBytes) override;  // shown as a percentage by the upload line
  void bytes(uint64_t n) override;
  void restart() override;  // the bytes and the clock start again from zero (a body sent once more)
  void entry(std::string_view name) override;
  void hold() override;  // the line is erased and stays away until restart()

 private:
  void run();
  ProgressTerminal& terminal_;
  ProgressFormat format_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  std::string shown_;
  std::atomic<bool> held_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread thread_;
};

// Where one upload ("version or latest") reports: a shown line, or nowhere when none is
// wanted. The line goes when the report is dropped.
std::unique_ptr<ProgressReport> showUploadProgress(const std::string& label);
// Where one archiving run reports.
std::unique_ptr<ProgressReport> showZipProgress();

// Held by every write of the program's own output: erases the line first and keeps it
// from being redrawn until the write is done. Output that stops in the middle of a line
// (a reply printed as it arrives) keeps the line away until a later write ends the line,
// so that a redraw never overwrites it.
class ProgressPause {
 public:
  explicit ProgressPause(std::string_view output);
  ~ProgressPause();
  ProgressPause(const ProgressPause&) = delete;
  ProgressPause& operator=(const ProgressPause&) = delete;

 private:
  bool locked_ = false;
};

}  // namespace dravo::console
