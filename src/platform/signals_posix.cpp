// The ending signals on POSIX: one handler for all of them, running the actions of
// platform/signals.h in order.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/signal_actions.h"
#include "platform/signals.h"

namespace dravo::platform {

namespace {

std::vector<int> endingSignals() {
  std::vector<int> sigs = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE,
                           SIGXCPU, SIGXFSZ, SIGABRT, SIGVTALRM, SIGPROF, SIGPOLL};
#ifdef SIGSTKFLT
  sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  sigs.push_back(SIGPWR);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
  return sigs;
}

pthread_t gOwner;
char gTempName[PATH_MAX];
volatile std::sig_atomic_t gTempNamed = 0;

// Actions 1 and 2.
void runActions() {
  if (gEndingLineShown && *gEndingLineShown) {
    static const char kErase[] = "\r\x1b[K";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kErase, sizeof kErase - 1);
  }
  if (gTempNamed) ::unlink(gTempName);
}

extern "C" void runEndingActions(int sig) {
  const int saved = errno;
  if (!pthread_equal(pthread_self(), gOwner)) {
    pthread_kill(gOwner, sig);
    errno = saved;
    return;
  }
  runActions();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // SA_NODEFER leaves the signal unblocked here: the default action acts at once.
  ::raise(sig);
  errno = saved;
}

// Made once: it is held around every step that names or drops the temporary file.
const sigset_t& endingSet() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : endingSignals()) sigaddset(&s, sig);
    return s;
  }();
  return set;
}

}  // namespace

void installEndingSignalActions() {
  static const bool installed = [] {
    gOwner = pthread_self();
    for (int sig : endingSignals()) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = runEndingActions;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_NODEFER | SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
    return true;
  }();
  (void)installed;
}

void removeOnEndingSignal(const std::string& path) {
  installEndingSignalActions();
  gTempNamed = 0;
  if (path.empty() || path.size() >= sizeof gTempName) return;
  std::memcpy(gTempName, path.c_str(), path.size() + 1);
  gTempNamed = 1;
}

void endNow(const std::string& text, bool toStandardError, int status) {
  pthread_sigmask(SIG_BLOCK, &endingSet(), nullptr);
  // Once: another thread that comes here meanwhile waits for the end.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  runActions();
  const int fd = toStandardError ? STDERR_FILENO : STDOUT_FILENO;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::_exit(status);
}

EndingSignalsHeld::EndingSignalsHeld() {
  static_assert(sizeof(sigset_t) <= sizeof saved_);
  pthread_sigmask(SIG_BLOCK, &endingSet(), reinterpret_cast<sigset_t*>(saved_));
}

EndingSignalsHeld::~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr); }

}  // namespace dravo::platform
