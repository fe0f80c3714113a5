#pragma once
// Files: reading one, with one read path per platform for the upload's file and the
// walk's files, and appending to one. Paths are UTF-8 on every platform. The codes
// returned are the operating system's (platform/error.h words them); InputFile and
// appendToFile word their own failures.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravo::platform {

enum class FileKind { Regular, Directory, Other };

// Which file an open handle reads and when its content last changed: its device and
// index, size and last write. Two stamps of one open file that differ say that it changed
// between them. Rewriting the file in place changes the stamp; giving the path another
// file (a rename over it) does not change the stamp of the file still open. (The inode's
// change time would: it moves when the old file loses its name.)
struct FileStamp {
  uint64_t device = 0;
  uint64_t index = 0;
  uint64_t size = 0;
  int64_t written = 0;  // system units
  bool operator==(const FileStamp&) const = default;
};

// A source of bytes read in order, or at a given place: an open file, or bytes in memory.
class FileReader {
 public:
  virtual ~FileReader() = default;  // closes the file
  // Reads up to n bytes; got == 0 at end of file. Returns 0 or an error code.
  virtual int read(void* buf, size_t n, size_t& got) = 0;
  // Reads up to n bytes from `offset` on, without moving the place that read() reads
  // from, so that several threads may read parts of a file at once (a regular file: on
  // a pipe it fails). got == 0 at or past the end. Returns 0 or an error code.
  virtual int readAt(uint64_t offset, void* buf, size_t n, size_t& got) = 0;
  // The open file's stamp now, into `stamp`: false when there is no such thing to ask
  // (bytes in memory) or asking fails (lastSystemError() tells why).
  virtual bool stamp(FileStamp&) { return false; }
};

// A reader of bytes held in memory (a link's target text).
std::unique_ptr<FileReader> memoryReader(std::string bytes);

// A file open for reading, by its system handle (a descriptor on POSIX, a HANDLE on
// Windows), which it closes. A read from a pipe whose writer has gone is the end of the
// data. On POSIX the file may have been opened without blocking (openForReading): the
// first read that would have to wait makes it block from then on.
class OpenFile final : public FileReader {
 public:
  explicit OpenFile(intptr_t handle) : handle_(handle) {}
  ~OpenFile() override;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int read(void* buf, size_t n, size_t& got) override;
  int readAt(uint64_t offset, void* buf, size_t n, size_t& got) override;
  bool stamp(FileStamp& stamp) override;
  // Moves back to the first byte. Returns 0 or an error code.
  int rewind();
  // Current size and what kind of file it is (a pipe or a device: Other, size 0 on
  // Windows). Returns 0 or an error code.
  int stat(uint64_t& size, FileKind& kind);

 private:
  intptr_t handle_;
};

// Opens `path` for reading. Never waits: a named pipe with no writer opens at once. An
// empty path gives the code for a missing file. Returns 0 or an error code.
int openForReading(const std::string& path, std::unique_ptr<OpenFile>& file);

// A whole file read sequentially, with failure texts "open <path>: <reason>",
// "read <path>: <reason>", "seek <path>: <reason>" and "stat <path>: <reason>".
class InputFile {
 public:
  // Opens path for reading. Never waits: a named pipe with no writer opens at once
  // (and is then no regular file). Failure: "open <path>: <reason>".
  Status open(const std::string& path);
  // Reads up to n bytes; got == 0 means end of file. Failure: "read <path>: <reason>".
  Status read(void* buf, size_t n, size_t& got);
  // Moves back to the first byte. Failure: "seek <path>: <reason>".
  Status rewind();
  // Current size and what kind of file it is. Failure: "stat <path>: <reason>".
  Status stat(uint64_t& size, FileKind& kind);
  // The open file's stamp. Failure: "stat <path>: <reason>".
  Status stamp(FileStamp& out);
  void close() { file_.reset(); }
  bool isOpen() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<OpenFile> file_;
};

// Whether a path's last part is opened without its trailing dots and spaces (Windows
// does so; POSIX systems open the name as given).
bool opensNamesTrimmed();

// Appends `text` to the file at `path`, made if missing (mode 0644 less the umask on
// POSIX). `opened` is false when the file could not be opened, which is no failure; a
// failed write is: "write <path>: <reason>".
Status appendToFile(const std::string& path, std::string_view text, bool& opened);

}  // namespace dravo::platform
