// The archive's output on POSIX: the steps of platform/output_steps.h over files and
// descriptors, each failure classified where it is met. The Linux-only pieces are in
// output_linux.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_posix.h"
#include "platform/flush_behind.h"
#include "platform/output_steps.h"
#include "platform/output_linux.h"
#include "platform/signals.h"

namespace dravo::platform {

namespace {


FileId idOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A step's result from its errno: Refused for the codes listed, Other for the rest.
StepResult result(int code, std::initializer_list<int> refusals = {}) {
  if (code == 0) return StepResult::ok();
  for (const int r : refusals) {
    if (code == r) return {code, Outcome::Refused};
  }
  return {code, Outcome::Other};
}

// What says that a folder or a file system will not take a file or a rename, though
// another way in may work: rights, a read-only or append-only folder, a sticky folder, a
// mount point (a bind-mounted file), another file system.
const std::initializer_list<int> kFolderRefusals = {EACCES, EPERM, EROFS};
const std::initializer_list<int> kRenameRefusals = {EACCES, EPERM, EROFS, EBUSY, EXDEV};

// Whether `name` is one that tempName gives: ".dravo-", digits, ".tmp".
bool isTempName(const char* name) {
  static constexpr char kHead[] = ".dravo-";
  static constexpr char kTail[] = ".tmp";
  const size_t n = std::strlen(name);
  const size_t head = sizeof kHead - 1;
  const size_t tail = sizeof kTail - 1;
  if (n <= head + tail || std::strncmp(name, kHead, head) != 0 || std::strcmp(name + n - tail, kTail) != 0) return false;
  for (size_t i = head; i < n - tail; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// How long a temporary file of no run must have been left alone before it is taken for
// a killed run's: a run locks its file just after making it.
constexpr time_t kLeftoverAge = 60;

// Removes from folder `dir` the temporary files that a killed run left: named as this
// program names them, a regular file, locked by no run, unchanged for a while. The saved
// copies of old archives (".old") are never touched.
void removeLeftovers(const std::string& dir) {
  const int dfd = openAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* listing = ::fdopendir(dfd);
  if (listing == nullptr) {
    ::close(dfd);
    return;
  }
  const time_t now = ::time(nullptr);
  while (const struct dirent* e = ::readdir(listing)) {
    if (!isTempName(e->d_name)) continue;
    const int fd = openAt(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && now - held.st_mtime >= kLeftoverAge &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        idOf(named) == idOf(held))
      (void)::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(listing);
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

// The file that `dest` names, through every symbolic link on the way, whether the last
// one leads to a file or to nothing yet (it is then created there).
int followLinks(const std::string& dest, std::string& target) {
  target = dest;
  for (int hops = 0; hops < 40; ++hops) {
    std::string next;
    const int code = linkTarget(target, next);
    if (code == ENOENT || code == EINVAL) return 0;  // nothing yet, or not a link: it ends here
    if (code != 0) return code;
    target = next;
  }
  return ELOOP;
}

// The new archive takes the owner, the group (each where the process may) and the
// mode of the file it replaces. Done before anything is written to it.
void copyOwnerAndMode(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  (void)::fchmod(fd, old.st_mode & 07777);
}

// fsync (fdatasync with `dataOnly`), where the file system has one; again when a signal
// interrupts it.
int syncFile(int fd, bool dataOnly = false) {
  for (;;) {
    if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 || errno == EINVAL || errno == EROFS) return 0;
    if (errno != EINTR) return errno;
  }
}

// ftruncate, again when a signal interrupts it. Returns 0 or the errno.
int cutFile(int fd, off_t size) {
  for (;;) {
    if (::ftruncate(fd, size) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// rename, again when a signal interrupts it. Returns 0 or the errno.
int renameFile(const std::string& from, const std::string& to) {
  for (;;) {
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Which side of a copy between two descriptors failed.
enum class Side { None, Source, Target };

// Copies the bytes [0, n) of `from` to the same places in `to`, through `buf`. Returns 0
// or the errno, and the side that failed.
int copyBytes(int from, int to, off_t n, std::vector<char>& buf, Side& failed) {
  failed = Side::None;
  for (off_t at = 0; at < n;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(n - at, static_cast<off_t>(buf.size())));
    const ssize_t got = ::pread(from, buf.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed = Side::Source;
      return got < 0 ? errno : EIO;  // shorter than it was a moment ago
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(to, buf.data() + done, static_cast<size_t>(got - done), at + done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        failed = Side::Target;
        return put < 0 ? errno : EIO;
      }
      done += put;
    }
    at += got;
  }
  return 0;
}

bool isStandardOutput(const struct stat& st) {
  struct stat out {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && idOf(out) == idOf(st);
}

// The steps of output/plan.h on POSIX, and the output's own around them.
class PosixSteps final : public OutputSteps {
 public:
  explicit PosixSteps(std::string dest) : dest_(std::move(dest)) {}
  ~PosixSteps() override {
    if (flusher_) flusher_->finish();  // before the descriptor it flushes is closed
    if (fd_ >= 0) ::close(fd_);
    dropTempName();
  }

  int write(const void* data, size_t n) override {
    if (const int err = writeAll(fd_, data, n)) return err;
    written_ += n;
    // Start the disk writes as the temporary file grows, and flush them behind the writer,
    // so that seal's fsync has little left to wait for.
    if (ownsFile_ && written_ - started_ >= kWriteBehind) {
      linux_only::startWriteBack(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_));
      started_ = written_;
      if (!flusher_) flusher_.emplace([fd = fd_] { return syncFile(fd, true); });
      flusher_->written(written_);
    }
    return 0;
  }

  // The data reaches the disk before the name does, so that a crash cannot leave an
  // empty file where the previous archive was. A flush behind that failed fails it too.
  int seal(Kind kind) override {
    if (kind == Kind::Direct) return 0;
    const int behind = flusher_ ? flusher_->finish() : 0;
    const int err = syncFile(fd_);
    return behind != 0 ? behind : err;
  }

  int release(bool finished) override {
    if (flusher_) flusher_->finish();
    const int fd = fd_;
    fd_ = -1;
    const int err = fd >= 0 && ::close(fd) != 0 ? errno : 0;
    if (finished) dropTempName();  // what is left of it after a copy
    return err;
  }

  bool isOwnFile(const FileId& id) const override { return id == ownId_ || (hasOld_ && id == idOf(old_)); }
  const char* failedStep() const override { return step_; }
  std::string failedPlace() const override { return place_; }
  std::string failedNote() const override { return note_; }
  std::string elsewhere() const override { return elsewhere_; }
  std::string elsewhereSetting() const override { return elsewhereSetting_; }

 private:
  // ---- the steps ----
  StepResult examine(Found& found, bool& standardOutput) override {
    if (dest_.empty()) return result(ENOENT);
    int fd = -1;
    if (linux_only::namesDescriptor(dest_, fd)) {
      // Standard output even when it is closed: no message is meant for it then.
      standardOutput = fd == STDOUT_FILENO;
      if (::fstat(fd, &old_) != 0) return result(EBADF);
      descriptor_ = fd;
      found = ::isatty(fd) == 1 ? Found::Terminal : Found::Descriptor;
      standardOutput = standardOutput || isStandardOutput(old_);
      return StepResult::ok();
    }
    // stat follows the links in the kernel, so its rules for them hold: a link that
    // another user planted in a sticky folder fails here (EACCES) where protected_symlinks
    // says so. The steps then use the path read from the links.
    if (::stat(dest_.c_str(), &old_) == 0) {
      if (S_ISDIR(old_.st_mode)) return result(EISDIR);
      hasOld_ = true;
      standardOutput = isStandardOutput(old_);
      if (S_ISREG(old_.st_mode)) {
        found = Found::File;
        return result(followLinks(dest_, target_));
      }
      // Something other than a file is opened by the name as given: what its links
      // lead to may be no path at all.
      found = S_ISCHR(old_.st_mode) && isTerminal(dest_) ? Found::Terminal : Found::NotAFile;
      return StepResult::ok();
    }
    if (errno != ENOENT) return result(errno);
    if (dest_.back() == '/') return result(EISDIR);  // creating "name/" fails so
    found = Found::Missing;
    return result(followLinks(dest_, target_));
  }

  StepResult checkWritable() override {
    const int fd = openAt(AT_FDCWD, target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return result(errno);
    ::close(fd);
    return StepResult::ok();
  }

  StepResult useDescriptor() override {
    // A copy of it: the same open file, so the archive goes where that descriptor
    // stands, and what its holder writes after it follows the archive.
    fd_ = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) return result(errno);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) return result(EBADF);
    ownId_ = idOf(old_);
    return StepResult::ok();
  }

  StepResult openDirect() override {
    fd_ = openAt(AT_FDCWD, dest_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return result(errno);
    ownId_ = idOf(old_);
    return StepResult::ok();
  }

  StepResult tempBeside() override {
    const std::string dir = dirName(target_);
    if (const int err = makeTemp(dir)) return result(err, kFolderRefusals);
    tempFolder_ = dir;
    if (hasOld_) copyOwnerAndMode(fd_, old_);
    return StepResult::ok();
  }

  StepResult tempElsewhere() override {
    const char* tmp = std::getenv("TMPDIR");
    const bool named = tmp != nullptr && tmp[0] == '/';
    elsewhere_ = named ? tmp : "/tmp";
    elsewhereSetting_ = named ? "TMPDIR" : "";
    tempFolder_ = elsewhere_;
    return result(makeTemp(elsewhere_));
  }

  StepResult nameNew() override {
    if (!temp_.empty()) return renameTemp();
    step_ = "link";
    const int err = linux_only::nameDescriptor(fd_, target_);
    // Another program made the destination meanwhile.
    if (err == EEXIST) return {err, Outcome::Taken};
    return result(err);
  }

  StepResult replace() override {
    if (!temp_.empty()) return renameTemp();
    step_ = "link";
    const std::string dir = dirName(target_);
    if (linux_only::keepsEveryName(dir)) return result(EPERM, kRenameRefusals);
    if (const int err = nameUnnamed(dir)) return result(err, kRenameRefusals);
    const StepResult r = renameTemp();
    // Unnamed again on failure: the finished bytes stay with the descriptor for a copy.
    if (!r.done()) dropTempName();
    return r;
  }

  StepResult reserve() override {
    off_t size = 0;
    int dst = -1;
    if (const int err = openDestination(size, dst)) return result(err);
    // The saved copy of the old archive goes beside the finished one, unless no name
    // could be removed again there.
    savedFolder_ = tempFolder_;
    if (linux_only::keepsEveryName(savedFolder_)) {
      const char* tmp = std::getenv("TMPDIR");
      savedFolder_ = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    }
    const StepResult r = reserveIn(dst, size);
    ::close(dst);
    return r;
  }

  // Saves the old archive beside the finished one, then writes the new bytes over it; on
  // any failure after the first change the old bytes are put back from the saved copy.
  StepResult copyInto() override {
    off_t size = 0;
    int dst = -1;
    if (const int err = openDestination(size, dst)) return result(err);
    struct stat before {};
    int err = ::fstat(dst, &before) != 0 ? errno : 0;
    int saved = -1;
    buf_.resize(1 << 20);  // before the first change: putting the old bytes back needs it
    if (err == 0) err = saveOld(dst, before.st_size, saved);
    if (err == 0) {
      err = writeNew(dst, size);
      if (err != 0) restoreOld(dst, saved, before.st_size);
      ::close(saved);
      if (!saved_.empty()) ::unlink(saved_.c_str());
      saved_.clear();
    }
    ::close(dst);  // all of it was made durable before, or the old bytes are back
    return result(err);
  }

  void wait(unsigned) override {}  // POSIX files are not locked against renames
  int inUse() const override { return EBUSY; }
  int terminalRefused() const override { return kTerminalRefused; }

  // ---- helpers of the steps ----
  // The finished archive's size, and the destination opened for reading (its old bytes
  // are saved first) and writing into `dst`.
  int openDestination(off_t& size, int& dst) {
    step_ = "write";
    place_.clear();
    struct stat finished {};
    if (::fstat(fd_, &finished) != 0) return errno;
    size = finished.st_size;
    dst = openAt(AT_FDCWD, target_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return dst < 0 ? errno : 0;
  }

  // The finished archive, as a failure to read it names it.
  std::string finishedPlace() const { return temp_.empty() ? "the archive made in " + tempFolder_ : temp_; }

  // Copies the `size` old bytes of `dst` into a new file beside the finished archive,
  // `saved`, made durable: it stays if the process is killed during the copy. Nothing
  // at the destination changes.
  int saveOld(int dst, off_t size, int& saved) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      saved_ = tempName(savedFolder_);
      saved_.replace(saved_.size() - 4, 4, ".old");
      saved = openAt(AT_FDCWD, saved_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      err = saved >= 0 ? 0 : errno;
    }
    if (err != 0) {
      place_ = savedFolder_;
      saved_.clear();
      return err;
    }
    Side failed = Side::None;
    err = copyBytes(dst, saved, size, buf_, failed);
    if (err == 0) err = syncFile(saved);
    if (err != 0) {
      if (failed == Side::Source) {
        step_ = "read";
      } else {
        place_ = saved_;
      }
      ::close(saved);
      ::unlink(saved_.c_str());
      saved_.clear();
    }
    return err;
  }

  // The first change: `dst` takes the finished archive's `size` bytes and length, made
  // durable. A shorter archive cuts the file first.
  int writeNew(int dst, off_t size) {
    struct stat now {};
    int err = ::fstat(dst, &now) != 0 ? errno : 0;
    if (err == 0 && now.st_size > size) err = cutFile(dst, size);
    Side failed = Side::None;
    if (err == 0) err = copyBytes(fd_, dst, size, buf_, failed);
    if (err == 0) err = syncFile(dst);
    if (failed == Side::Source) {
      step_ = "read";
      place_ = finishedPlace();
    }
    return err;
  }

  // Puts the `size` saved bytes back into `dst`, at its old length. When that fails
  // too, the saved copy stays, and the message says where it is.
  void restoreOld(int dst, int saved, off_t size) {
    Side failed = Side::None;
    int err = copyBytes(saved, dst, size, buf_, failed);
    if (err == 0) err = cutFile(dst, size);
    if (err == 0) err = syncFile(dst);
    if (err == 0) {
      note_ = "the old archive is restored";
    } else {
      note_ = "the old archive is saved in " + saved_;
      saved_.clear();  // kept
    }
  }

  static bool isTerminal(const std::string& path) {
    const int fd = openAt(AT_FDCWD, path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool tty = ::isatty(fd) == 1;
    ::close(fd);
    return tty;
  }

  // Room for `size` bytes in `dst` before a byte of it changes: the file system's free
  // space must hold what the copy adds (all of it where overwriting takes new blocks),
  // and the saved copy's folder must hold the old bytes (on one file system, both
  // together); then the blocks are reserved where the file system can,
  // without moving the file's end.
  StepResult reserveIn(int dst, off_t size) {
    struct stat before {};
    struct stat folder {};
    if (::fstat(dst, &before) != 0) return result(errno);
    if (::stat(savedFolder_.c_str(), &folder) != 0) {
      place_ = savedFolder_;
      return result(errno);
    }
    const uint64_t saved = static_cast<uint64_t>(before.st_size);
    uint64_t added = 0;  // what the copy takes of the destination's file system
    struct statvfs vfs {};
    if (::fstatvfs(dst, &vfs) == 0) {
      const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      const uint64_t held = static_cast<uint64_t>(before.st_blocks) * 512;
      const uint64_t want = static_cast<uint64_t>(size);
      const uint64_t reused = linux_only::overwritesInPlace(dst) ? std::min(held, want) : 0;
      added = want - reused;
      if (added > free || (before.st_dev == folder.st_dev && added + saved > free)) return result(ENOSPC);
    }
    if (before.st_dev != folder.st_dev && ::statvfs(savedFolder_.c_str(), &vfs) == 0 &&
        saved > static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize) {
      place_ = savedFolder_;  // no room there for the saved copy
      return result(ENOSPC);
    }
    if (size == 0) return StepResult::ok();
    return result(linux_only::reserveBlocks(dst, size), {EOPNOTSUPP});
  }

  // ---- the temporary file ----
  // A new file in folder `dir`, created as any new file is (0666 less the umask):
  // unnamed where the file system allows, else with a name that the ending signals
  // remove.
  // The file is locked for as long as this run has it open, so that a later run can
  // tell it from one that a killed run left (removeLeftovers).
  int makeTemp(const std::string& dir) {
    removeLeftovers(dir);
    bool offered = true;
    int err = linux_only::makeUnnamed(dir, fd_, offered);
    for (int attempt = 0; err != 0 && !offered && attempt < 100; ++attempt) {
      const std::string path = tempName(dir);
      EndingSignalsHeld held;
      fd_ = openAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      err = fd_ >= 0 ? 0 : errno;
      if (err == 0) {
        temp_ = path;
        removeOnEndingSignal(temp_);
      }
      if (err != EEXIST) break;
    }
    if (err != 0) {
      fd_ = -1;
      return err;
    }
    ownsFile_ = true;
    (void)::flock(fd_, LOCK_EX | LOCK_NB);
    struct stat st {};
    if (::fstat(fd_, &st) == 0) ownId_ = idOf(st);
    return 0;
  }

  // Gives the unnamed file a temporary name in `dir`.
  int nameUnnamed(const std::string& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = tempName(dir);
      EndingSignalsHeld held;
      const int err = linux_only::nameDescriptor(fd_, name);
      if (err == 0) {
        temp_ = name;
        removeOnEndingSignal(temp_);
        return 0;
      }
      if (err != EEXIST) return err;
    }
    return EEXIST;
  }

  // Renames the named temporary file onto the target.
  StepResult renameTemp() {
    step_ = "rename";
    EndingSignalsHeld held;
    if (const int err = renameFile(temp_, target_)) return result(err, kRenameRefusals);
    step_ = "write";
    temp_.clear();
    removeOnEndingSignal("");
    return StepResult::ok();
  }

  void dropTempName() {
    if (temp_.empty()) return;
    EndingSignalsHeld held;
    ::unlink(temp_.c_str());
    temp_.clear();
    removeOnEndingSignal("");
  }

  std::string dest_;    // as named
  std::string target_;  // the file it names through its links
  struct stat old_ {};  // what is there now, when hasOld_ (or the descriptor's file)
  bool hasOld_ = false;
  int descriptor_ = -1;  // the descriptor that dest_ names
  int fd_ = -1;          // the temporary file, or the destination itself (Direct)
  bool ownsFile_ = false;  // fd_ is the temporary file
  std::string temp_;     // the temporary file's name; empty while it has none
  std::string elsewhere_;  // the system's temporary folder, once asked for
  std::string elsewhereSetting_;  // "TMPDIR" when that named it
  std::string tempFolder_;  // where the temporary file is
  std::string savedFolder_;  // where the saved copy of the old archive goes
  std::string saved_;       // the saved copy of the old archive, while there is one
  std::vector<char> buf_;   // the copy's
  FileId ownId_;
  const char* step_ = "write";  // the step that commit's failure met
  std::string place_;  // where, when not at the destination
  std::string note_;   // what became of the old archive
  static constexpr uint64_t kWriteBehind = 8 << 20;
  uint64_t written_ = 0;  // bytes written
  uint64_t started_ = 0;  // bytes whose disk writes have been started
  std::optional<FlushBehind> flusher_;  // of the temporary file, once it has grown
};

}  // namespace

std::unique_ptr<OutputSteps> outputSteps(const std::string& dest) { return std::make_unique<PosixSteps>(dest); }

}  // namespace dravo::platform
