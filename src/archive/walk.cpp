// The walk over the source tree and one archive entry per visited path.
//
// The walk examines each name in order and hands the entries to the pipeline, which
// compresses them on a pool of threads and writes them in walk order (archive/pipeline.h).
// It opens a large file and hands it over open, for the pipeline's threads to read its
// pieces; a small file it hands over unopened, with the folder it is opened through, for
// them to open and read.
//
// Work ahead of the walk. A folder's names are examined a run of 64 at a time
// (ExaminedAhead), and each folder found among them is opened and listed (FolderAhead), on
// the pipeline's threads as tasks keyed by their place in the walk (the indexes of the names
// from the source down), the nearest first; the runs of a folder listed ahead are asked for
// in turn, so the work goes down the tree ahead of the walk, as far as the descriptors for
// folders listed ahead allow (DescriptorShares::foldersAhead, one each, tried, never waited
// for). The walk alone hands entries over, in order: at each name it takes the run that holds
// it, examining the run itself if no thread has begun it, waiting if one has; at a folder it
// takes what was listed ahead, or opens and lists it itself when that was not begun or
// failed, so that every failure is met again, and reported, at its turn.
// Who touches what: a run or a folder ahead is filled in by the one thread that moved it from
// Waiting to Begun, and read by the walk once it is Done (under its mutex); the walk owns the
// runs (in its levels, or in a folder ahead it has not yet taken), and the tasks hold them only
// weakly, so a run or folder the walk has passed or let go of is freed when the walk drops it,
// or when a task that began it ends. A folder's descriptor is closed by whichever lets go of it
// last (the walk, a run examining it, a small file not yet opened); one listed ahead gives its
// share back when it is closed or when the walk takes it over.
#include "archive/walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "archive/exclude.h"
#include "archive/paths.h"
#include "archive/pipeline.h"
#include "archive/zip_format.h"
#include "archive/zip_writer.h"
#include "platform/error.h"
#include "util/quote.h"

namespace dravo::archive {

namespace {

// The archive file under the writer; its failures read "write <destZip>: <reason>".
class OutputSink : public ByteSink {
 public:
  OutputSink(platform::ArchiveOutput& out, const std::string& destZip) : out_(out), destZip_(destZip) {}
  Status write(const void* data, size_t n) override {
    if (const int code = out_.write(data, n)) return platform::fileError("write", out_.failedPath(destZip_), code);
    return std::nullopt;
  }

 private:
  platform::ArchiveOutput& out_;
  const std::string& destZip_;
};

// The descriptors of open files, shared out (DescriptorShares): a small file takes one for
// the time of its read, a large one from the walk's open to its last read. Two pools, so
// that a small file's read never waits for large files whose pieces are read after it.
// They outlive the pipeline, whose jobs left on a failure give theirs back as they go.
struct FileShares {
  explicit FileShares(const DescriptorShares& shares)
      : small(static_cast<std::ptrdiff_t>(shares.smallFiles)), large(static_cast<std::ptrdiff_t>(shares.largeFiles)) {}
  std::counting_semaphore<> small;
  std::counting_semaphore<> large;
};

// Names a file that changed while it was read, once its reads have reached the end: its
// size or last write time, as the open file tells them, differ from when it was opened.
// Its entry holds what was read.
void warnIfChanged(platform::FileReader& reader, bool knewStart, const platform::FileStamp& start,
                   const std::string& path, ProgressReport& progress) {
  platform::FileStamp now;
  if (knewStart && reader.stamp(now) && now != start) {
    progress.warning("warning: " + escapeControls(path) + " changed while it was read; it is stored as read");
  }
}

// A large file as the pipeline's threads read it, each piece at its place; its failures
// read "read <path>: <reason>". Closed when the last piece has been read.
class LargeFileSource : public PlacedSource {
 public:
  // Holds one of `share`'s descriptors, taken by the walk, until it is destroyed.
  LargeFileSource(std::unique_ptr<platform::FileReader> reader, std::string path, ProgressReport& progress,
                  std::counting_semaphore<>& share)
      : reader_(std::move(reader)), path_(std::move(path)), progress_(progress), share_(share) {
    knewStart_ = reader_->stamp(start_);
  }
  ~LargeFileSource() override {
    if (ended_.load(std::memory_order_acquire)) warnIfChanged(*reader_, knewStart_, start_, path_, progress_);
    reader_.reset();
    share_.release();
  }
  Status readAt(uint64_t offset, void* buf, size_t n, size_t& got) override {
    if (const int code = reader_->readAt(offset, buf, n, got)) return platform::fileError("read", path_, code);
    if (got < n) ended_.store(true, std::memory_order_release);  // reads have reached the end
    progress_.bytes(got);
    return std::nullopt;
  }

