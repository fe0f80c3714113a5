#pragma once
// The operating system's side of console output.
// POSIX: a console is a terminal, and there is no attribute API.
#include <cstdint>
#include <string>
#include <string_view>

namespace dravo::platform {

enum class Stream { Out, Err };

// A console's text attributes and wide output, as the translating writer needs them.
class ConsoleApi {
 public:
  virtual ~ConsoleApi() = default;
  virtual bool getAttributes(uint16_t& attrs) = 0;
  virtual void setAttributes(uint16_t attrs) = 0;
  // Writes UTF-8 text to the console (converted to UTF-16 on Windows).
  virtual bool write(std::string_view utf8) = 0;
};

struct StdoutKind {
  bool isConsole = false;       // a Windows console (GetConsoleMode succeeds) / a tty on POSIX
  bool hasVirtualTerminal = false;  // console already processes escape sequences
  std::string pipeName;         // name of the pipe when standard output is a pipe (Windows)
};

// How standard output looks at start.
StdoutKind inspectStdout();

// Whether standard error is a terminal (a Windows console), and its width in columns
// (0 when not known).
bool stderrIsTerminal();
int stderrColumns();

// Whether the line on standard error can be erased to its end with ESC [ K. A POSIX
// terminal can; a Windows console gets blanks instead.
bool stderrErasesToLineEnd();

// Switches on processed output and virtual-terminal processing on a console.
void enableVirtualTerminal();

// The console behind standard output (only meaningful when it is a Windows console).
ConsoleApi& stdoutConsole();

// Writes bytes to a stream: through the console's wide output when the stream is a
// Windows console, unchanged otherwise. Returns false on failure.
bool writeStream(Stream stream, std::string_view bytes);

}  // namespace dravo::platform
