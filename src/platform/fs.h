#pragma once
// The file-system seam of the directory archiver: examine a path, list a directory,
// read a file, and write an archive that replaces its destination only when complete.
//
// Paths are UTF-8 texts on every platform. Failures are the operating system's error
// codes (errno on POSIX, GetLastError on Windows); the caller words the failure text
// (platform::fileError in platform/error.h gives "<op> <path>: <system message>"), so
// the texts are the same on every platform but for the system's message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace dravo::platform {

// Which file a path names, to recognise one file under two paths.
struct FileId {
  // st_dev; on Windows the volume serial number, which examining fills in only for a
  // file whose index is that of an archive begun or of the file it replaces (0 for
  // others): asking for it costs a walk up the path on some systems.
  uint64_t volume = 0;
  uint64_t file = 0;    // st_ino; the file index on Windows
  bool operator==(const FileId&) const = default;
};

// Unix file type bits of FileInfo::mode.
inline constexpr uint32_t kModeTypeMask = 0170000;
inline constexpr uint32_t kModeDirectory = 0040000;
inline constexpr uint32_t kModeSymlink = 0120000;
inline constexpr uint32_t kModeCharDevice = 0020000;
inline constexpr uint32_t kModeBlockDevice = 0060000;
inline constexpr uint32_t kModeNamedPipe = 0010000;
inline constexpr uint32_t kModeSocket = 0140000;

struct FileInfo {
  uint64_t size = 0;         // as examined; a file may change before it is read
  int64_t mtimeSeconds = 0;  // last write time, seconds since 1970-01-01 UTC
  uint32_t mtimeNanos = 0;
  // Unix-style mode: type bits (0040000 directory, 0120000 symbolic link, 0140000
  // socket, 0010000 named pipe, 0020000 character device, 0060000 block device,
  // 0100000 regular file) and the permission bits 0777.
  // POSIX: lstat's own. Windows: 0040000|0777 for a directory, 0120000|0666 for a
  // symbolic link (a junction is a regular file), 0100000|0666 otherwise; the write
  // bits 0222 are cleared when the read-only attribute is set (so a read-only file is
  // 0100444): the mode is how the read-only attribute reaches the archive.
  uint32_t mode = 0;
  FileId id;
  // How many names the file has (hard links): st_nlink; on Windows filled in for the
  // files whose volume is (see FileId), 1 for others.
  uint32_t links = 1;

  bool isDirectory() const { return (mode & kModeTypeMask) == kModeDirectory; }
  // A character or block device, a named pipe or a socket: what reading it gives is no
  // file's content (an endless stream, a whole disk, whatever a writer sends and when, or
  // nothing: a socket cannot be opened), so it is never opened; its entry has no data.
  bool isSpecial() const {
    const uint32_t type = mode & kModeTypeMask;
    return type == kModeCharDevice || type == kModeBlockDevice || type == kModeNamedPipe || type == kModeSocket;
  }
};

// The way to the destination (output/plan.h describes each).
enum class Kind { New, Replace, CopyIn, Direct };

// What output/plan.h chose, for its caller: `standardOutput` when the archive goes to
// this process's standard output, whose stream then holds the archive and nothing else.
struct Choice {
  Kind kind = Kind::New;
  bool standardOutput = false;
};

// The archive being written, to the destination that output/plan.h chooses (which the
// README and dravo(1) describe for users): a file is replaced only when the archive is
// complete, by a rename or, where that cannot be, by a copy into it once the file system
// is known to hold it, so any failure or interruption before that copy leaves an old
// archive byte for byte as it was; a descriptor the destination names (/dev/stdout,
// /dev/fd/N) is written through, at its position; a pipe or a device is opened once,
// write-only, and written as the archive is made; a terminal is refused.
// Destroying an output that was not committed removes the temporary file, and so does
// every signal whose default action ends the process (platform/signals.h). Where the
// system allows, the temporary file has no name until commit (O_TMPFILE; on Windows it
// is marked to be deleted when closed until then), so that not even a killed process
// leaves it behind.
// A destination that is a symbolic link, to a file or to nothing yet, is written at the
// link's target: the link stays. The new file takes the mode and, where the process
// may, the owner and group of the file it replaces; a new one gets those of any new
// file (0666 less the umask on POSIX); one copied into stays the file it was.
class ArchiveOutput {
 public:
  virtual ~ArchiveOutput() = default;
  // Writes all n bytes. Returns 0 or an error code.
  virtual int write(const void* data, size_t n) = 0;
  // Finishes the file and puts it in the destination's place. Returns 0 or an error code.
  virtual int commit() = 0;
  // The step that commit's failure met, as its message words it: "write" (the data,
  // or its copy into the destination), "rename" or "link" (naming the finished file).
  virtual const char* failedStep() const { return "write"; }
  // The path that a failure names: `dest`, or the system's temporary folder when that
  // is what could not take the archive.
  virtual std::string failedPath(const std::string& dest) const { return dest; }
  // The way to the destination that output/plan.h chose.
  virtual Choice choice() const { return {}; }
  // Whether `id` is this output's file or the file it will replace: the walk skips
  // both, so an archive inside the packed tree is never read into itself.
  virtual bool isOwnFile(const FileId& id) const = 0;
};

