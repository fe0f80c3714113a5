// The archive's output on POSIX: the temporary file, the signals that remove it, and
// the ways a finished archive takes the destination's place.
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_posix.h"
#include "platform/output.h"

namespace dravo::platform {

namespace {

FileId idOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}


std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}


// ---- the temporary file and the signals that end the process ----
//
// While a named temporary file exists, SIGINT, SIGTERM and SIGHUP remove it before the
// process ends as the signal's default action ends it. Signals that the process was
// started ignoring (nohup) stay ignored. An unnamed temporary file (O_TMPFILE) needs no
// help: the system drops it with the last descriptor, however the process ends.

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
char gTempName[PATH_MAX];
volatile sig_atomic_t gTempNamed = 0;

extern "C" void removeTempAndEnd(int sig) {
  if (gTempNamed) ::unlink(gTempName);
  // SA_RESETHAND has restored the default action, and SA_NODEFER lets it act at once.
  ::raise(sig);
}

// The three signals held back while the temporary file's name and gTempName change
// together; a signal that came meanwhile acts when they are let through again.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// Installs the handlers, once: they act only while gTempName names a file.
void installSignalCleanup() {
  static const bool installed = [] {
    for (int sig : kCleanupSignals) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = removeTempAndEnd;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
      ::sigaction(sig, &sa, nullptr);
    }
    return true;
  }();
  (void)installed;
}

// Names the file that a signal removes (signals held by the caller); "" for none.
void setTempName(const std::string& path) {
  gTempNamed = 0;
  if (path.empty() || path.size() >= sizeof gTempName) return;
  std::memcpy(gTempName, path.c_str(), path.size() + 1);
  gTempNamed = 1;
}

// A name for a temporary file in folder `dir` that is likely unused.
std::string tempName(const std::string& dir) {
  static unsigned long counter = 0;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  const unsigned long tag = static_cast<unsigned long>(ts.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20) ^
                            (++counter * 7919);
  return (dir == "/" ? "" : dir) + "/.dravo-" + std::to_string(tag % 1000000000UL) + ".tmp";
}

// Writes into an existing destination that is not a regular file (a device, a named
// pipe), opened write-only as a shell's ">" opens it: a pipe waits for its reader.
class DirectOutput : public ArchiveOutput {
 public:
  DirectOutput(int fd, FileId id) : fd_(fd), id_(id) {}
  ~DirectOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int write(const void* data, size_t n) override { return writeAll(fd_, data, n); }
  int commit() override {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }
  bool isOwnFile(const FileId& id) const override { return id == id_; }

 private:
  int fd_;
  FileId id_;
};

// Writes an existing regular file in place: only where its folder does not let us make
// a temporary file beside it. It is emptied at the first write, so a run that fails
// before writing anything leaves it as it was.
class InPlaceOutput : public ArchiveOutput {
 public:
  InPlaceOutput(int fd, FileId id) : fd_(fd), id_(id) {}
  ~InPlaceOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int write(const void* data, size_t n) override {
    if (!emptied_) {
      if (::ftruncate(fd_, 0) != 0) return errno;
      emptied_ = true;
    }
    return writeAll(fd_, data, n);
  }
  int commit() override {
    int err = 0;
    if (!emptied_ && ::ftruncate(fd_, 0) != 0) err = errno;
    if (err == 0 && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) err = errno;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
  }
  bool isOwnFile(const FileId& id) const override { return id == id_; }

 private:
  int fd_;
  FileId id_;
  bool emptied_ = false;
};