 private:
  std::unique_ptr<platform::FileReader> reader_;
  const std::string path_;
  ProgressReport& progress_;
  std::counting_semaphore<>& share_;
  platform::FileStamp start_;
  bool knewStart_ = false;
  std::atomic<bool> ended_ = false;
};

class TreePacker;
struct FolderAhead;

// A run of names of a folder, examined ahead of the walk on one of the pipeline's threads,
// or by the walk itself if it comes to them first: what it would have found examining them
// at their turn, a moment earlier. The folders among them are listed ahead in turn.
struct ExaminedAhead {
  enum class State { Waiting, Begun, Done, Withdrawn };
  std::mutex mu;
  std::condition_variable done;
  State state = State::Waiting;  // guarded by mu
  // Set by the thread that made it, before anyone else sees it; then the one that examines
  // the names (state Begun) fills in the rest, read by the walk once the state is Done.
  std::shared_ptr<platform::Directory> dir;  // until examined
  EntryPipeline::Place folderPlace;           // of the folder in the walk
  std::string folderEntry;                    // the folder's entry name ("" for the source)
  size_t first = 0;                           // the index of its first name in the folder
  std::vector<std::string> names;
  std::vector<int> codes;
  std::vector<platform::FileInfo> infos;
  std::vector<std::shared_ptr<FolderAhead>> folders;  // those listed ahead, by index

