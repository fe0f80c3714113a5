#include "console/progress.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "settings/env_rules.h"
#include "util/utf8.h"
#include "util/width.h"

namespace dravo::console {

namespace {

// Columns of the terminal the line leaves free at its end: writing in the last column
// makes some terminals wrap, and the two before it take the "^C" that a terminal echoes
// at the cursor when Ctrl-C is typed, so that the echo cannot wrap the line either.
constexpr int kFreeColumns = 3;

int roomIn(int columns) { return std::max(columns - kFreeColumns, 1); }

// Non-zero while a line stands on the screen: a signal that ends the process erases it.
volatile std::sig_atomic_t gLineOnScreen = 0;

// What takes a line away: erase to its end where the terminal can, else blanks over the
// `width` cells drawn (never more than the terminal now has, so nothing wraps).
std::string eraser(ProgressTerminal& terminal, int width) {
  if (terminal.erasesToLineEnd()) return "\r\x1b[K";
  const int columns = terminal.columns();
  if (columns > 0 && width > columns - 1) width = columns - 1;  // all it may have drawn
  std::string blank(static_cast<size_t>(width > 0 ? width : 0) + 2, ' ');
  blank.front() = blank.back() = '\r';
  return blank;
}

// The one line of the process. `mu` orders drawing against the program's own output.
struct Line {
  std::mutex mu;
  ProgressTerminal* terminal = nullptr;  // set while a display is shown (under mu)
  std::string drawn;                     // the text on the screen now, "" when erased
  bool midLine = false;                  // the program's last output did not end its line
  std::atomic<bool> shown{false};

  std::atomic<uint64_t> bytes{0};
  // When the bytes were last counted from zero, as the clock's count: the rate and the
  // time left are measured from there.
  std::atomic<std::chrono::steady_clock::rep> since{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> entries{0};
  std::mutex currentMu;
  std::string current;

  void eraseLocked() {
    if (drawn.empty() || !terminal) return;
    terminal->write(eraser(*terminal, displayWidth(drawn)));
    drawn.clear();
    gLineOnScreen = 0;
  }
};

Line& line() {
  static Line l;
  return l;
}

// The text as pieces a terminal shows as they are: control characters and bytes that
// are not UTF-8 become '?', so a file name cannot move the cursor or change colours.
struct Piece {
  std::string bytes;
  int width;
};

std::vector<Piece> pieces(std::string_view s) {
  std::vector<Piece> out;
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decodeUtf8At(s, i);
    if (!c.valid || c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F))
      out.push_back({"?", 1});
    else
      out.push_back({std::string(s.substr(i, c.len)), cellWidth(c.cp)});
    i += c.len;
  }
  return out;
}

std::string human(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string rate(const ProgressSnapshot& s) {
  if (s.seconds <= 0) return "--/s";
  return human(static_cast<uint64_t>(static_cast<double>(s.bytes) / s.seconds)) + "/s";
}

std::string clock(double seconds) {
  const auto t = static_cast<uint64_t>(seconds + 0.5);
  char buf[32];
  if (t >= 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(t / 3600),
                  static_cast<unsigned long long>(t / 60 % 60), static_cast<unsigned long long>(t % 60));
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(t / 60),
                  static_cast<unsigned long long>(t % 60));
  return buf;
}

std::string percent(const ProgressSnapshot& s) {
  const uint64_t done = s.bytes < s.totalBytes ? s.bytes : s.totalBytes;
  return std::to_string(s.totalBytes ? done * 100 / s.totalBytes : 100) + "%";
}

ProgressSnapshot snapshot(Line& l, double seconds) {
  ProgressSnapshot s;
  s.bytes = l.bytes.load(std::memory_order_relaxed);
  s.totalBytes = l.total.load(std::memory_order_relaxed);
  s.entries = l.entries.load(std::memory_order_relaxed);
  s.seconds = seconds;
  std::lock_guard<std::mutex> lock(l.currentMu);
  s.current = l.current;
  return s;
}

class StderrTerminal final : public ProgressTerminal {
 public:
  StderrTerminal() { platform::eraseLineOnEndingSignal(&gLineOnScreen); }
  void write(std::string_view bytes) override { platform::writeStream(platform::Stream::Err, bytes); }
  int columns() override { return platform::stderrColumns(); }
  bool erasesToLineEnd() override { return platform::stderrErasesToLineEnd(); }
};

}  // namespace

