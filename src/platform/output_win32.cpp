// The archive's output on Windows: the steps of platform/output_steps.h over handles,
// each failure classified where it is met, and the temporary file.
#include <windows.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_win32.h"
#include "platform/output_steps.h"
#include "platform/output_win32.h"
#include "platform/replace_win32.h"
#include "platform/signals.h"
#include "platform/wide_win32.h"
#include "util/windows_path.h"

namespace dravo::platform {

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


// A step's result from its code: Held or Refused for the codes listed, Other for the rest.
StepResult result(int code, std::initializer_list<DWORD> holds, std::initializer_list<DWORD> refusals = {}) {
  if (code == 0) return StepResult::ok();
  for (const DWORD h : holds) {
    if (static_cast<DWORD>(code) == h) return {code, Outcome::Held};
  }
  for (const DWORD r : refusals) {
    if (static_cast<DWORD>(code) == r) return {code, Outcome::Refused};
  }
  return {code, Outcome::Other};
}

// What opening a file meets while another program holds it without sharing.
const std::initializer_list<DWORD> kOpenHolds = {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION};
// What a finished archive's move onto the destination meets while another program holds
// it: also a mapped view, and what a rename over a file open without delete sharing
// gives. ERROR_ACCESS_DENIED is among them, though a folder's rights give it as well:
// either way the way out is the same (a copy into the file), a hold is only waited for
// first.
const std::initializer_list<DWORD> kMoveHolds = {ERROR_SHARING_VIOLATION,        ERROR_LOCK_VIOLATION,
                                                 ERROR_USER_MAPPED_FILE,         ERROR_ACCESS_DENIED,
                                                 ERROR_UNABLE_TO_REMOVE_REPLACED, ERROR_UNABLE_TO_MOVE_REPLACEMENT};
const std::initializer_list<DWORD> kMoveRefusals = {ERROR_WRITE_PROTECT, ERROR_NOT_SAME_DEVICE};
// What a copy into a held file meets.
const std::initializer_list<DWORD> kWriteHolds = {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION,
                                                  ERROR_USER_MAPPED_FILE, ERROR_ACCESS_DENIED};
// What says that a folder will not take a new file.
const std::initializer_list<DWORD> kFolderRefusals = {ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT};
// What says that a file system offers no reservation of a file's room.
const std::initializer_list<DWORD> kNoReservation = {ERROR_CALL_NOT_IMPLEMENTED, ERROR_NOT_SUPPORTED,
                                                     ERROR_INVALID_FUNCTION, ERROR_INVALID_PARAMETER};

// The temporary file is marked to be deleted when its handle closes, which the system
// does however the process ends, until the final move itself (also while a holder is
// waited for, and during a copy into the destination); for that moment, the ending
// events remove it by name (platform/signals.h).

// Whether `path` is a name of the console: "CON", "CONOUT$" or "CONIN$", alone or after
// "\\.\" or "\\?\" (either separator), in any case.
bool namesConsole(const std::wstring& path) {
  std::wstring name = path;
  if (name.size() > 4 && isWindowsSeparator(name[0]) && isWindowsSeparator(name[1]) &&
      (name[2] == L'.' || name[2] == L'?') && isWindowsSeparator(name[3]))
    name.erase(0, 4);
  for (wchar_t& c : name) c = static_cast<wchar_t>(c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c);
  return name == L"CON" || name == L"CONOUT$" || name == L"CONIN$";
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
      removeOnEndingSignal(narrow(path));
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

// The steps of output/plan.h on Windows, and the output's own around them.
class Win32Steps final : public OutputSteps {
 public:
  explicit Win32Steps(std::string dest) : dest_(std::move(dest)), wdest_(widePath(dest_)), target_(wdest_) {}
  ~Win32Steps() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    dropTemp();
  }

  int write(const void* data, size_t n) override { return writeAll(h_, data, n); }

  // The finished file is flushed and stays open, still to be deleted with its handle
  // (however the process ends) until its move into place; a stream is closed.
  int seal(Kind kind) override {
    if (kind != Kind::Direct) {
      if (!::FlushFileBuffers(h_)) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED) return static_cast<int>(e);
      }
      return 0;
    }
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) ? 0 : lastSystemError();
  }

  int release(bool finished) override {
    if (finished) dropTemp();  // what is left of it after a copy
    return 0;
  }

  const char* failedStep() const override { return step_; }
  std::string failedPlace() const override { return place_; }
  std::string failedNote() const override { return note_; }
  std::string elsewhere() const override { return elsewhere_; }
  std::string elsewhereSetting() const override { return elsewhereSetting_; }

  bool isOwnFile(const FileId& id) const override {
    return !direct_ && (id == tempId_ || (replaces_ && id == replacedId_));
  }

 private:
  // ---- the steps ----
  StepResult examine(Found& found, bool&) override {
    // Windows has no name for a process's own standard output that a user would give.
    if (dest_.empty()) return result(ERROR_PATH_NOT_FOUND, {});
    if (endsInSeparator(dest_)) {
      // No file can have such a name. A folder of that name refuses as CreateFile
      // refuses any folder; otherwise let the system say why.
      const DWORD attrs = ::GetFileAttributesW(wdest_.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return result(ERROR_ACCESS_DENIED, {});
      HANDLE h = ::CreateFileW(wdest_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (h == INVALID_HANDLE_VALUE) return result(lastSystemError(), {});
      ::CloseHandle(h);
      return result(ERROR_INVALID_NAME, {});
    }
    if (namesConsole(wdest_)) {
      found = Found::Terminal;  // in the device namespace too ("\\.\CON"): no archive for it
      return StepResult::ok();
    }
    if (isDevicePath(wdest_)) {
      found = Found::NotAFile;
      return StepResult::ok();
    }
    // Examined without asking for its data, so that no holder stands in the way.
    HANDLE h = ::CreateFileW(wdest_.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const int err = lastSystemError();
      if (err != ERROR_FILE_NOT_FOUND) return result(err, kOpenHolds);
      found = Found::Missing;
      return StepResult::ok();
    }
    int err = 0;
    BY_HANDLE_FILE_INFORMATION bh{};
    DWORD mode = 0;
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      found = Found::NotAFile;  // NUL
      // A console takes no archive: one that says so, or that is named as the console
      // (wine's handle for "CON" answers no console question).
      HANDLE w = ::CreateFileW(wdest_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
      if (w != INVALID_HANDLE_VALUE) {
        if (::GetConsoleMode(w, &mode)) found = Found::Terminal;
        ::CloseHandle(w);
      }
      if (namesConsole(wdest_)) found = Found::Terminal;
    } else if (!::GetFileInformationByHandle(h, &bh)) {
      err = lastSystemError();
    } else if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      err = ERROR_ACCESS_DENIED;  // what creating a file of a folder's name meets
    } else if (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      // Windows refuses to write a read-only file to anyone; say so also where an open
      // for writing would be let through (wine running as root).
      err = ERROR_ACCESS_DENIED;
    } else {
      found = Found::File;
      replaces_ = true;
      replacedId_ = idOf(bh);
      ownFileIndexes().push_back(replacedId_.file);
      const DWORD attrs = ::GetFileAttributesW(wdest_.c_str());
      // Replace the file a link leads to, not the link.
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && !finalPath(h, target_))
        err = lastSystemError();
    }
    ::CloseHandle(h);
    return result(err, {});
  }

  StepResult checkWritable() override {
    // Asking for writing alone: a holder that shares writing but not reading lets it.
    HANDLE h = ::CreateFileW(target_.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return result(lastSystemError(), kOpenHolds);
    ::CloseHandle(h);
    return StepResult::ok();
  }

  // No name on Windows stands for one of the process's own handles.
  StepResult useDescriptor() override { return result(ERROR_INVALID_HANDLE, {}); }

  StepResult openDirect() override {
    // Once, write-only: a pipe has one connection to give, and this program is its
    // writer, not its reader.
    direct_ = true;
    h_ = ::CreateFileW(wdest_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    return h_ == INVALID_HANDLE_VALUE ? result(lastSystemError(), kOpenHolds) : StepResult::ok();
  }

  StepResult tempBeside() override { return result(makeTemp(folderPrefix(target_)), {}, kFolderRefusals); }

  StepResult tempElsewhere() override {
    std::wstring dir(MAX_PATH + 1, L'\0');
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
    if (n == 0 || n > dir.size()) return result(lastSystemError(), {});
    dir.resize(n);
    elsewhere_ = narrow(dir);
    // The first of the variables that the system reads for it, when one is set.
    for (const wchar_t* name : {L"TMP", L"TEMP"}) {
      if (::GetEnvironmentVariableW(name, nullptr, 0) != 0) {
        elsewhereSetting_ = narrow(name);
        break;
      }
    }
    return result(makeTemp(dir), {});
  }

  StepResult nameNew() override { return rename(); }
  StepResult replace() override { return rename(); }

  // The move needs the file closed and no longer marked: the mark comes off for the move
  // alone, and a move that fails puts the file back under a marked handle.
  StepResult rename() {
    step_ = "rename";
    EndingSignalsHeld held;
    if (h_ != INVALID_HANDLE_VALUE) {
      deleteOnClose(h_, false);
      ::CloseHandle(h_);
      h_ = INVALID_HANDLE_VALUE;
    }
    const int err = moveIntoPlace(temp_, target_);
    if (err == 0) {
      step_ = "write";
      temp_.clear();
      removeOnEndingSignal("");
    } else {
      h_ = ::CreateFileW(temp_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h_ != INVALID_HANDLE_VALUE) deleteOnClose(h_, true);
    }
    return result(err, kMoveHolds, kMoveRefusals);
  }

  StepResult reserve() override {
    CopyReport report;
    const int err = reserveRoom(h_, temp_, target_, folderPrefix(temp_), report);
    tell(report);
    return result(err, kWriteHolds, kNoReservation);
  }

  StepResult copyInto() override {
    CopyReport report;
    const int err = platform::copyInto(h_, temp_, target_, folderPrefix(temp_), report);
    tell(report);
    return result(err, kWriteHolds);
  }

  // What a failure of the copy's steps names.
  void tell(const CopyReport& report) {
    step_ = report.step;
    place_ = report.place.empty() ? std::string() : narrow(report.place);
    note_ = report.note;
  }

  void wait(unsigned ms) override { ::Sleep(ms); }
  int inUse() const override { return ERROR_SHARING_VIOLATION; }
  int terminalRefused() const override { return kTerminalRefused; }

  // ---- the temporary file ----
  int makeTemp(const std::wstring& prefix) {
    if (const int err = createTemp(prefix, h_, temp_)) {
      h_ = INVALID_HANDLE_VALUE;
      return err;
    }
    BY_HANDLE_FILE_INFORMATION tb{};
    if (::GetFileInformationByHandle(h_, &tb)) tempId_ = idOf(tb);
    ownFileIndexes().push_back(tempId_.file);
    return 0;
  }

  // Removes the temporary file if it is still there (moved into place, it is not).
  void dropTemp() {
    if (h_ != INVALID_HANDLE_VALUE && !direct_) {
      ::CloseHandle(h_);  // marked: the file goes with it
      h_ = INVALID_HANDLE_VALUE;
    }
    if (temp_.empty()) return;
    EndingSignalsHeld held;
    ::DeleteFileW(temp_.c_str());
    temp_.clear();
    removeOnEndingSignal("");
  }

  std::string dest_;
  std::wstring wdest_;
  std::wstring target_;  // the file it names through its links
  HANDLE h_ = INVALID_HANDLE_VALUE;  // the temporary file, or the destination itself (Direct)
  bool direct_ = false;              // h_ is the destination
  std::wstring temp_;
  std::string elsewhere_;  // the system's temporary folder, once asked for
  std::string elsewhereSetting_;  // the variable that named it, when one did
  std::string place_;  // where commit's failure was met, when not at the destination
  std::string note_;   // what became of the old archive
  FileId tempId_;
  bool replaces_ = false;
  FileId replacedId_;
  const char* step_ = "write";  // the step that commit's failure met
};

}  // namespace

std::unique_ptr<OutputSteps> outputSteps(const std::string& dest) { return std::make_unique<Win32Steps>(dest); }

}  // namespace dravo::platform