  void examine(TreePacker& packer);
  // On a pipeline thread: examines them unless the walk has begun to.
  void run(TreePacker& packer) {
    {
      std::lock_guard lock(mu);
      if (state != State::Waiting) return;
      state = State::Begun;
    }
    examine(packer);
    std::lock_guard lock(mu);
    state = State::Done;
    done.notify_all();
  }
  // On the walk, when its folder is let go of: a run no thread has begun lets go of it too.
  void withdraw() {
    std::lock_guard lock(mu);
    if (state != State::Waiting) return;
    state = State::Withdrawn;
    dir.reset();
  }
  // On the walk, at each of them: examines them here if no other thread has begun.
  void take(TreePacker& packer) {
    std::unique_lock lock(mu);
    if (state == State::Waiting) {
      state = State::Begun;
      lock.unlock();
      examine(packer);
      lock.lock();
      state = State::Done;
      return;
    }
    done.wait(lock, [this] { return state == State::Done; });
  }
};

// The descriptors for folders listed ahead not in use: taken only when one is free, never
// waited for (a semaphore's try_acquire may spin and yield first, on the walk's thread).
class AheadPool {
 public:
  explicit AheadPool(size_t n) : left_(n) {}
  bool tryTake() {
    size_t n = left_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (left_.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void giveBack() { left_.fetch_add(1, std::memory_order_release); }

 private:
  std::atomic<size_t> left_;
};

// One of the descriptors for folders listed ahead (DescriptorShares::foldersAhead), given
// back once: when the folder is closed, when the walk takes it over (it is then one of the
// walk's own), or when it was never opened and is dropped.
struct AheadShare {
  explicit AheadShare(std::shared_ptr<AheadPool> pool) : pool_(std::move(pool)) {}
  ~AheadShare() { giveBack(); }
  AheadShare(const AheadShare&) = delete;
  AheadShare& operator=(const AheadShare&) = delete;
  void giveBack() {
    if (!given_.exchange(true)) pool_->giveBack();
  }

 private:
  std::shared_ptr<AheadPool> pool_;
  std::atomic<bool> given_ = false;
};

// A folder found by examining ahead, opened and listed ahead of the walk on one of the
// pipeline's threads, as the walk would have at its turn, and the first runs of its names
// asked to be examined ahead. The walk takes it at its turn; whatever failed ahead (the
// open, the listing) it does again itself then, so that failures are met in walk order.
struct FolderAhead {
  enum class State { Waiting, Begun, Done, Withdrawn, Taken };
  std::mutex mu;
  std::condition_variable done;
  State state = State::Waiting;  // guarded by mu
  // Set by the thread that made it; then by the one that lists it (state Begun), read by
  // the walk once the state is Done.
  std::shared_ptr<AheadShare> share;
  std::shared_ptr<platform::Directory> parent;  // until opened
  std::string name;
  platform::FileId id;  // as examined
  std::string entry;    // its entry name
  EntryPipeline::Place place;
  bool listed = false;  // opened and listed: dir, names and ahead are what the walk takes
  std::shared_ptr<platform::Directory> dir;
  std::vector<std::string> names;
  std::deque<std::shared_ptr<ExaminedAhead>> ahead;

  void list(TreePacker& packer);
  void run(TreePacker& packer) {
    {
      std::lock_guard lock(mu);
      if (state != State::Waiting) return;
      state = State::Begun;
    }
    list(packer);
    std::lock_guard lock(mu);
    state = State::Done;
    done.notify_all();
  }
  // On the walk, at its turn: whether it was listed ahead. One that no thread has begun is
  // withdrawn (the walk opens it itself); one being listed is waited for.
  bool take() {
    std::unique_lock lock(mu);
    if (state == State::Waiting || state == State::Withdrawn) {  // not begun, or given up
      state = State::Withdrawn;
      parent.reset();
      return false;
    }
    done.wait(lock, [this] { return state == State::Done; });
    if (!listed) return false;
    state = State::Taken;  // no longer given up for a nearer folder (giveUp)
    return true;
  }
  // For a folder nearer the walk that finds no descriptor free: lets go of what this one
  // holds, unless it is being listed or the walk has taken it; the walk then lists it
  // itself at its turn. Whether it let go.
  bool giveUp() {
    std::shared_ptr<platform::Directory> open;  // closed once the lock is let go of,
    std::deque<std::shared_ptr<ExaminedAhead>> runs;  // and the runs that hold it
    {
      std::lock_guard lock(mu);
      if (state != State::Waiting && state != State::Done) return false;
      state = state == State::Waiting ? State::Withdrawn : State::Done;
      listed = false;
      parent.reset();
      open = std::move(dir);
      runs = std::move(ahead);
      names.clear();
    }
    if (!open) share->giveBack();  // never opened, or closed already
    return true;
  }
};

// Whether the walk reads the data of a name it examined as `info`: not a folder, not a
// device, named pipe or socket.
bool readsData(const platform::FileInfo& info) { return !info.isDirectory() && !info.isSpecial(); }

// A small file as the pipeline's threads read it: opened through its folder, which it holds
// until then, at the first read, as the walk would open it; closed when destroyed. What
// its entry says comes from the file opened (openedAs): a pipe, a device or a socket put
// in its place is an entry of that type, never read; a link, the link's entry. Its
// failures read "open <path>: <reason>" and "read <path>: <reason>". A read that returns
// less than asked and reaches the size the open file told is the end, without one more
// read to say so; a file that has grown fills what is asked, and one that shrank is read
// until a read gives 0.
class SmallFileSource : public ByteSource {
 public:
  // Takes one of `share`'s descriptors for the time it has the file open.
  SmallFileSource(std::shared_ptr<platform::Directory> folder, std::string name, std::string path,
                  const platform::FileInfo& info, ProgressReport& progress, std::counting_semaphore<>& share)
      : folder_(std::move(folder)),
        name_(std::move(name)),
        path_(std::move(path)),
        info_(info),
        progress_(progress),
        share_(share) {}
  ~SmallFileSource() override { letShareGo(); }
  Status read(void* buf, size_t n, size_t& got) override {
    got = 0;
    if (ended_) return std::nullopt;
    if (!folder_ && !reader_) return std::nullopt;  // nothing to read there
    if (!reader_) {
      share_.acquire();
      holding_ = true;
      const int code = folder_->openData(name_, info_, reader_, opened_);
      folder_.reset();  // no longer needed: let it close, if the walk has done with it
      if (!reader_) letShareGo();
      if (code) return platform::fileError("open", path_, code);
      if (!reader_) {
        ended_ = true;
        if (opened_.isDirectory()) return fail("open " + path_ + ": a directory took the file's place meanwhile");
        known_ = true;  // a device, a pipe or a socket: an entry of its type
        return std::nullopt;
      }
      known_ = true;
      knewStart_ = reader_->stamp(start_);
    }
    if (const int code = reader_->read(buf, n, got)) return platform::fileError("read", path_, code);
    done_ += got;
    ended_ = got == 0 || (got < n && done_ == opened_.size);
    reachedEnd_ = ended_;
    progress_.bytes(got);
    return std::nullopt;
  }
  bool openedAs(OpenedAs& as) const override {
    if (!known_) return false;
    as.data = readsData(opened_);
    as.modified = opened_.mtimeSeconds;
    as.externalAttrs = externalAttributes(opened_.mode);
    as.size = opened_.size;
    return true;
  }
  void close() override {
    if (reader_ && reachedEnd_) warnIfChanged(*reader_, knewStart_, start_, path_, progress_);
    reader_.reset();
    folder_.reset();
    letShareGo();
  }
  // Grown past its room, it stays open until the writer reads it on, after the jobs before
  // it, whose small files may need the descriptor it holds: the descriptor goes over the
  // share meanwhile (into what the run keeps for itself).
  void readOnLater() override { letShareGo(); }

 private:
  void letShareGo() {
    if (holding_) share_.release();
    holding_ = false;
  }

  std::shared_ptr<platform::Directory> folder_;
  const std::string name_;
  const std::string path_;
  const platform::FileInfo info_;
  ProgressReport& progress_;
  std::counting_semaphore<>& share_;
  bool holding_ = false;  // one of share_'s descriptors
  std::unique_ptr<platform::FileReader> reader_;
  platform::FileInfo opened_;  // what was opened
  platform::FileStamp start_;
  bool knewStart_ = false;
  bool known_ = false;         // opened_ tells what the entry is
  uint64_t done_ = 0;          // bytes read
  bool ended_ = false;
  bool reachedEnd_ = false;
};

class TreePacker {
 public:
  TreePacker(platform::FileSystem& fs, const std::string& sourceDir, const std::string& destZip,
             platform::ArchiveOutput& out, EntryPipeline& pipeline, ProgressReport& progress,
             const DescriptorShares& shares, FileShares& files, const Exclusions& exclusions)
      : heldLevels_(shares.heldLevels),
        deepestHeld_(shares.deepestHeld),
        files_(files),
        aheadPool_(std::make_shared<AheadPool>(shares.foldersAhead)),
        fs_(fs),
        style_(fs.windowsPaths() ? PathStyle::Windows : PathStyle::Posix),
        sourceDir_(sourceDir),
        out_(out),
        pipeline_(pipeline),
        progress_(progress),
        exclusions_(exclusions) {
    // The destination's folder, to know its name when the walk meets it.
    const FolderAndName dest = splitLast(destZip, style_);
    platform::FileInfo folder;
    if (!dest.name.empty() && fs_.examineSource(dest.folder, folder) == 0) destFolder_ = folder.id;
    destName_ = dest.name;
  }

  // Depth-first, pre-order; each directory's names in byte order; links not followed
  // below the source (a link is an entry of its own, its target text the data); devices,
  // named pipes and sockets are entries of their type, never opened. Every name is examined and opened through
  // its open parent directory; paths serve only to name entries and failures. The
  // directories being walked are kept in a list of their own, not one call deeper per
  // level, so no depth of tree can overflow the stack; and only the source directory and
  // the deepest few are held open (see reopen), so no depth runs out of descriptors; the
  // pipeline keeps a bounded number more open for small files not yet opened.
  Status walk() {
    platform::FileInfo info;
    if (const int code = fs_.examineSource(sourceDir_, info)) {
      return platform::fileError(sourceDir_.empty() ? "Lstat" : "CreateFile", sourceDir_, code);
    }
    std::unique_ptr<platform::Directory> dir;
    if (const int code = fs_.openSource(sourceDir_, dir)) return platform::fileError("open", sourceDir_, code);
    if (auto err = enter(sourceDir_, std::move(dir), info.id, {}, {})) return err;
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.next == top.names.size()) {
        leave();
        continue;
      }
      if (!top.dir) {
        if (auto err = reopen()) return err;
      }
      const std::string& name = top.names[top.next++];
      std::string child = childPath(name);
      std::shared_ptr<FolderAhead> ahead;
      if (const int code = examine(top, top.next - 1, info, ahead)) {
        return platform::fileError("CreateFile", child, code);
      }
      if (auto err = visit(top, name, std::move(child), info, std::move(ahead))) return err;
    }
    return std::nullopt;
  }

