// The file-system seam on Windows: everything through the wide API, so any Unicode
// name works; modes are made up from the attributes, as Windows has no Unix modes.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <string>

#include "platform/error.h"
#include "platform/file_win32.h"
#include "platform/fs.h"
#include "platform/reparse.h"
#include "platform/replace_win32.h"
#include "platform/wide_win32.h"
#include "util/windows_path.h"

namespace dravo::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool endsInSeparator(const std::string& path) {
  return !path.empty() && isWindowsSeparator(path.back());
}

// 100-ns ticks since 1601-01-01 to seconds and nanoseconds since 1970-01-01.
void toUnixTime(FILETIME ft, int64_t& seconds, uint32_t& nanos) {
  constexpr int64_t kTicksTo1970 = 116444736000000000LL;
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  const int64_t t = ticks - kTicksTo1970;
  int64_t s = t / 10000000;
  int64_t rest = t % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --s;
  }
  seconds = s;
  nanos = static_cast<uint32_t>(rest * 100);
}

// Directories 0777, everything else 0666; the read-only attribute takes the write bits.
uint32_t modeOf(DWORD attrs, uint32_t type) {
  uint32_t perm = type == kModeDirectory ? 0777 : 0666;
  if (attrs & FILE_ATTRIBUTE_READONLY) perm &= ~0222u;
  return type | perm;
}

FileId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The file indexes of the archives begun in this process and of the files they replace.
// The walk and the archive run on one thread.
std::vector<uint64_t>& ownIndexes() {
  static std::vector<uint64_t> indexes;
  return indexes;
}

// The file index of an open file.
int fileIndex(HANDLE h, uint64_t& index) {
  FILE_INTERNAL_INFORMATION internal{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtQueryInformationFile(h, &io, &internal, sizeof(internal), FileInternalInformation);
  if (status < 0) return static_cast<int>(::RtlNtStatusToDosError(status));
  index = static_cast<uint64_t>(internal.IndexNumber.QuadPart);
  return 0;
}

// Fills `info` from an open handle. `opened` tells whether a final reparse point
// was opened itself (not followed). The volume's serial number is asked for only when
// the file's index is one of ownIndexes(): on some systems that question stats
// every folder up the path, which in a deep tree costs more than all the rest of the
// walk; the index alone tells every other file apart from the archive, and the volume
// is left 0 for them.
int infoFromHandle(HANDLE h, bool reparseOpened, FileInfo& info) {
  const DWORD kind = ::GetFileType(h);
  if (kind == FILE_TYPE_CHAR || kind == FILE_TYPE_PIPE) {
    info = FileInfo{};
    info.mode = (kind == FILE_TYPE_CHAR ? 0020000u : 0010000u) | 0666u;
    return 0;
  }
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic)) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof(standard)))
    return lastSystemError();
  uint64_t index = 0;
  if (const int err = fileIndex(h, index)) return err;
  const DWORD attrs = basic.FileAttributes;
  uint32_t type = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? kModeDirectory : 0100000u;
  if (reparseOpened && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof(tag))) {
      // A symbolic link is a link whatever it points at; any other reparse point
      // (a junction, a mount point) is taken as a plain file: it is not descended into.
      type = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ? kModeSymlink : 0100000u;
    }
  }
  info.size = type == kModeDirectory ? 0 : static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  FILETIME written;
  written.dwLowDateTime = basic.LastWriteTime.LowPart;
  written.dwHighDateTime = static_cast<DWORD>(basic.LastWriteTime.HighPart);
  toUnixTime(written, info.mtimeSeconds, info.mtimeNanos);
  info.mode = modeOf(attrs, type);
  info.id.file = index;
  const std::vector<uint64_t>& own = ownIndexes();
  if (std::find(own.begin(), own.end(), info.id.file) != own.end()) {
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(h, &bh)) return lastSystemError();
    info.id = idOf(bh);
  }
  return 0;
}

