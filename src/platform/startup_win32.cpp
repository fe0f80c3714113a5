// Windows half of the process's start: the wide command line, and the guard against a
// double-click from the Windows shell.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include "platform/startup.h"
#include "platform/wide_win32.h"

namespace dravo::platform {

namespace {

// Finds a process in a fresh snapshot of the process list.
bool findProcess(DWORD pid, PROCESSENTRY32W& out) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == pid) {
      out = entry;
      found = true;
      break;
    }
  }
  ::CloseHandle(snap);
  return found;
}

}  // namespace

bool startedFromExplorer() {
  PROCESSENTRY32W self{};
  if (!findProcess(::GetCurrentProcessId(), self)) return false;
  PROCESSENTRY32W parent{};
  if (!findProcess(self.th32ParentProcessID, parent)) return false;
  return narrow(parent.szExeFile) == "explorer.exe";
}

void sleepSeconds(unsigned seconds) { ::Sleep(static_cast<DWORD>(seconds) * 1000); }

std::vector<std::string> commandLineArgs(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!argv) return args;
  for (int i = 1; i < n; ++i) args.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

}  // namespace dravo::platform
