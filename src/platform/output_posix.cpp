// The archive's output on POSIX: the steps of platform/output_plan.h over files and
// descriptors, the temporary file, and the signals that remove it.
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_posix.h"
#include "platform/output.h"
#include "platform/output_plan.h"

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
// While a named temporary file exists, every signal whose default action ends the
// process removes it first, and then ends the process as that default action would.
// Signals that the process was started ignoring (nohup) stay ignored. Those raised by
// a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are left to the system and
// to a debugger's or a sanitizer's handler. An unnamed temporary file (O_TMPFILE) needs
// no help: the system drops it with the last descriptor, however the process ends.
//
// One thread owns the name: the one that makes, names and removes the temporary file.
// A signal that another thread takes (the progress line's, a compressor's) is passed on
// to the owner, so it acts only where the name and the file agree: while the owner
// holds the signals back (SignalsHeld), it waits.

std::vector<int> endingSignals() {
  std::vector<int> sigs = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE,
                           SIGXCPU, SIGXFSZ, SIGABRT, SIGVTALRM, SIGPROF, SIGPOLL};
#ifdef SIGSTKFLT
  sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  sigs.push_back(SIGPWR);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
  return sigs;
}

char gTempName[PATH_MAX];
volatile sig_atomic_t gTempNamed = 0;
pthread_t gOwner;

extern "C" void removeTempAndEnd(int sig) {
  const int saved = errno;
  if (!pthread_equal(pthread_self(), gOwner)) {
    pthread_kill(gOwner, sig);
    errno = saved;
    return;
  }
  if (gTempNamed) ::unlink(gTempName);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // SA_NODEFER leaves the signal unblocked here: the default action acts at once.
  ::raise(sig);
  errno = saved;
}

