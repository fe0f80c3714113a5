#pragma once
// What happens when a signal ends the process (SIGINT, SIGTERM, SIGHUP and every other
// signal whose default action ends it; on Windows Ctrl-C, Ctrl-Break and closing the
// console): one handler per signal, installed once, runs a fixed list of actions, each
// safe in a signal handler, then lets the signal end the process as it would have:
//   1. erase the progress line on standard error, while one is shown;
//   2. remove the archive's named temporary file, while there is one.
// Signals that the process was started ignoring (nohup) stay ignored. Those raised by a
// fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are left to the system and to
// a debugger's or a sanitizer's handler.
//
// The thread that installs the handlers owns them: a signal that another thread takes
// (the progress line's, a compressor's) is passed on to it, so the actions run where the
// temporary file's name and the file agree, and wait while it holds them back.
#include <csignal>
#include <string>

namespace dravo::platform {

// Installs the handlers, once; the first caller's thread becomes the owner.
void installEndingSignalActions();

// Action 1: while *lineShown is non-zero, the line of standard error's cursor is erased.
// Installs the handlers.
void eraseLineOnEndingSignal(volatile std::sig_atomic_t* lineShown);

// Action 2: the file an ending signal removes ("" for none). Call it while the signals
// are held (EndingSignalsHeld), so that the name and the file change together.
void removeOnEndingSignal(const std::string& path);

// Ends the process at once with exit status `status`: actions 1 and 2 first, then
// `text` (made beforehand, as nothing is allocated here) goes to standard error, or to
// standard output unless `toStandardError`. For a failure that leaves nothing to go on
// with, such as memory that cannot be had. On Windows it waits while the ending events
// are held (a copy into the destination ends first).
[[noreturn]] void endNow(const std::string& text, bool toStandardError, int status);

// Holds the ending signals back in the owner while it lives: a signal that comes
// meanwhile acts when it ends. Used while the temporary file's name changes and while
// the archive is copied into its destination.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  alignas(8) unsigned char saved_[128];  // the previous signal mask (POSIX)
};

}  // namespace dravo::platform
