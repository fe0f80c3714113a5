// The archive's output on Windows: the steps of platform/output_plan.h over handles,
// the temporary file, and the console events that remove it.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_win32.h"
#include "platform/output.h"
#include "platform/output_plan.h"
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

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool endsInSeparator(const std::string& path) {
  return !path.empty() && isWindowsSeparator(path.back());
}

FileId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Whether `path` names something in the device namespace ("\\.\pipe\NAME",
// "\\.\COM1"), which is no file on a disk: opening it even to examine it may take a
// pipe's only connection.
bool isDevicePath(const std::wstring& path) {
  if (path.size() < 4 || !isWindowsSeparator(path[0]) || !isWindowsSeparator(path[1]) ||
      (path[2] != L'.' && path[2] != L'?') || !isWindowsSeparator(path[3]))
    return false;
  const std::wstring rest = path.substr(4);
  const bool drive = rest.size() >= 2 && rest[1] == L':';
  const bool unc = rest.size() >= 4 && (rest.compare(0, 3, L"UNC") == 0 || rest.compare(0, 3, L"unc") == 0) &&
                   isWindowsSeparator(rest[3]);
  const bool volume = rest.compare(0, 6, L"Volume") == 0 || rest.compare(0, 6, L"GLOBALROOT") == 0;
  return !drive && !unc && !volume;
}

// ---- the temporary file and the console events that end the process ----
//
// The temporary file is marked to be deleted when its handle closes, which the system
// does however the process ends, until just before the final move. For the moment
// between, Ctrl-C, Ctrl-Break and closing the console delete it by name before the
// default handling ends the process. While the archive is copied into its destination
// the mutex is held, so such an event waits for the copy to end.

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

// The folder part of a path, ready to have a file name appended: "" for a bare name,
// "C:" for a drive-relative one, else everything up to and including the last separator.
std::wstring folderPrefix(const std::wstring& path) {
  const size_t sep = path.find_last_of(L"\\/");
  if (sep != std::wstring::npos) return path.substr(0, sep + 1);
  if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2);
  return {};
}