bool decideProgress(bool stderrIsTerminal, const char* term, const char* progressEnv) {
  if (!stderrIsTerminal) return false;
  if (term && std::string_view(term) == "dumb") return false;
  bool on = true;
  return !settings::readSwitch("DRAVO_PROGRESS", progressEnv ? progressEnv : "", true, on) && on;
}

Status checkProgressSetting() {
  bool on = true;
  return settings::readSwitch("DRAVO_PROGRESS", platform::getEnv("DRAVO_PROGRESS"), true, on);
}

int displayWidth(std::string_view utf8) {
  int w = 0;
  for (const auto& p : pieces(utf8)) w += p.width;
  return w;
}

std::string fitWidth(std::string_view utf8, int columns, bool keepEnd) {
  auto ps = pieces(utf8);
  int total = 0;
  for (const auto& p : ps) total += p.width;
  std::string out;
  if (total <= columns) {
    for (const auto& p : ps) out += p.bytes;
    return out;
  }
  if (columns <= 0) return out;
  if (!keepEnd) {
    int w = 0;
    for (const auto& p : ps) {
      if (w + p.width > columns) break;
      out += p.bytes;
      w += p.width;
    }
    return out;
  }
  const int room = columns - 3;
  if (room <= 0) return std::string(static_cast<size_t>(columns), '.');
  int w = 0;
  size_t first = ps.size();
  while (first > 0 && w + ps[first - 1].width <= room) w += ps[--first].width;
  out = "...";
  for (size_t i = first; i < ps.size(); ++i) out += ps[i].bytes;
  return out;
}

std::string uploadProgressText(std::string_view label, const ProgressSnapshot& s, int columns) {
  std::string text = "上传 " + std::string(label) + "  " + human(s.bytes) + " / " + human(s.totalBytes) + "  " +
                     percent(s) + "  " + rate(s);
  const double left = s.bytes && s.totalBytes > s.bytes
                          ? static_cast<double>(s.totalBytes - s.bytes) * s.seconds / static_cast<double>(s.bytes)
                          : 0;
  text += "  剩余 " + (s.bytes ? clock(left) : std::string("--:--"));
  return fitWidth(text, columns);
}

std::string zipProgressText(const ProgressSnapshot& s, int columns) {
  // No percentage: counting the tree first costs more than 2 % of a run (bench/progress).
  std::string text = "压缩 " + std::to_string(s.entries) + " 个条目  " + human(s.bytes) + "  " + rate(s);
  const int room = columns - displayWidth(text) - 2;
  if (!s.current.empty() && room >= 8) text += "  " + fitWidth(s.current, room, true);
  return fitWidth(text, columns);
}

ProgressTerminal* stderrProgressTerminal() {
  static ProgressTerminal* const terminal = []() -> ProgressTerminal* {
    const auto term = platform::lookupEnv("TERM");
    const auto env = platform::lookupEnv("DRAVO_PROGRESS");
    if (!decideProgress(platform::stderrIsTerminal(), term ? term->c_str() : nullptr, env ? env->c_str() : nullptr))
      return nullptr;
    static StderrTerminal t;
    return &t;
  }();
  return terminal;
}

ProgressDisplay::ProgressDisplay(ProgressTerminal& terminal, ProgressFormat format, bool startThread)
    : terminal_(terminal), format_(std::move(format)), start_(Clock::now()), lastDraw_(start_) {
  Line& l = line();
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.terminal = &terminal_;
    l.drawn.clear();
    l.midLine = false;
  }
  l.bytes = 0;
  l.since = start_.time_since_epoch().count();
  l.total = 0;
  l.entries = 0;
  {
    std::lock_guard<std::mutex> lock(l.currentMu);
    l.current.clear();
  }
  l.shown = true;
  if (startThread) thread_ = std::thread([this] { run(); });
}

