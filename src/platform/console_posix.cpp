#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/console.h"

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
  const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool startedFromExplorer() { return false; }

void sleepSeconds(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace dravo::platform