// The ending signals held back in the owner while the temporary file's name and
// gTempName change together, and while the archive is copied into its destination; a
// signal that came meanwhile acts when they are let through again.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : endingSignals()) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Installs the handlers, once, with the calling thread as the owner: they remove a file
// only while gTempName names one.
void installSignalCleanup() {
  static const bool installed = [] {
    gOwner = pthread_self();
    for (int sig : endingSignals()) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = removeTempAndEnd;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_NODEFER | SA_RESTART;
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

// A new file in folder `dir`, created as any new file is (0666 less the umask): unnamed
// where the file system allows, else with a name (`path`) that the signal handlers know.
int createTemp(const std::string& dir, int& fd, std::string& path) {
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
    if (errno != EEXIST) break;
  }
  const int err = errno;
  path.clear();
  return err;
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

// Whether folder `dir` lets new names in but none out (append-only or immutable):
// a temporary name made there could never be removed again.
bool keepsEveryName(const std::string& dir) {
  const int fd = openAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool keeps = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  ::close(fd);
  return keeps;
}

// fsync, where the file system has one.
int syncFile(int fd) {
  if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return errno;
}

// The archive, by the steps of platform/output_plan.h.
class PosixOutput final : public ArchiveOutput, private OutputSteps {
 public:
  explicit PosixOutput(std::string dest) : dest_(std::move(dest)) {}
  ~PosixOutput() override {
    if (fd_ >= 0) ::close(fd_);
    dropTempName();
  }

  int start() { return startOutput(*this, kind_); }

  int write(const void* data, size_t n) override {
    if (const int err = writeAll(fd_, data, n)) return err;
    written_ += n;
#ifdef SYNC_FILE_RANGE_WRITE
    // Start the disk writes as the archive grows, so that commit's fsync has little
    // left to wait for.
    if (kind_ != OutputKind::Direct && written_ - started_ >= kWriteBehind) {
      ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                        SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
#endif
    return 0;
  }

  int commit() override {
    int err = 0;
    if (kind_ != OutputKind::Direct) {
      // The data reaches the disk before the name does, so that a crash cannot leave
      // an empty file where the previous archive was.
      err = syncFile(fd_);
      SignalsHeld held;
      if (err == 0) err = finishOutput(*this, kind_);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) dropTempName();  // what is left of it after a copy
    return err;
  }

  bool isOwnFile(const FileId& id) const override { return id == ownId_ || (hasOld_ && id == idOf(old_)); }
  const char* failedStep() const override { return step_; }

 private:
  // ---- the steps ----
  int examine(DestKind& kind) override {
    if (dest_.empty()) return ENOENT;
    if (::stat(dest_.c_str(), &old_) == 0) {
      if (S_ISDIR(old_.st_mode)) return EISDIR;
      hasOld_ = true;
      kind = S_ISREG(old_.st_mode) ? DestKind::File : DestKind::NotAFile;
      // Something other than a file is opened by the name as given: what its links
      // lead to may be no path at all (/proc/self/fd/1 reads "pipe:[N]").
      return kind == DestKind::File ? followLinks(dest_, target_) : 0;
    }
    if (errno != ENOENT) return errno;
    if (dest_.back() == '/') return EISDIR;  // creating "name/" fails so
    kind = DestKind::Missing;
    return followLinks(dest_, target_);
  }

  int checkWritable() override {
    const int fd = openAt(AT_FDCWD, target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }

  int openDirect() override {
    fd_ = openAt(AT_FDCWD, dest_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return errno;
    ownId_ = idOf(old_);
    return 0;
  }

  int tempBeside() override {
    if (const int err = makeTemp(dirName(target_))) return err;
    if (hasOld_) copyOwnerAndMode(fd_, old_);
    return 0;
  }

  int tempElsewhere() override {
    const char* tmp = std::getenv("TMPDIR");
    return makeTemp(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
  }

  int nameNew() override {
    if (!temp_.empty()) return renameTemp();
    step_ = "link";
    // By the descriptor itself where the process may (AT_EMPTY_PATH), else through /proc.
    if (::linkat(fd_, "", AT_FDCWD, target_.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return errno;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }

  int replace() override {
    if (!temp_.empty()) return renameTemp();
    step_ = "link";
    const std::string dir = dirName(target_);
    if (keepsEveryName(dir)) return EPERM;
    if (const int err = linkUnnamed(dir)) return err;
    const int err = renameTemp();
    // Unnamed again on failure: the finished bytes stay with the descriptor for a copy.
    if (err != 0) dropTempName();
    return err;
  }

  int copyInto() override {
    step_ = "write";
    struct stat finished {};
    if (::fstat(fd_, &finished) != 0) return errno;
    const int dst = openAt(AT_FDCWD, target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (dst < 0) return errno;
    struct stat before {};
    int err = ::fstat(dst, &before) == 0 ? 0 : errno;
    // Room for the whole archive first: a disk that cannot hold it fails here, before a
    // byte of the old archive has changed.
    if (err == 0 && finished.st_size > 0) {
      err = ::posix_fallocate(dst, 0, finished.st_size);
      struct stat now {};
      if (err != 0 && ::fstat(dst, &now) == 0 && now.st_size != before.st_size)
        (void)::ftruncate(dst, before.st_size);
    }
    std::vector<char> buf(err == 0 ? (1 << 20) : 0);
    for (off_t at = 0; err == 0 && at < finished.st_size;) {
      const ssize_t got = ::pread(fd_, buf.data(), buf.size(), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        err = got < 0 ? errno : EIO;
        break;
      }
      err = writeAll(dst, buf.data(), static_cast<size_t>(got));
      at += got;
    }
    if (err == 0 && ::ftruncate(dst, finished.st_size) != 0) err = errno;
    if (err == 0) err = syncFile(dst);
    if (::close(dst) != 0 && err == 0) err = errno;
    return err;
  }

  bool isRefused(int code) const override { return code == EACCES || code == EPERM || code == EROFS; }
  bool isHeld(int) const override { return false; }  // POSIX files are not locked against renames
  void wait(unsigned) override {}
  int inUse() const override { return EBUSY; }

  // ---- the temporary file ----
  int makeTemp(const std::string& dir) {
    int fd;
    if (const int err = createTemp(dir, fd, temp_)) return err;
    fd_ = fd;
    struct stat st {};
    if (::fstat(fd_, &st) == 0) ownId_ = idOf(st);
    return 0;
  }

  // Gives the unnamed file a temporary name in `dir` (signals held).
  int linkUnnamed(const std::string& dir) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = tempName(dir);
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

  // Renames the named temporary file onto the target (signals held). Returns 0 or an
  // error code.
  int renameTemp() {
    step_ = "rename";
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
    step_ = "write";
    temp_.clear();
    setTempName("");
    return 0;
  }

  void dropTempName() {
    if (temp_.empty()) return;
    SignalsHeld held;
    ::unlink(temp_.c_str());
    temp_.clear();
    setTempName("");
  }

  std::string dest_;    // as named
  std::string target_;  // the file it names through its links
  OutputKind kind_ = OutputKind::New;
  struct stat old_ {};  // what is there now, when hasOld_
  bool hasOld_ = false;
  int fd_ = -1;        // the temporary file, or the destination itself (Direct)
  std::string temp_;   // the temporary file's name; empty while it has none
  FileId ownId_;
  const char* step_ = "write";  // the step that commit's failure met
  static constexpr uint64_t kWriteBehind = 8 << 20;
  uint64_t written_ = 0;  // bytes written
  uint64_t started_ = 0;  // bytes whose disk writes have been started
};

}  // namespace

int createArchiveOutput(const std::string& dest, std::unique_ptr<ArchiveOutput>& out) {
  auto output = std::make_unique<PosixOutput>(dest);
  if (const int err = output->start()) return err;
  out = std::move(output);
  return 0;
}

bool namesStandardOutput(const std::string& path) {
  struct stat named {};
  struct stat out {};
  return !path.empty() && ::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         idOf(named) == idOf(out);
}

}  // namespace dravo::platform