// Writes a temporary file beside the target and renames it onto the target. The file is
// unnamed (O_TMPFILE) until commit where the file system allows, else named from the
// start; a named one is removed when the output is dropped or a signal ends the process.
class ReplacingOutput : public ArchiveOutput {
 public:
  ReplacingOutput(int fd, std::string tempPath, FileId tempId, std::string target, bool replaces, FileId replacedId)
      : fd_(fd), temp_(std::move(tempPath)), tempId_(tempId), target_(std::move(target)), replaces_(replaces),
        replacedId_(replacedId) {}
  ~ReplacingOutput() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) {
      SignalsHeld held;
      ::unlink(temp_.c_str());
      setTempName("");
    }
  }
  int write(const void* data, size_t n) override {
    if (const int err = writeAll(fd_, data, n)) return err;
    written_ += n;
#ifdef SYNC_FILE_RANGE_WRITE
    // Start the disk writes as the archive grows, so that commit's fsync has little
    // left to wait for.
    if (written_ - started_ >= kWriteBehind) {
      ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                        SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
#endif
    return 0;
  }
  int commit() override {
    // The data reaches the disk before the name does, so that a crash cannot leave an
    // empty file where the previous archive was.
    int err = ::fsync(fd_) == 0 ? 0 : errno;
    if (err == EINVAL || err == EROFS) err = 0;  // a file system without fsync
    {
      SignalsHeld held;
      if (err == 0 && temp_.empty()) err = linkUnnamed();
      if (err == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
      committed_ = err == 0;
      if (committed_) setTempName("");
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
  }
  bool isOwnFile(const FileId& id) const override { return id == tempId_ || (replaces_ && id == replacedId_); }

 private:
  // Gives the unnamed file a temporary name beside the target (signals held).
  int linkUnnamed() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = tempName(dirName(target_));
      // By the descriptor itself where the process may (AT_EMPTY_PATH), else through /proc.
      int rc = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
      if (rc != 0 && errno != EEXIST) rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
      if (rc == 0) {
        temp_ = name;
        setTempName(temp_);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  int fd_;
  std::string temp_;  // empty while the file has no name
  FileId tempId_;
  std::string target_;
  bool replaces_;
  FileId replacedId_;
  bool committed_ = false;
  static constexpr uint64_t kWriteBehind = 8 << 20;
  uint64_t written_ = 0;  // bytes written
  uint64_t started_ = 0;  // bytes whose disk writes have been started
};

// A new file beside `target`, created as any new file is (0666 less the umask): unnamed
// where the file system allows, else with a name (`path`) that the signal handlers know.
int createTemp(const std::string& target, int& fd, std::string& path) {
  const std::string dir = dirName(target);
  path.clear();
  installSignalCleanup();
  fd = openAt(AT_FDCWD, dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return 0;
  // No unnamed files here (EOPNOTSUPP; EISDIR or EINVAL from kernels that do not know
  // them): a named one.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = tempName(dir);
    SignalsHeld held;
    fd = openAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      setTempName(path);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// The file that `dest` names, through every symbolic link on the way, whether the last
// one leads to a file or to nothing yet (it is then created there).
int followLinks(const std::string& dest, std::string& target) {
  target = dest;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), text.data(), text.size());
    if (n < 0) return errno;
    text.resize(static_cast<size_t>(n));
    target = text.front() == '/' ? text : dirName(target) + "/" + text;
  }
  return ELOOP;
}

// The new archive takes the owner, the group (each where the process may) and the
// mode of the file it replaces. Done before anything is written to it.
void copyOwnerAndMode(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  (void)::fchmod(fd, old.st_mode & 07777);
}

// The walk holds one descriptor per directory level: the soft limit on open files is
// raised to the hard one, so that deep trees fit (the default 1024 would end a walk at
}  // namespace

int createArchiveOutput(const std::string& dest, std::unique_ptr<ArchiveOutput>& out) {
  if (dest.empty()) return ENOENT;
  std::string target;
  if (const int err = followLinks(dest, target)) return err;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return errno;
  if (!exists && dest.back() == '/') return EISDIR;  // creating "name/" fails so
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a named pipe: written directly, write-only (a directory refuses).
    const int fd = openAt(AT_FDCWD, target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    out = std::make_unique<DirectOutput>(fd, idOf(st));
    return 0;
  }
  if (exists) {
    // May it be written, as creating it would? (Nothing is changed yet.)
    const int fd = openAt(AT_FDCWD, target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
  }
  int tempFd;
  std::string tempPath;
  if (const int err = createTemp(target, tempFd, tempPath)) {
    if (!exists || (err != EACCES && err != EPERM && err != EROFS)) return err;
    // The folder refuses a new file, but the archive itself may be written: in place.
    const int fd = openAt(AT_FDCWD, target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return err;
    out = std::make_unique<InPlaceOutput>(fd, idOf(st));
    return 0;
  }
  if (exists) copyOwnerAndMode(tempFd, st);
  struct stat tst {};
  ::fstat(tempFd, &tst);
  out = std::make_unique<ReplacingOutput>(tempFd, std::move(tempPath), idOf(tst), std::move(target), exists,
                                          idOf(st));
  return 0;
}

}  // namespace dravo::platform
