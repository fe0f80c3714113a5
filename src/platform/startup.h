#pragma once
// The operating system's side of the process's start: its arguments, and the guard
// against a double-click from the Windows shell.
// POSIX: the arguments are argv's, and the program is never started from the Windows
// shell.
#include <string>
#include <vector>

namespace dravo::platform {

// The process's arguments, without the program name, as UTF-8 (on Windows from the wide
// command line).
std::vector<std::string> commandLineArgs(int argc, char** argv);

// True when the parent process is the Windows shell (explorer.exe).
bool startedFromExplorer();

// Waits, so that a window the Windows shell opened can be read before it closes.
void sleepSeconds(unsigned seconds);

}  // namespace dravo::platform
