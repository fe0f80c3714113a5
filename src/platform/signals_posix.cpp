// The ending signals on POSIX: one handler for all of them, running the actions of
// platform/signals.h in order.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/signal_actions.h"
#include "platform/signals.h"

namespace dravo::platform {

namespace {

// Calls f for each signal that ends the process by default. Allocates nothing: endNow
// may come here when no memory can be had.
template <class F>
void forEachEndingSignal(F f) {
  static constexpr int kSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE,
                                     SIGXCPU, SIGXFSZ, SIGABRT, SIGVTALRM, SIGPROF, SIGPOLL};
  for (int sig : kSignals) f(sig);
#ifdef SIGSTKFLT
  f(SIGSTKFLT);
#endif
#ifdef SIGPWR
  f(SIGPWR);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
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
    forEachEndingSignal([&s](int sig) { sigaddset(&s, sig); });
    return s;
  }();
  return set;
}

}  // namespace

void installEndingSignalActions() {
  static const bool installed = [] {
    gOwner = pthread_self();
    forEachEndingSignal([](int sig) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
      struct sigaction sa {};
      sa.sa_handler = runEndingActions;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_NODEFER | SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    });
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
  // Once: another thread that comes here meanwhile waits for the end; the thread that is
  // ending, come back here (something on its way failed to allocate), ends at once.
  static std::atomic<bool> ending{false};
  static std::atomic<pthread_t> ender{};
  if (ending.exchange(true)) {
    if (pthread_equal(ender.load(), pthread_self())) ::_exit(status);
    for (;;) ::pause();
  }
  ender.store(pthread_self());
  pthread_sigmask(SIG_BLOCK, &endingSet(), nullptr);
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