  // For the work ahead of the walk (on the pipeline's threads or the walk's own).

  // The folder found at `i` of `run`, listed ahead if the share of descriptors allows.
  std::shared_ptr<FolderAhead> listAhead(const ExaminedAhead& run, size_t i) {
    EntryPipeline::Place place = run.folderPlace;
    place.push_back(static_cast<uint32_t>(run.first + i));
    if (!aheadPool_->tryTake() && !(giveUpFarther(place) && aheadPool_->tryTake())) return nullptr;
    auto folder = std::make_shared<FolderAhead>();
    folder->share = std::make_shared<AheadShare>(aheadPool_);
    folder->parent = run.dir;
    folder->name = run.names[i];
    folder->id = run.infos[i].id;
    folder->entry = run.folderEntry.empty() ? folder->name : run.folderEntry + '/' + folder->name;
    folder->place = place;
    {
      std::lock_guard lock(aheadMu_);
      aheadHeld_[place] = folder;
      // Those the walk has dropped unvisited (a level let go of), nearest it first.
      while (aheadHeld_.begin()->second.expired()) aheadHeld_.erase(aheadHeld_.begin());
    }
    std::weak_ptr<FolderAhead> weak = folder;  // dropped by the walk once passed, begun or not
    if (!pipeline_.runAhead(folder->place, [this, weak] {
          if (const auto f = weak.lock()) f->run(*this);
        })) {
      return nullptr;
    }
    return folder;
  }

