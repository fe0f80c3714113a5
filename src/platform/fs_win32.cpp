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
#include "platform/output_win32.h"
#include "platform/reparse.h"
#include "platform/replace_win32.h"
#include "platform/wide_win32.h"
#include "util/windows_path.h"

namespace dravo::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
// the file's index is one of `own` (those of the archive begun and of the file it
// replaces, FileSystem::createArchive): on some systems that question stats
// every folder up the path, which in a deep tree costs more than all the rest of the
// walk; the index alone tells every other file apart from the archive, and the volume
// is left 0 for them.
int infoFromHandle(HANDLE h, bool reparseOpened, const std::vector<uint64_t>& own, FileInfo& info) {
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
  if (std::find(own.begin(), own.end(), info.id.file) != own.end()) {
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(h, &bh)) return lastSystemError();
    info.id = idOf(bh);
    info.links = bh.nNumberOfLinks;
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
int examinePath(const std::wstring& wpath, bool openReparse, const std::vector<uint64_t>& own, FileInfo& info) {
  info = FileInfo{};
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (openReparse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const int err = lastSystemError();
    if (err == ERROR_SHARING_VIOLATION && openReparse && infoFromListing(wpath, info) == 0) return 0;
    return err;
  }
  const int err = infoFromHandle(h, openReparse, own, info);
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
  Win32Directory(HANDLE h, std::wstring prefix, const std::vector<uint64_t>& own)
      : h_(h), prefix_(std::move(prefix)), own_(own) {}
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
    return examinePath(pathOf(name), true, own_, info);
  }

  int openDirectory(const std::string& name, const FileId& id, std::unique_ptr<Directory>& dir) override {
    const std::wstring path = pathOf(name);
    return openFolder(path, path, &id, own_, dir);
  }

  int openData(const std::string& name, const FileInfo& examined, std::unique_ptr<FileReader>& reader,
               FileInfo& opened) override {
    const std::wstring path = pathOf(name);
    const bool link = (examined.mode & kModeTypeMask) == kModeSymlink;
    if (link) {
      HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        std::string target;
        const bool ok = reparseTarget(h, target);
        ::CloseHandle(h);
        if (ok) {
          opened = examined;
          reader = memoryReader(std::move(target));
          return 0;
        }
      }
    }
    // A file is opened itself, never through a reparse point put in its place; a link
    // whose target cannot be read is read through.
    void* h = nullptr;
    if (const int err = openForReadingHandle(path, link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT, h)) return err;
    // What was opened, from the handle: a pipe, a device or a folder put in its place is
    // never read.
    if (const int err = infoFromHandle(h, !link, own_, opened)) {
      ::CloseHandle(h);
      return err;
    }
    if (!link && (opened.mode & kModeTypeMask) == kModeSymlink) {
      ::CloseHandle(h);
      return ERROR_CANT_ACCESS_FILE;  // became a link since it was examined
    }
    if (link) opened.mode = examined.mode;  // read through: still the link's entry
    if (opened.isSpecial() || opened.isDirectory()) {
      ::CloseHandle(h);
      return 0;
    }
    reader = std::make_unique<OpenFile>(reinterpret_cast<intptr_t>(h));
    return 0;
  }

  // Opens the folder `wpath`, whose full path in the literal form is `literal`. With an
  // `id` (a folder below the source): a reparse point there (a link) fails, and so does a
  // folder whose file index is not id's.
  static int openFolder(const std::wstring& wpath, const std::wstring& literal, const FileId* id,
                        const std::vector<uint64_t>& own, std::unique_ptr<Directory>& dir) {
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
    dir = std::make_unique<Win32Directory>(h, std::move(prefix), own);
    return 0;
  }

 private:
  // The literal path of `name` in this folder.
  std::wstring pathOf(const std::string& name) const { return prefix_ + widen(name); }

  HANDLE h_;
  std::wstring prefix_;  // the folder's path, ready to have a name appended
  const std::vector<uint64_t>& own_;  // the file system's
};

class Win32SourceTree : public SourceTree {
 public:
  bool windowsPaths() const override { return true; }

  int examineSource(const std::string& path, FileInfo& info) override {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    return examinePath(widePath(path), false, own_, info);
  }

  int openSource(const std::string& path, std::unique_ptr<Directory>& dir) override {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    return Win32Directory::openFolder(widePath(path), literalPath(path), nullptr, own_, dir);
  }

 private:
  const std::vector<uint64_t>& own_ = ownFileIndexes();
};

}  // namespace

std::vector<uint64_t>& ownFileIndexes() {
  static std::vector<uint64_t> indexes;
  return indexes;
}

SourceTree& nativeSourceTree() {
  static Win32SourceTree fs;
  return fs;
}

}  // namespace dravo::platform
