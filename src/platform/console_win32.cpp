// Windows half of the console seam: console detection and wide console output.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/file_win32.h"
#include "platform/wide_win32.h"

namespace dravo::platform {

namespace {

// The C runtime's streams write bytes unchanged: every line ends with a bare line feed.
struct BinaryStdio {
  BinaryStdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
} const binaryStdio;

HANDLE streamHandle(Stream stream) {
  return ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool isConsoleHandle(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// UTF-16 to the console, in pieces small enough for every console host; a piece
// never ends between the two halves of a surrogate pair.
bool writeConsoleWide(HANDLE h, std::string_view utf8) {
  const std::wstring wide = widen(utf8);
  constexpr size_t kPiece = 8192;
  size_t pos = 0;
  while (pos < wide.size()) {
    size_t n = std::min(kPiece, wide.size() - pos);
    if (pos + n < wide.size() && n > 1 && IS_HIGH_SURROGATE(wide[pos + n - 1])) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(h, wide.data() + pos, static_cast<DWORD>(n), &written, nullptr)) return false;
    if (written == 0) return false;
    pos += written;
  }
  return true;
}

class Win32Console final : public ConsoleApi {
 public:
  bool getAttributes(uint16_t& attrs) override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(streamHandle(Stream::Out), &info)) return false;
    attrs = info.wAttributes;
    return true;
  }
  void setAttributes(uint16_t attrs) override { ::SetConsoleTextAttribute(streamHandle(Stream::Out), attrs); }
  bool write(std::string_view utf8) override { return writeConsoleWide(streamHandle(Stream::Out), utf8); }
};

// The name of the pipe behind a handle: from GetFileInformationByHandleEx where
// kernel32 has it, else from NtQueryObject. Empty when neither tells.
std::string pipeName(HANDLE h) {
  using GetInfoEx = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
  alignas(8) unsigned char buf[sizeof(FILE_NAME_INFO) + MAX_PATH * 2 * sizeof(WCHAR)];
  if (HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll")) {
    if (auto fn = reinterpret_cast<GetInfoEx>(
            reinterpret_cast<void*>(::GetProcAddress(k32, "GetFileInformationByHandleEx")))) {
      auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf);
      if (fn(h, FileNameInfo, buf, sizeof(buf))) {
        return narrow(std::wstring_view(info->FileName, info->FileNameLength / sizeof(WCHAR)));
      }
      return {};
    }
  }
  // OBJECT_NAME_INFORMATION is a UNICODE_STRING followed by its characters.
  struct UnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
  };
  using NtQueryObjectFn = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  constexpr int kObjectNameInformation = 1;
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return {};
  auto query = reinterpret_cast<NtQueryObjectFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryObject")));
  if (!query) return {};
  ULONG got = 0;
  if (query(h, kObjectNameInformation, buf, sizeof(buf), &got) < 0) return {};
  const auto* name = reinterpret_cast<const UnicodeString*>(buf);
  if (!name->Buffer) return {};
  return narrow(std::wstring_view(name->Buffer, name->Length / sizeof(WCHAR)));
}

}  // namespace

StdoutKind inspectStdout() {
  StdoutKind k;
  HANDLE h = streamHandle(Stream::Out);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return k;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    k.isConsole = true;
    k.hasVirtualTerminal = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    return k;
  }
  if (::GetFileType(h) == FILE_TYPE_PIPE) k.pipeName = pipeName(h);
  return k;
}

bool stderrIsTerminal() { return isConsoleHandle(streamHandle(Stream::Err)); }

int stderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(streamHandle(Stream::Err), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// A console's own escape handling is not counted on for standard error: blanks serve.
bool stderrErasesToLineEnd() { return false; }

void enableVirtualTerminal() {
  HANDLE h = streamHandle(Stream::Out);
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return;
  ::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

ConsoleApi& stdoutConsole() {
  static Win32Console console;
  return console;
}

bool writeStream(Stream stream, std::string_view bytes) {
  HANDLE h = streamHandle(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  if (bytes.empty()) return true;
  if (isConsoleHandle(h)) return writeConsoleWide(h, bytes);
  return writeAll(h, bytes.data(), bytes.size()) == 0;
}

}  // namespace dravo::platform
