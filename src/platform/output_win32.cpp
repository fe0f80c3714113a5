// The archive's output on Windows: the temporary file, the console events that remove
// it, and the ways a finished archive takes the destination's place.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_win32.h"
#include "platform/output.h"
#include "platform/output_win32.h"
#include "platform/replace_win32.h"
#include "platform/wide_win32.h"
#include "util/windows_path.h"

namespace dravo::platform {

std::vector<uint64_t>& ownIndexes() {
  static std::vector<uint64_t> indexes;
  return indexes;
}

namespace {

bool endsInSeparator(const std::string& path) {
  return !path.empty() && isWindowsSeparator(path.back());
}

FileId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Writes into an existing destination that is not a file on a disk (NUL, a pipe).
class DirectOutput : public ArchiveOutput {
 public:
  explicit DirectOutput(HANDLE h) : h_(h) {}
  ~DirectOutput() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  int write(const void* data, size_t n) override { return writeAll(h_, data, n); }
  int commit() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) ? 0 : lastSystemError();
  }
  bool isOwnFile(const FileId&) const override { return false; }

 private:
  HANDLE h_;
};

// ---- the temporary file and the console events that end the process ----
//
// The temporary file is marked to be deleted when its handle closes, which the system
// does however the process ends, until just before the final move. For the moment
// between, Ctrl-C, Ctrl-Break and closing the console delete it by name before the
// default handling ends the process.

std::mutex gTempMutex;
std::wstring gTempName;  // the temporary file while it exists, else empty

BOOL WINAPI removeTempOnConsoleEvent(DWORD) {
  std::lock_guard<std::mutex> lock(gTempMutex);
  if (!gTempName.empty()) ::DeleteFileW(gTempName.c_str());
  return FALSE;  // the next handler (in the end the default one) ends the process
}

void setTempName(const std::wstring& path) {
  static const bool installed = ::SetConsoleCtrlHandler(removeTempOnConsoleEvent, TRUE) != 0;
  (void)installed;
  std::lock_guard<std::mutex> lock(gTempMutex);
  gTempName = path;
}

// Sets or clears the handle's delete-on-close disposition. False where the system
// offers none.
bool deleteOnClose(HANDLE h, bool on) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = on ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof(info)) != 0;
}

// Writes a temporary file beside the target and moves it onto the target.
class ReplacingOutput : public ArchiveOutput {
 public:
  ReplacingOutput(HANDLE h, std::wstring temp, FileId tempId, std::wstring target, bool replaces, FileId replacedId)
      : h_(h), temp_(std::move(temp)), tempId_(tempId), target_(std::move(target)), replaces_(replaces),
        replacedId_(replacedId) {}
  ~ReplacingOutput() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    if (!committed_) {
      ::DeleteFileW(temp_.c_str());
      setTempName(L"");
    }
  }
  int write(const void* data, size_t n) override { return writeAll(h_, data, n); }
  int commit() override {
    int err = 0;
    if (!::FlushFileBuffers(h_)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED) err = static_cast<int>(e);
    }
    if (err == 0) deleteOnClose(h_, false);
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h) && err == 0) err = lastSystemError();
    // The replaced file keeps its attributes, security descriptor and creation time; one
    // held by another program is waited for, then written in place, else reported in use.
    if (err == 0) err = replaceWithFinished(temp_, target_);
    committed_ = err == 0;
    if (committed_) setTempName(L"");
    return err;
  }
  bool isOwnFile(const FileId& id) const override { return id == tempId_ || (replaces_ && id == replacedId_); }

 private:
  HANDLE h_;
  std::wstring temp_;
  FileId tempId_;
  std::wstring target_;
  bool replaces_;
  FileId replacedId_;
  bool committed_ = false;
};

// The folder part of a path, ready to have a file name appended: "" for a bare name,
// "C:" for a drive-relative one, else everything up to and including the last separator.
std::wstring folderPrefix(const std::wstring& path) {
  const size_t sep = path.find_last_of(L"\\/");
  if (sep != std::wstring::npos) return path.substr(0, sep + 1);
  if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2);
  return {};
}

// A new file beside `target`.
int createTemp(const std::wstring& target, HANDLE& h, std::wstring& path) {
  static std::atomic<unsigned> counter{0};
  const std::wstring prefix = folderPrefix(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t tag = (::GetTickCount64() * 2654435761u) ^ (static_cast<uint64_t>(::GetCurrentProcessId()) << 20) ^
                         (static_cast<uint64_t>(++counter) * 7919u);
    path = longPath(prefix + L".dravo-" + std::to_wstring(tag % 1000000000ULL) + L".tmp");
    h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      setTempName(path);
      deleteOnClose(h, true);
      return 0;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return static_cast<int>(err);
  }
  return ERROR_FILE_EXISTS;
}

// The file a symbolic link finally leads to, in the "\\?\" form.
bool finalPath(HANDLE h, std::wstring& out) {
  std::wstring buf(512, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return false;
    if (n < buf.size()) {
      buf.resize(n);
      out = buf;
      return true;
    }
    buf.resize(n + 1);
  }
}

}  // namespace

int createArchiveOutput(const std::string& dest, std::unique_ptr<ArchiveOutput>& out) {
  if (dest.empty()) return ERROR_PATH_NOT_FOUND;
  const std::wstring wdest = widePath(dest);
  if (endsInSeparator(dest)) {
    // No file can have such a name. A folder of that name refuses as CreateFile
    // refuses any folder; otherwise let the system say why.
    const DWORD attrs = ::GetFileAttributesW(wdest.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_ACCESS_DENIED;
    HANDLE h = ::CreateFileW(wdest.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastSystemError();
    ::CloseHandle(h);
    return ERROR_INVALID_NAME;
  }
  // Open the destination as creating it would, but without creating or emptying it.
  HANDLE h = ::CreateFileW(wdest.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool replaces = false;
  FileId replacedId;
  std::wstring target = wdest;
  if (h != INVALID_HANDLE_VALUE) {
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      // Not a file on a disk (NUL, a pipe): written directly, write-only, so that a
      // pipe has its reader at the other end and not this program.
      ::CloseHandle(h);
      h = ::CreateFileW(wdest.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return lastSystemError();
      out = std::make_unique<DirectOutput>(h);
      return 0;
    }
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(h, &bh)) {
      const int err = lastSystemError();
      ::CloseHandle(h);
      return err;
    }
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      // Windows refuses to write a read-only file to anyone; say so also where the
      // open above was let through (wine running as root).
      ::CloseHandle(h);
      return ERROR_ACCESS_DENIED;
    }
    replaces = true;
    replacedId = idOf(bh);
    ownIndexes().push_back(replacedId.file);
    const DWORD attrs = ::GetFileAttributesW(wdest.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // Replace the file the link leads to, not the link.
      if (!finalPath(h, target)) {
        const int err = lastSystemError();
        ::CloseHandle(h);
        return err;
      }
    }
    ::CloseHandle(h);
  } else {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return static_cast<int>(err);
  }
  HANDLE temp = INVALID_HANDLE_VALUE;
  std::wstring tempPath;
  if (const int err = createTemp(target, temp, tempPath)) return err;
  BY_HANDLE_FILE_INFORMATION tb{};
  FileId tempId;
  if (::GetFileInformationByHandle(temp, &tb)) tempId = idOf(tb);
  ownIndexes().push_back(tempId.file);
  out = std::make_unique<ReplacingOutput>(temp, std::move(tempPath), tempId, std::move(target), replaces, replacedId);
  return 0;
}

}  // namespace dravo::platform