// A directory of the walk, held open: the names below it are examined and opened through
// it, never through a path that the system would resolve again, so what is read is what
// was listed even if a folder on the way is renamed or replaced by a link meanwhile. No
// symbolic link below it is followed. On Windows every name below the source is opened
// in the literal "\\?\" form, so a name that ends in a dot or a blank, or is named like a
// device ("nul", "aux.h"), is the file it names.
class Directory {
 public:
  virtual ~Directory() = default;  // closes it

  // The names in it, all but "." and ".." (hidden and system ones included), in no
  // particular order. Returns 0 or an error code.
  virtual int listNames(std::vector<std::string>& names) = 0;

  // Examines `name` in it without following a symbolic link. Returns 0 or an error code.
  virtual int examine(const std::string& name, FileInfo& info) = 0;

  // Opens the directory `name` in it, which examine found to be a directory with the
  // identity `id`, without following a link (a link put in its place fails). Another
  // directory found there fails with the code for a missing path (ENOENT;
  // ERROR_PATH_NOT_FOUND): the one examined is gone from that name. (On Windows the file
  // index is compared, as examine fills in no volume for a directory.) Returns 0 or an
  // error code.
  virtual int openDirectory(const std::string& name, const FileId& id, std::unique_ptr<Directory>& dir) = 0;

  // Opens the entry `name`, which examine described as `examined`, to read its data: what
  // is stored comes from what is opened, never from the earlier look, since the tree may
  // change in between. The file is opened without following a link and without waiting (a
  // named pipe put in its place does not hold the run), and `opened` describes it from the
  // open handle (fstat): type, identity, size, time and mode. Then:
  // - a regular file (the one examined or another put in its place): `reader` reads it;
  // - a symbolic link (examined as one, or put in the file's place): `reader` gives the
  //   text of its target (nothing it leads to is opened);
  // - a directory, a device, a named pipe or a socket: `reader` stays empty and nothing is
  //   read; `opened` tells what it is.
  // On Windows a link or junction whose target cannot be read is read through, as a file.
  // Returns 0 or an error code.
  virtual int openData(const std::string& name, const FileInfo& examined, std::unique_ptr<FileReader>& reader,
                       FileInfo& opened) = 0;
};

// The source side of the file system: where the tree is read.
class SourceTree {
 public:
  virtual ~SourceTree() = default;

  // Whether paths use the Windows syntax ("\" separators, drive letters).
  virtual bool windowsPaths() const = 0;

  // Examines the source directory `path` as the user named it: a symbolic link is
  // followed, as everywhere on a command line. Returns 0 or an error code; an empty path
  // gives the code for a missing path (ENOENT; ERROR_PATH_NOT_FOUND on Windows).
  virtual int examineSource(const std::string& path, FileInfo& info) = 0;

  // Opens the source directory `path` (following links, as examineSource). Something
  // other than a directory fails with the system's code for "not a directory" (ENOTDIR;
  // ERROR_DIRECTORY on Windows). Returns 0 or an error code.
  virtual int openSource(const std::string& path, std::unique_ptr<Directory>& dir) = 0;

  // How many more files and directories the process may open now: what its limit on open
  // descriptors leaves (RLIMIT_NOFILE less those open). SIZE_MAX where there is no such
  // limit (Windows).
  virtual size_t descriptorsLeft() const { return SIZE_MAX; }
};

// What the walk works on: the source tree, and the archive's output.
class FileSystem : public SourceTree {
 public:
  // Starts the archive at `dest`. Fails before anything is written, with the code that
  // creating `dest` for writing (made if missing, emptied if present) would meet: an
  // empty path or a missing folder (ENOENT; ERROR_PATH_NOT_FOUND), a directory of that
  // name (EISDIR; what CreateFile gives), an existing file that may not be written
  // (EACCES; ERROR_ACCESS_DENIED); and with the code of creating the temporary file
  // beside it, or elsewhere when its folder refuses one. On failure `out` may be set to
  // an output that only tells failedPath.
  virtual int createArchive(const std::string& dest, std::unique_ptr<ArchiveOutput>& out) = 0;
};

// This platform's source tree. Its archive output is composed above this layer, from
// the destination's steps (platform/output_steps.h) and the plan (cmd/zip.cpp).
SourceTree& nativeSourceTree();

}  // namespace dravo::platform
