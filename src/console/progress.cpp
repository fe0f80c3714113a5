#include "console/progress.h"

#include <cstdio>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"

namespace dravo::console {

namespace {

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
    std::string blank(static_cast<size_t>(displayWidth(drawn)) + 2, ' ');
    blank.front() = blank.back() = '\r';
    terminal->write(blank);
    drawn.clear();
  }
};

Line& line() {
  static Line l;
  return l;
}

// One code point from the front of s: its value, or -1 for a byte that starts no valid
// UTF-8 sequence; `len` is the number of bytes taken.
int32_t decode(std::string_view s, size_t& len) {
  const auto b = static_cast<unsigned char>(s[0]);
  len = 1;
  if (b < 0x80) return b;
  int n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || s.size() < static_cast<size_t>(n)) return -1;
  int32_t cp = b & (0x3F >> (n - 1));
  for (int i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return -1;
  len = static_cast<size_t>(n);
  return cp;
}

int cellWidth(int32_t cp) {
  if ((cp >= 0x0300 && cp <= 0x036F) || cp == 0x200B || cp == 0x200D) return 0;  // combining, zero-width
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                    (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

// The text as pieces a terminal shows as they are: control characters and bytes that
// are not UTF-8 become '?', so a file name cannot move the cursor or change colours.
struct Piece {
  std::string bytes;
  int width;
};

std::vector<Piece> pieces(std::string_view s) {
  std::vector<Piece> out;
  while (!s.empty()) {
    size_t len = 0;
    const int32_t cp = decode(s, len);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
      out.push_back({"?", 1});
    else
      out.push_back({std::string(s.substr(0, len)), cellWidth(cp)});
    s.remove_prefix(len);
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
  void write(std::string_view bytes) override { platform::writeStream(platform::Stream::Err, bytes); }
  int columns() override { return platform::stderrColumns(); }
};

}  // namespace

bool decideProgress(bool stderrIsTerminal, const char* term, const char* progressEnv) {
  if (!stderrIsTerminal) return false;
  if (term && std::string_view(term) == "dumb") return false;
  if (progressEnv && std::string_view(progressEnv) == "0") return false;
  return true;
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
  if (l.midLine) return;
  if (!l.drawn.empty() && now - lastDraw_ < kInterval) return;
  int columns = terminal_.columns();
  if (columns <= 0) columns = 80;
  const Clock::time_point since{Clock::duration{l.since.load(std::memory_order_relaxed)}};
  const double seconds = std::chrono::duration<double>(now - since).count();
  // The last column stays free: writing there makes some terminals wrap.
  const std::string text = fitWidth(format_(snapshot(l, seconds), columns - 1), columns - 1);
  lastDraw_ = now;
  if (text == l.drawn) return;
  const int oldWidth = displayWidth(l.drawn);
  const int newWidth = displayWidth(text);
  std::string out = "\r" + text;
  if (oldWidth > newWidth) out.append(static_cast<size_t>(oldWidth - newWidth), ' ');
  terminal_.write(out);
  l.drawn = text;
}

std::unique_ptr<ProgressDisplay> showUploadProgress(const std::string& label) {
  ProgressTerminal* t = stderrProgressTerminal();
  if (!t) return nullptr;
  return std::make_unique<ProgressDisplay>(
      *t, [label](const ProgressSnapshot& s, int columns) { return uploadProgressText(label, s, columns); });
}

std::unique_ptr<ProgressDisplay> showZipProgress() {
  ProgressTerminal* t = stderrProgressTerminal();
  if (!t) return nullptr;
  return std::make_unique<ProgressDisplay>(*t, zipProgressText);
}

void progressTotal(uint64_t totalBytes) {
  Line& l = line();
  if (l.shown.load(std::memory_order_relaxed)) l.total.store(totalBytes, std::memory_order_relaxed);
}

void progressBytes(uint64_t n) {
  Line& l = line();
  if (l.shown.load(std::memory_order_relaxed)) l.bytes.fetch_add(n, std::memory_order_relaxed);
}

void progressRestart() {
  Line& l = line();
  if (!l.shown.load(std::memory_order_relaxed)) return;
  l.since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  l.bytes.store(0, std::memory_order_relaxed);
}

void progressEntry(std::string_view name) {
  Line& l = line();
  if (!l.shown.load(std::memory_order_relaxed)) return;
  l.entries.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(l.currentMu);
  l.current.assign(name);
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