// For a file that cannot be opened at all (one held open without sharing, such as
// the paging file): the directory listing still knows it.
int infoFromListing(const std::wstring& path, FileInfo& info) {
  WIN32_FIND_DATAW fd{};
  HANDLE f = ::FindFirstFileW(path.c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return lastSystemError();
  ::FindClose(f);
  uint32_t type = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kModeDirectory : 0100000u;
  if ((fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK)
    type = kModeSymlink;
  info = FileInfo{};
  info.size = type == kModeDirectory ? 0 : (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  toUnixTime(fd.ftLastWriteTime, info.mtimeSeconds, info.mtimeNanos);
  info.mode = modeOf(fd.dwFileAttributes, type);
  return 0;
}

// Examines `wpath`, opening a final reparse point itself when `openReparse`.
int examinePath(const std::wstring& wpath, bool openReparse, FileInfo& info) {
  info = FileInfo{};
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (openReparse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const int err = lastSystemError();
    if (err == ERROR_SHARING_VIOLATION && openReparse && infoFromListing(wpath, info) == 0) return 0;
    return err;
  }
  const int err = infoFromHandle(h, openReparse, info);
  ::CloseHandle(h);
  return err;
}

// The target of the symbolic link or junction open as `h` (see reparseTargetText);
// false when it has none that can be read.
bool reparseTarget(HANDLE h, std::string& target) {
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                         nullptr))
    return false;
  std::u16string text;
  if (!reparseTargetText(buf.data(), got, text)) return false;
  target = narrow(std::wstring(text.begin(), text.end()));
  return true;
}

// A folder of the walk. Its handle is held without delete sharing, so the folder cannot
// be renamed, removed or replaced while it is held: its path keeps naming it. Its path
// is in the literal "\\?\" form, made of the source's full path and the listed names, so
// that the system takes every name below it as it stands: none loses a final dot or
// blank, none is a device. Names below it are opened without following a reparse point.
class Win32Directory : public Directory {
 public:
  Win32Directory(HANDLE h, std::wstring prefix) : h_(h), prefix_(std::move(prefix)) {}
  ~Win32Directory() override { ::CloseHandle(h_); }

  int listNames(std::vector<std::string>& names) override {
    names.clear();
    WIN32_FIND_DATAW fd{};
    HANDLE f = ::FindFirstFileW((prefix_ + L'*').c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      return err == ERROR_FILE_NOT_FOUND ? 0 : static_cast<int>(err);  // nothing at all, not even "."
    }
    int result = 0;
    do {
      const wchar_t* n = fd.cFileName;
      if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
      names.push_back(narrow(n));
    } while (::FindNextFileW(f, &fd));
    const DWORD err = ::GetLastError();
    if (err != ERROR_NO_MORE_FILES) result = static_cast<int>(err);
    ::FindClose(f);
    return result;
  }

  int examine(const std::string& name, FileInfo& info) override {
    return examinePath(pathOf(name), true, info);
  }

  int openDirectory(const std::string& name, const FileId& id, std::unique_ptr<Directory>& dir) override {
    const std::wstring path = pathOf(name);
    return openFolder(path, path, &id, dir);
  }

  int openData(const std::string& name, const FileInfo& info, std::unique_ptr<FileReader>& reader) override {
    const std::wstring path = pathOf(name);
    const bool link = (info.mode & kModeTypeMask) == kModeSymlink;
    if (link) {
      HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        std::string target;
        const bool ok = reparseTarget(h, target);
        ::CloseHandle(h);
        if (ok) {
          reader = memoryReader(std::move(target));
          return 0;
        }
      }
    }
    // A file is opened itself, never through a reparse point put in its place; a link
    // whose target cannot be read is read through.
    void* h = nullptr;
    if (const int err = openForReadingHandle(path, link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT, h)) return err;
    if (!link) {
      FILE_BASIC_INFO basic{};
      if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic)) &&
          (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        return ERROR_CANT_ACCESS_FILE;  // became a link since it was examined
      }
    }
    reader = std::make_unique<OpenFile>(reinterpret_cast<intptr_t>(h));
    return 0;
  }

  // Opens the folder `wpath`, whose full path in the literal form is `literal`. With an
  // `id` (a folder below the source): a reparse point there (a link) fails, and so does a
  // folder whose file index is not id's.
  static int openFolder(const std::wstring& wpath, const std::wstring& literal, const FileId* id,
                        std::unique_ptr<Directory>& dir) {
    const bool noReparse = id != nullptr;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (noReparse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = ::CreateFileW(wpath.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastSystemError();
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic))) {
      const int err = lastSystemError();
      ::CloseHandle(h);
      return err;
    }
    if (!(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (noReparse && (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
      ::CloseHandle(h);
      return ERROR_DIRECTORY;
    }
    uint64_t index = 0;
    if (id != nullptr) {
      const int err = fileIndex(h, index);
      if (err != 0 || index != id->file) {
        ::CloseHandle(h);
        return err != 0 ? err : ERROR_PATH_NOT_FOUND;  // another folder has the name now
      }
    }
    std::wstring prefix = literal;
    if (!prefix.empty() && !isWindowsSeparator(prefix.back())) prefix += L'\\';
    dir = std::make_unique<Win32Directory>(h, std::move(prefix));
    return 0;
  }

 private:
  // The literal path of `name` in this folder.
  std::wstring pathOf(const std::string& name) const { return prefix_ + widen(name); }

  HANDLE h_;
  std::wstring prefix_;  // the folder's path, ready to have a name appended
};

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

class Win32FileSystem : public FileSystem {
 public:
  bool windowsPaths() const override { return true; }

  int examineSource(const std::string& path, FileInfo& info) override {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    return examinePath(widePath(path), false, info);
  }

  int openSource(const std::string& path, std::unique_ptr<Directory>& dir) override {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    return Win32Directory::openFolder(widePath(path), literalPath(path), nullptr, dir);
  }

  int createArchive(const std::string& dest, std::unique_ptr<ArchiveOutput>& out) override {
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
};

}  // namespace

FileSystem& nativeFileSystem() {
  static Win32FileSystem fs;
  return fs;
}

}  // namespace dravo::platform