  // Folders listed ahead hold the descriptors for that, and the ones far ahead of the walk
  // would keep them from the folders near it: one that finds none free makes the farthest
  // one beyond it give up its own (FolderAhead::giveUp). Whether one did.
  bool giveUpFarther(const EntryPipeline::Place& place) {
    std::lock_guard lock(aheadMu_);
    while (!aheadHeld_.empty()) {
      const auto farthest = std::prev(aheadHeld_.end());
      if (farthest->first <= place) return false;
      const std::shared_ptr<FolderAhead> folder = farthest->second.lock();
      aheadHeld_.erase(farthest);
      if (folder && folder->giveUp()) return true;
    }
    return false;
  }

  // The walk at `folder`: it no longer needs to give up its descriptor.
  void forget(const FolderAhead& folder) {
    std::lock_guard lock(aheadMu_);
    aheadHeld_.erase(folder.place);
  }

  // The names of the open folder `dir`, whose entry is `entry`, as the walk takes them: those
  // left out dropped, the rest sorted.
  void keepNames(platform::Directory& dir, const std::string& entry, std::vector<std::string>& names) const {
    std::erase_if(names, [&](const std::string& name) { return leftOut(dir, entry, name); });
    std::sort(names.begin(), names.end());
  }

  // Asks for the runs of `names` (of the folder `dir`, at `place`, whose entry is `entry`)
  // from the index `asked` on, up to kRunsAhead runs after the first in `ahead`.
  // The first is left for the caller to examine itself when `own` (the walk at that run).
  void askRuns(const EntryPipeline::Place& place, const std::shared_ptr<platform::Directory>& dir,
               const std::string& entry, const std::vector<std::string>& names, size_t asked,
               std::deque<std::shared_ptr<ExaminedAhead>>& ahead, bool own = false) {
    while (ahead.size() < kRunsAhead + 1 && asked < names.size()) {
      auto run = std::make_shared<ExaminedAhead>();
      run->dir = dir;
      run->folderPlace = place;
      run->folderEntry = entry;
      run->first = asked;
      const size_t end = std::min(asked + kRun, names.size());
      run->names.assign(names.begin() + static_cast<std::ptrdiff_t>(asked),
                        names.begin() + static_cast<std::ptrdiff_t>(end));
      EntryPipeline::Place at = place;
      at.push_back(static_cast<uint32_t>(asked));
      std::weak_ptr<ExaminedAhead> weak = run;
      // Not run when the hand-over has ended: the walk then examines them itself.
      if (!std::exchange(own, false)) {
        pipeline_.runAhead(std::move(at), [this, weak] {
          if (const auto r = weak.lock()) r->run(*this);
        });
      }
      ahead.push_back(std::move(run));
      asked = end;
    }
  }

 private:
  // A directory being walked: its names sorted, the next one to visit, and its handle
  // while held (levels between the source and the deepest held ones are let go of).
  struct Level {
    // Null while let go of; shared with the small files handed over and not yet opened.
    std::shared_ptr<platform::Directory> dir;
    platform::FileId id;                       // as examined, to know it again when reopened
    std::vector<std::string> names;
    size_t next = 0;
    size_t pathLength = 0;  // the length of its path, a prefix of path_ (below the source)
    std::string entry;      // its entry's name without the "/" ("" for the source)
    EntryPipeline::Place place;  // its place in the walk
    std::deque<std::shared_ptr<ExaminedAhead>> ahead;  // runs of its names from `next` on
  };