// A new file in the folder `prefix` (folderPrefix's form).
int createTemp(const std::wstring& prefix, HANDLE& h, std::wstring& path) {
  static std::atomic<unsigned> counter{0};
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
  path.clear();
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

// The archive, by the steps of platform/output_plan.h.
class Win32Output final : public ArchiveOutput, private OutputSteps {
 public:
  explicit Win32Output(std::string dest) : dest_(std::move(dest)), wdest_(widePath(dest_)), target_(wdest_) {}
  ~Win32Output() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    dropTemp();
  }

  int start() { return startOutput(*this, kind_); }

  int write(const void* data, size_t n) override { return writeAll(h_, data, n); }

  int commit() override {
    int err = 0;
    if (kind_ != OutputKind::Direct) {
      if (!::FlushFileBuffers(h_)) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED) err = static_cast<int>(e);
      }
      if (err == 0) deleteOnClose(h_, false);
    }
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h) && err == 0) err = lastSystemError();
    if (kind_ == OutputKind::Direct || err != 0) return err;
    finishing_ = true;
    err = finishOutput(*this, kind_);
    if (err == 0) dropTemp();  // what is left of it after a copy
    return err;
  }

  const char* failedStep() const override { return step_; }

  bool isOwnFile(const FileId& id) const override {
    return kind_ != OutputKind::Direct && (id == tempId_ || (replaces_ && id == replacedId_));
  }

 private:
  // ---- the steps ----
  int examine(DestKind& kind) override {
    if (dest_.empty()) return ERROR_PATH_NOT_FOUND;
    if (endsInSeparator(dest_)) {
      // No file can have such a name. A folder of that name refuses as CreateFile
      // refuses any folder; otherwise let the system say why.
      const DWORD attrs = ::GetFileAttributesW(wdest_.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_ACCESS_DENIED;
      HANDLE h = ::CreateFileW(wdest_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (h == INVALID_HANDLE_VALUE) return lastSystemError();
      ::CloseHandle(h);
      return ERROR_INVALID_NAME;
    }
    if (isDevicePath(wdest_)) {
      kind = DestKind::NotAFile;
      return 0;
    }
    // Examined without asking for its data, so that no holder stands in the way.
    HANDLE h = ::CreateFileW(wdest_.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const int err = lastSystemError();
      if (err != ERROR_FILE_NOT_FOUND) return err;
      kind = DestKind::Missing;
      return 0;
    }
    int err = 0;
    BY_HANDLE_FILE_INFORMATION bh{};
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      kind = DestKind::NotAFile;  // NUL, CON
    } else if (!::GetFileInformationByHandle(h, &bh)) {
      err = lastSystemError();
    } else if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      err = ERROR_ACCESS_DENIED;  // what creating a file of a folder's name meets
    } else if (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      // Windows refuses to write a read-only file to anyone; say so also where an open
      // for writing would be let through (wine running as root).
      err = ERROR_ACCESS_DENIED;
    } else {
      kind = DestKind::File;
      replaces_ = true;
      replacedId_ = idOf(bh);
      ownIndexes().push_back(replacedId_.file);
      const DWORD attrs = ::GetFileAttributesW(wdest_.c_str());
      // Replace the file a link leads to, not the link.
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && !finalPath(h, target_))
        err = lastSystemError();
    }
    ::CloseHandle(h);
    return err;
  }

  int checkWritable() override {
    // Asking for writing alone: a holder that shares writing but not reading lets it.
    HANDLE h = ::CreateFileW(target_.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastSystemError();
    ::CloseHandle(h);
    return 0;
  }

  int openDirect() override {
    // Once, write-only: a pipe has one connection to give, and this program is its
    // writer, not its reader.
    h_ = ::CreateFileW(wdest_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    return h_ == INVALID_HANDLE_VALUE ? lastSystemError() : 0;
  }

  int tempBeside() override { return makeTemp(folderPrefix(target_)); }

  int tempElsewhere() override {
    std::wstring dir(MAX_PATH + 1, L'\0');
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
    if (n == 0 || n > dir.size()) return lastSystemError();
    dir.resize(n);
    return makeTemp(dir);
  }

  int nameNew() override { return rename(); }
  int replace() override { return rename(); }

  int rename() {
    step_ = "rename";
    const int err = moveIntoPlace(temp_, target_);
    if (err == 0) step_ = "write";
    return err;
  }

  int copyInto() override {
    step_ = "write";
    // Console events wait until the copy is done (removeTempOnConsoleEvent).
    std::lock_guard<std::mutex> lock(gTempMutex);
    return platform::copyInto(temp_, target_);
  }

  bool isRefused(int code) const override {
    return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT || code == ERROR_NOT_SAME_DEVICE;
  }
  // At the start only sharing and lock violations say "held"; a finished archive's
  // move meets more codes for the same hold (platform/replace_win32.h).
  bool isHeld(int code) const override {
    if (finishing_) return isHeldCode(code);
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
  }
  void wait(unsigned ms) override { ::Sleep(ms); }
  int inUse() const override { return ERROR_SHARING_VIOLATION; }

  // ---- the temporary file ----
  int makeTemp(const std::wstring& prefix) {
    if (const int err = createTemp(prefix, h_, temp_)) {
      h_ = INVALID_HANDLE_VALUE;
      return err;
    }
    BY_HANDLE_FILE_INFORMATION tb{};
    if (::GetFileInformationByHandle(h_, &tb)) tempId_ = idOf(tb);
    ownIndexes().push_back(tempId_.file);
    return 0;
  }

  // Removes the temporary file if it is still there (moved into place, it is not).
  void dropTemp() {
    if (temp_.empty()) return;
    ::DeleteFileW(temp_.c_str());
    temp_.clear();
    setTempName(L"");
  }

  std::string dest_;
  std::wstring wdest_;
  std::wstring target_;  // the file it names through its links
  OutputKind kind_ = OutputKind::New;
  HANDLE h_ = INVALID_HANDLE_VALUE;  // the temporary file, or the destination itself (Direct)
  std::wstring temp_;
  FileId tempId_;
  bool replaces_ = false;
  FileId replacedId_;
  bool finishing_ = false;
  const char* step_ = "write";  // the step that commit's failure met
};

}  // namespace

int createArchiveOutput(const std::string& dest, std::unique_ptr<ArchiveOutput>& out) {
  auto output = std::make_unique<Win32Output>(dest);
  if (const int err = output->start()) return err;
  out = std::move(output);
  return 0;
}

bool namesStandardOutput(const std::string&) {
  // Windows has no name for a process's own standard output that a user would give.
  return false;
}

}  // namespace dravo::platform
