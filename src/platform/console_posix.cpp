#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/file_posix.h"

namespace dravo::platform {

namespace {

// POSIX terminals take escape sequences themselves; the translating writer is never
// chosen, so this object only forwards text.
class PosixConsole final : public ConsoleApi {
 public:
  bool getAttributes(uint16_t&) override { return false; }
  void setAttributes(uint16_t) override {}
  bool write(std::string_view utf8) override { return writeStream(Stream::Out, utf8); }
};

}  // namespace

bool stderrErasesToLineEnd() { return true; }

StdoutKind inspectStdout() {
  StdoutKind k;
  k.isConsole = ::isatty(STDOUT_FILENO) == 1;
  k.hasVirtualTerminal = k.isConsole;
  return k;
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int stderrColumns() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void enableVirtualTerminal() {}

ConsoleApi& stdoutConsole() {
  static PosixConsole console;
  return console;
}

bool writeStream(Stream stream, std::string_view bytes) {
  return writeAll(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO, bytes.data(), bytes.size()) == 0;
}

}  // namespace dravo::platform