  // Hands over the entry for `name` in `top`, examined as `info`. What goes in the archive
  // comes from what is opened: a directory that is not the one examined when it is opened,
  // or a large file found to be something else, is examined again and taken as what it
  // now is (a few times at most, for a name that keeps changing).
  Status visit(Level& top, const std::string& name, std::string child, platform::FileInfo info,
               std::shared_ptr<FolderAhead> ahead) {
    for (int tries = 0;; ++tries) {
      // The archive being written, or the name of the one it replaces (another name of that
      // file keeps its content, and is stored).
      if (out_.isOwnFile(info.id) && (info.links <= 1 || isDestination(top, name))) return std::nullopt;
      if (info.isDirectory()) {
        EntryPipeline::Place place = top.place;
        place.push_back(static_cast<uint32_t>(top.next - 1));
        if (ahead) forget(*ahead);
        if (ahead && ahead->take() && ahead->id == info.id) {  // opened and listed ahead
          auto entry = entryName(sourceDir_, child, style_);
          if (!entry) return fail("Rel: can't make " + child + " relative to " + sourceDir_);
          progress_.entry(*entry);
          if (auto err = pipeline_.addDirectory(*entry, info.mtimeSeconds, externalAttributes(info.mode))) return err;
          ahead->share->giveBack();  // one of the walk's own from here on
          return enterListed(child, std::move(ahead->dir), info.id, std::move(*entry), std::move(place),
                             std::move(ahead->names), std::move(ahead->ahead));
        }
        ahead.reset();
        std::unique_ptr<platform::Directory> sub;
        if (const int code = top.dir->openDirectory(name, info.id, sub)) {
          platform::FileInfo now;
          if (tries < kTries && top.dir->examine(name, now) == 0 && !(now.isDirectory() && now.id == info.id)) {
            info = now;
            continue;
          }
          return platform::fileError("open", child, code);
        }
        // Made from the paths once a folder; the names of what it holds follow from it.
        auto entry = entryName(sourceDir_, child, style_);
        if (!entry) return fail("Rel: can't make " + child + " relative to " + sourceDir_);
        progress_.entry(*entry);
        if (auto err = pipeline_.addDirectory(*entry, info.mtimeSeconds, externalAttributes(info.mode))) return err;
        // `top` and `name` are not used after.
        return enter(child, std::move(sub), info.id, std::move(*entry), std::move(place));
      }
      std::string entry = top.entry.empty() ? name : top.entry + '/' + name;
      if (!readsData(info)) {  // a device, a named pipe or a socket
        progress_.entry(entry);
        return pipeline_.addDevice(std::move(entry), info.mtimeSeconds, externalAttributes(info.mode));
      }
      if (info.size < EntryPipeline::kPieceSize) {
        // Opened and read by the pipeline's threads, through the folder, which stays open
        // for it until then; its entry is what is opened then.
        progress_.entry(entry);
        return pipeline_.addSmallFile(std::move(entry), info.mtimeSeconds, externalAttributes(info.mode), info.size,
                                      std::make_unique<SmallFileSource>(top.dir, name, std::move(child), info, progress_,
                                                                        files_.small),
                                      top.dir.get());
      }
      // A large file is opened here, and its entry is what was opened. Its descriptor may
      // have to wait for those of large files before it, some perhaps in the job being
      // filled: that job goes to be read first.
      if (!files_.large.try_acquire()) {
        pipeline_.handOver();
        files_.large.acquire();
      }
      std::unique_ptr<platform::FileReader> reader;
      platform::FileInfo opened;
      const int code = top.dir->openData(name, info, reader, opened);
      if (!reader) files_.large.release();
      if (code) return platform::fileError("open", child, code);
      if (!reader) {  // a directory, a device or a pipe in its place
        info = opened;
        continue;
      }
      progress_.entry(entry);
      return pipeline_.addLargeFile(
          std::move(entry), opened.mtimeSeconds, externalAttributes(opened.mode), opened.size,
          std::make_shared<LargeFileSource>(std::move(reader), std::move(child), progress_, files_.large));
    }
  }

  // Whether `name` in `level` is the destination's own name.
  bool isDestination(const Level& level, const std::string& name) const {
    return destFolder_ && level.id == *destFolder_ && sameName(name, destName_, style_);
  }

  // How often a name that changed is examined again before its failure is reported.
  static constexpr int kTries = 3;

  // How many directories the walk holds open at most (DescriptorShares): the source
  // directory, the deepest deepestHeld_ of the path being walked, and levels between them
  // spread so that a level let go of is near one held (see hold).
  const size_t heldLevels_;
  const size_t deepestHeld_;
  FileShares& files_;
  // Descriptors for folders listed ahead (DescriptorShares::foldersAhead); shared with
  // what is listed ahead, which may outlive the walk by a moment.
  std::shared_ptr<AheadPool> aheadPool_;
  // The folders listed ahead by their places, while they may hold a descriptor.
  std::mutex aheadMu_;
  std::map<EntryPipeline::Place, std::weak_ptr<FolderAhead>> aheadHeld_;

  // A folder's names are examined a run at a time, on the pipeline's threads ahead of the
  // walk or by the walk when it comes to a run first, at most kRunsAhead runs ahead of the
  // walk in it; the folders found are listed ahead (listAhead).
  static constexpr size_t kRun = 64;
  static constexpr size_t kRunsAhead = 2;

