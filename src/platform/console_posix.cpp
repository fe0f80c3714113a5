#include <signal.h>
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

// ---- the progress line and the signals that end the process ----

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMaxSignal = 65;
struct sigaction gPrevious[kMaxSignal];  // what each signal did before our handler
volatile std::sig_atomic_t* gLineShown = nullptr;

extern "C" void eraseLineAndEnd(int sig) {
  if (gLineShown && *gLineShown) {
    static const char kErase[] = "\r\x1b[K";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kErase, sizeof kErase - 1);
  }
  // What was there before acts on the signal now: the default ends the process, a
  // handler of the program's own does its part and then ends it.
  ::sigaction(sig, &gPrevious[sig], nullptr);
  ::raise(sig);
}

}  // namespace

void eraseLineOnEndingSignal(volatile std::sig_atomic_t* lineShown) {
  gLineShown = lineShown;
  for (int sig : kEndingSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN || current.sa_handler == eraseLineAndEnd) continue;  // nohup; ours
    struct sigaction sa {};
    sa.sa_handler = eraseLineAndEnd;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;
    gPrevious[sig] = current;
    ::sigaction(sig, &sa, nullptr);
  }
}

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
