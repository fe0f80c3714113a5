// The ending events on Windows (Ctrl-C, Ctrl-Break, closing the console, logging off,
// shutting down): one console control handler, running the actions of
// platform/signals.h in order before the default handling ends the process.
#include <windows.h>

#include <mutex>
#include <string>

#include "platform/signal_actions.h"
#include "platform/signals.h"
#include "platform/wide_win32.h"

namespace dravo::platform {

namespace {

// Held while the temporary file's name changes and while the archive is copied into
// its destination: the handler runs on a thread of its own and waits for it.
std::recursive_mutex gMutex;
std::wstring gTempName;  // the temporary file while it has a name to remove, else empty

void eraseLine() {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(h, &info)) return;
  const COORD start{0, info.dwCursorPosition.Y};
  DWORD written = 0;
  ::FillConsoleOutputCharacterW(h, L' ', static_cast<DWORD>(info.dwSize.X), start, &written);
  ::SetConsoleCursorPosition(h, start);
}

BOOL WINAPI runEndingActions(DWORD) {
  if (gEndingLineShown && *gEndingLineShown) eraseLine();
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  if (!gTempName.empty()) ::DeleteFileW(gTempName.c_str());
  return FALSE;  // the next handler (in the end the default one) ends the process
}

}  // namespace

void installEndingSignalActions() {
  static const bool installed = ::SetConsoleCtrlHandler(runEndingActions, TRUE) != 0;
  (void)installed;
}

void removeOnEndingSignal(const std::string& path) {
  installEndingSignalActions();
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  gTempName = widen(path);  // the name as the output made it
}

void endNow(const std::string& text, bool toStandardError, int status) {
  if (gEndingLineShown && *gEndingLineShown) eraseLine();
  gMutex.lock();  // kept: nothing else names or copies the archive from here on
  if (!gTempName.empty()) ::DeleteFileW(gTempName.c_str());
  HANDLE h = ::GetStdHandle(toStandardError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::ExitProcess(static_cast<UINT>(status));
}

EndingSignalsHeld::EndingSignalsHeld() : saved_{} { gMutex.lock(); }

EndingSignalsHeld::~EndingSignalsHeld() { gMutex.unlock(); }

}  // namespace dravo::platform
