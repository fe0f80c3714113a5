/*
 * Composes messages and sends them to the standard streams. Coloured ones go through a shared
 * writer that init picks for the kind of standard output found, while raw writes go straight to
 * the platform stream. Both paths hold a ProgressPause, so a progress line is erased first and
 * cannot be redrawn in the middle of a write.
 */
#include "console/console.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "console/progress.h"
#include "console/writer.h"
#include "platform/console.h"
#include "platform/env.h"
#include "util/quote.h"

namespace dravo::console {

namespace {

bool gColor = false;
std::unique_ptr<ConsoleWriter> gWriter;

ConsoleWriter& writer() {
  if (!gWriter) gWriter = std::make_unique<PassThroughWriter>();
  return *gWriter;
}

// One colour object per SGR parameter, made on first use.
struct Colour {
  std::string start;
};

// The reference outlives the lock: std::map never moves its elements on insertion, and nothing is
// erased here. For 31 the cached start is ESC [31m.
const Colour& colour(int param) {
  static std::mutex mu;
  static std::map<int, Colour> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(param);
  if (it == cache.end()) it = cache.emplace(param, Colour{"\x1b[" + std::to_string(param) + "m"}).first;
  return it->second;
}

}  // namespace

// Only the format is scanned, so a "%s" inside an argument is not expanded. "%s: 5%%" with "a"
// gives "a: 5%". A placeholder without an argument left vanishes, surplus arguments are ignored,
// and other verbs or a final '%' are copied as they stand.
std::string composeMessage(std::string_view fmt, std::initializer_list<Arg> args) {
  if (args.size() == 0) return std::string(fmt);
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      const char verb = fmt[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (verb == 's' || verb == 'v') {
        if (next != args.end()) {
          out += escapeControls(next->text);
          out += next->note;
          ++next;
        }
        ++i;
        continue;
      }
    }
    out += fmt[i];
  }
  return out;
}

namespace {

// One pause spans all three writes. Calling writeStdout inside it would lock the progress line's
// non-recursive mutex a second time while a line is shown.
void print(int param, std::string_view fmt, std::initializer_list<Arg> args) {
  std::string f(fmt);
  if (f.empty() || f.back() != '\n') f += '\n';
  ProgressPause pause(f);
  if (gColor) writer().write(colour(param).start);
  writer().write(composeMessage(f, args));
  if (gColor) writer().write("\x1b[0m");
}

}  // namespace

void init() {
  const platform::StdoutKind kind = platform::inspectStdout();
  const auto noColor = platform::lookupEnv("NO_COLOR");
  const auto term = platform::lookupEnv("TERM");
  gColor = decideColor(noColor ? noColor->c_str() : nullptr, term ? term->c_str() : nullptr, kind.isConsole,
                       isMsysPipeName(kind.pipeName));
  uint16_t attrs = 0;
  // The translating writer needs the console's current attributes; if they cannot be read, output
  // falls back to passing through.
  if (kind.isConsole && !kind.hasVirtualTerminal && platform::stdoutConsole().getAttributes(attrs)) {
    gWriter = std::make_unique<TranslatingWriter>(platform::stdoutConsole(), attrs);
  } else {
    gWriter = std::make_unique<PassThroughWriter>();
  }
  if (kind.isConsole) platform::enableVirtualTerminal();
}

bool colorEnabled() { return gColor; }

void printRed(std::string_view fmt, std::initializer_list<Arg> args) { print(31, fmt, args); }
void printGreen(std::string_view fmt, std::initializer_list<Arg> args) { print(32, fmt, args); }

void printPlain(std::string_view fmt, std::initializer_list<Arg> args) { writeStderr(composeMessage(fmt, args)); }

bool writeStdout(std::string_view bytes) {
  ProgressPause pause(bytes);
  return platform::writeStream(platform::Stream::Out, bytes);
}

bool writeStderr(std::string_view bytes) {
  ProgressPause pause(bytes);
  return platform::writeStream(platform::Stream::Err, bytes);
}

}  // namespace dravo::console