  // Examines the name at `index` of `level`, from the run that holds it, and asks for the
  // runs after it; `ahead` is that folder listed ahead, if it is one.
  int examine(Level& level, size_t index, platform::FileInfo& info, std::shared_ptr<FolderAhead>& ahead) {
    while (!level.ahead.empty() && level.ahead.front()->first + level.ahead.front()->names.size() <= index) {
      level.ahead.pop_front();
    }
    // From the name itself when none is asked for: a folder reopened after it was let go of
    // goes on where the walk is, without its earlier names examined again.
    const bool none = level.ahead.empty();  // the walk examines this run itself, at once
    const size_t asked = none ? index : level.ahead.back()->first + level.ahead.back()->names.size();
    askRuns(level.place, level.dir, level.entry, level.names, asked, level.ahead, none);
    ExaminedAhead& run = *level.ahead.front();
    run.take(*this);
    info = run.infos[index - run.first];
    ahead = std::move(run.folders[index - run.first]);
    return run.codes[index - run.first];
  }

  // The path of `name` in the deepest level.
  std::string childPath(const std::string& name) const {
    if (levels_.size() == 1) return joinPath(sourceDir_, name, style_);
    return path_ + (style_ == PathStyle::Windows ? '\\' : '/') + name;
  }

  // Lists the open directory `dir`, named `path`, and makes it the one being walked.
  Status enter(const std::string& path, std::shared_ptr<platform::Directory> dir, const platform::FileId& id,
               std::string entry, EntryPipeline::Place place) {
    std::vector<std::string> names;
    if (const int code = dir->listNames(names)) return platform::fileError("open", path, code);
    keepNames(*dir, entry, names);
    return enterListed(path, std::move(dir), id, std::move(entry), std::move(place), std::move(names), {});
  }

  // Makes the open directory `dir`, named `path` and listed as `names` (sorted), the one
  // being walked; `ahead` holds the runs of its names asked for already.
  Status enterListed(const std::string& path, std::shared_ptr<platform::Directory> dir, const platform::FileId& id,
                     std::string entry, EntryPipeline::Place place, std::vector<std::string> names,
                     std::deque<std::shared_ptr<ExaminedAhead>> ahead) {
    if (!levels_.empty()) path_ = path;
    levels_.push_back(Level{std::move(dir), id, std::move(names), 0, path.size(), std::move(entry), std::move(place),
                            std::move(ahead)});
    hold(levels_.size() - 1);
    return std::nullopt;
  }

  // Whether a pattern of zip -x leaves out `name`, in the folder `dir` whose entry is
  // `folderEntry`: before it is examined, unless only a pattern for folders matches it.
  // A folder left out is not walked: nothing in it is examined.
  bool leftOut(platform::Directory& dir, const std::string& folderEntry, const std::string& name) const {
    const auto verdict =
        exclusions_.verdict(folderEntry.empty() ? name : folderEntry + '/' + name, style_ == PathStyle::Windows);
    if (verdict != Exclusions::Verdict::ExcludedIfFolder) return verdict == Exclusions::Verdict::Excluded;
    platform::FileInfo info;  // a name that cannot be examined stays, for the walk to report
    return dir.examine(name, info) == 0 && info.isDirectory();
  }

  // Done with the deepest level: back in its parent.
  void leave() {
    if (held_.back() == levels_.size() - 1) held_.pop_back();
    levels_.pop_back();
    if (levels_.size() > 1) path_.resize(levels_.back().pathLength);
  }

  // Counts the level just opened, the deepest, among those held; when that makes one too
  // many, lets go of a level between the source and the deepest deepestHeld_: the one
  // whose neighbours among the held levels are nearest each other. So the held levels
  // thin out towards the source, each gap about as long as the way below it, and a level
  // let go of is reopened from a held one not far above it.
  void hold(size_t level) {
    held_.push_back(level);
    if (held_.size() <= heldLevels_) return;
    size_t best = 1;
    for (size_t i = 2; i + deepestHeld_ < held_.size(); ++i) {
      if (held_[i + 1] - held_[i - 1] < held_[best + 1] - held_[best - 1]) best = i;
    }
    Level& gone = levels_[held_[best]];
    for (const auto& run : gone.ahead) run->withdraw();  // asked again once it is reopened
    gone.ahead.clear();
    gone.dir.reset();
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(best));
  }

  // Opens the deepest level again, which was let go of: each level from the nearest held
  // one above it down to it by its name in the one above, as it was first opened (no link
  // followed, and each the directory examined there).
  Status reopen() {
    const size_t deepest = levels_.size() - 1;
    for (size_t k = held_.back() + 1; k <= deepest; ++k) {
      const Level& up = levels_[k - 1];
      std::unique_ptr<platform::Directory> dir;
      if (const int code = up.dir->openDirectory(up.names[up.next - 1], levels_[k].id, dir)) {
        return platform::fileError("open", path_.substr(0, levels_[k].pathLength), code);
      }
      levels_[k].dir = std::move(dir);
      hold(k);
    }
    return std::nullopt;
  }

