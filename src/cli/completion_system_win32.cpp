// The completion commands' use of the system (Windows): the debug file, error codes,
// environment variables.
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "cli/completion.h"
#include "platform/file.h"
#include "platform/wide_win32.h"

namespace dravo::cli {

Status appendDebugFile(const std::string& path, const std::string& text, bool& opened) {
  // FILE_APPEND_DATA without general write access puts each write at the end of the file;
  // OPEN_ALWAYS creates a missing file and keeps the content of an existing one.
  HANDLE h = ::CreateFileW(platform::widePath(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // A failed open is reported through this flag alone, so a returned error means that writing
  // failed.
  opened = h != INVALID_HANDLE_VALUE;
  if (!opened) return std::nullopt;
  Status result;
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so text is passed in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    if (!::WriteFile(h, text.data() + done, chunk, &n, nullptr) || n == 0) {
      result = platform::fileError("write", path, static_cast<int>(::GetLastError()));
      break;
    }
    done += n;
  }
  ::CloseHandle(h);
  return result;
}

}  // namespace dravo::cli