ProgressDisplay::~ProgressDisplay() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(stopMu_);
      stop_ = true;
    }
    stopCv_.notify_all();
    thread_.join();
  }
  Line& l = line();
  std::lock_guard<std::mutex> lock(l.mu);
  l.eraseLocked();
  l.terminal = nullptr;
  l.shown = false;
}

void ProgressDisplay::run() {
  std::unique_lock<std::mutex> lock(stopMu_);
  while (!stopCv_.wait_for(lock, kInterval, [this] { return stop_; })) {
    lock.unlock();
    tick(Clock::now());
    lock.lock();
  }
}

void ProgressDisplay::tick(Clock::time_point now) {
  Line& l = line();
  if (now - start_ < kInterval) return;
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.midLine || held_.load(std::memory_order_relaxed)) return;
  if (!l.drawn.empty() && now - lastDraw_ < kInterval) return;
  int columns = terminal_.columns();
  if (columns <= 0) columns = 80;
  const Clock::time_point since{Clock::duration{l.since.load(std::memory_order_relaxed)}};
  const double seconds = std::chrono::duration<double>(now - since).count();
  const int room = roomIn(columns);
  const std::string text = fitWidth(format_(snapshot(l, seconds), room), room);
  lastDraw_ = now;
  if (text == l.drawn) return;
  std::string out = "\r" + text;
  if (terminal_.erasesToLineEnd()) {
    out += "\x1b[K";
  } else {
    // Blanks over the rest of the old text, but never past the room there is now.
    const int covered = std::min(displayWidth(l.drawn), room);
    const int width = displayWidth(text);
    if (covered > width) out.append(static_cast<size_t>(covered - width), ' ');
  }
  gLineOnScreen = 1;  // before it is drawn: a signal meanwhile erases an empty line at worst
  terminal_.write(out);
  l.drawn = text;
}

void ProgressDisplay::total(uint64_t totalBytes) { line().total.store(totalBytes, std::memory_order_relaxed); }

void ProgressDisplay::bytes(uint64_t n) { line().bytes.fetch_add(n, std::memory_order_relaxed); }

void ProgressDisplay::restart() {
  Line& l = line();
  l.since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  l.bytes.store(0, std::memory_order_relaxed);
  held_.store(false, std::memory_order_relaxed);
}

void ProgressDisplay::hold() {
  Line& l = line();
  std::lock_guard<std::mutex> lock(l.mu);
  held_.store(true, std::memory_order_relaxed);
  l.eraseLocked();
}

void ProgressDisplay::entry(std::string_view name) {
  Line& l = line();
  l.entries.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(l.currentMu);
  l.current.assign(name);
}

std::unique_ptr<ProgressReport> showUploadProgress(const std::string& label) {
  ProgressTerminal* t = stderrProgressTerminal();
  if (!t) return std::make_unique<NoProgress>();
  return std::make_unique<ProgressDisplay>(
      *t, [label](const ProgressSnapshot& s, int columns) { return uploadProgressText(label, s, columns); });
}

std::unique_ptr<ProgressReport> showZipProgress() {
  ProgressTerminal* t = stderrProgressTerminal();
  if (!t) return std::make_unique<NoProgress>();
  return std::make_unique<ProgressDisplay>(*t, zipProgressText);
}

ProgressPause::ProgressPause(std::string_view output) {
  Line& l = line();
  if (!l.shown.load(std::memory_order_acquire)) return;
  l.mu.lock();
  locked_ = true;
  l.eraseLocked();
  if (!output.empty()) l.midLine = output.back() != '\n';
}

ProgressPause::~ProgressPause() {
  if (locked_) line().mu.unlock();
}

}  // namespace dravo::console