  platform::FileSystem& fs_;
  const PathStyle style_;
  const std::string& sourceDir_;
  platform::ArchiveOutput& out_;
  EntryPipeline& pipeline_;
  ProgressReport& progress_;
  const Exclusions& exclusions_;
  std::vector<Level> levels_;  // from the source directory down to the one being walked
  std::string path_;           // the path of the deepest level below the source
  std::vector<size_t> held_;   // the levels held open, from the source down
  std::optional<platform::FileId> destFolder_;  // the destination's folder, when examined
  std::string destName_;                        // the destination's name in it
};

void ExaminedAhead::examine(TreePacker& packer) {
  codes.resize(names.size());
  infos.resize(names.size());
  folders.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) codes[i] = dir->examine(names[i], infos[i]);
  for (size_t i = 0; i < names.size(); ++i) {
    if (codes[i] == 0 && infos[i].isDirectory()) folders[i] = packer.listAhead(*this, i);
  }
  dir.reset();
}

void FolderAhead::list(TreePacker& packer) {
  std::unique_ptr<platform::Directory> opened;
  if (parent->openDirectory(name, id, opened) == 0) {
    // Its descriptor is the share's: given back when it is closed, unless the walk has
    // taken the folder over by then.
    dir = std::shared_ptr<platform::Directory>(opened.release(), [kept = share](platform::Directory* d) {
      delete d;
      kept->giveBack();
    });
    if (dir->listNames(names) == 0) {
      packer.keepNames(*dir, entry, names);
      packer.askRuns(place, dir, entry, names, 0, ahead);
      listed = true;
    } else {
      dir.reset();
      names.clear();
    }
  }
  parent.reset();
}

}  // namespace

DescriptorShares shareDescriptors(size_t left) {
  // Kept for the run itself: putting the archive in place, a file that grew and is read on
  // by the writer, a folder still being examined ahead once the walk has let go of it.
  constexpr size_t kForItself = 3;
  constexpr size_t kMostFoldersAhead = 64;
  constexpr size_t kLeast = 6;  // 2 folders held, 2 kept, a small and a large file
  const size_t shared = std::max(left > kForItself ? left - kForItself : 0, kLeast);
  DescriptorShares s{};
  s.heldLevels = std::clamp<size_t>(shared / 4, 2, 32);
  s.deepestHeld = std::clamp<size_t>(s.heldLevels / 4, 1, 8);
  s.foldersKept = std::clamp<size_t>(shared / 4, 2, EntryPipeline::kFoldersKept);
  // Listing ahead only helps; it gets none when descriptors are few.
  s.foldersAhead = shared >= 24 ? std::clamp<size_t>(shared / 8, 1, kMostFoldersAhead) : 0;
  const size_t files = shared - s.heldLevels - s.foldersKept - s.foldersAhead;
  // Beyond a million there is nothing to share: no run opens that many at once.
  s.smallFiles = std::clamp<size_t>(files / 2, 1, size_t{1} << 20);
  s.largeFiles = std::clamp<size_t>(files - files / 2, 1, size_t{1} << 20);
  return s;
}

unsigned zipThreads(unsigned setting, unsigned usable) {
  return std::clamp(setting ? setting : usable, 1u, EntryPipeline::kMaxThreads);
}

Status zipDirectoryOn(platform::FileSystem& fs, const std::string& sourceDir, const std::string& destZip,
                      unsigned threads, ProgressReport& progress, platform::Choice* chosen,
                      std::optional<int64_t> latestTime, const Exclusions& exclusions) {
  std::unique_ptr<platform::ArchiveOutput> out;
  const int started = fs.createArchive(destZip, out);
  if (chosen && out) *chosen = out->choice();
  if (started) return wrap("创建Zip文件失败", platform::fileError("open", out ? out->failedPath(destZip) : destZip, started));
  // What the limit on open files leaves once the archive is open.
  const DescriptorShares shares = shareDescriptors(fs.descriptorsLeft());
  FileShares files(shares);
  OutputSink sink(*out, destZip);
  ZipWriter writer(sink, latestTime);
  EntryPipeline pipeline(writer, threads, shares.foldersKept);
  TreePacker packer(fs, sourceDir, destZip, *out, pipeline, progress, shares, files, exclusions);
  if (auto err = pipeline.finish(packer.walk())) return err;  // out is dropped: no partial archive
  if (const int code = out->commit()) return platform::fileError(out->failedStep(), out->failedPath(destZip), code);
  return std::nullopt;
}

}  // namespace dravo::archive
