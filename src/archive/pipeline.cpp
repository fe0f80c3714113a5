#include "archive/pipeline.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "archive/compressor.h"
#include "platform/cpu.h"

namespace dravo::archive {

namespace {

// Returned to the walk once the writer has stopped; never reported, as the writer's
// failure comes first in archive order.
Error stoppedError() { return fail("zip: stopped"); }

}  // namespace

// One entry of a job, or the walk's failure: a header, a piece of a file's bytes, or both.
struct EntryPipeline::Item {
  PendingHeader header;
  Status err;  // the piece's compression failure, or the walk's failure
  bool hasPiece = false;
  bool last = false;    // the file's final piece
  size_t inOffset = 0;  // the piece in the job's buffer
  size_t inSize = 0;
  size_t outOffset = 0;  // its compressed bytes in the job's output
  CrcAndSizes sums;      // the piece's (a grown small file's: all of its pieces')
  // Bytes to read into the buffer at [inOffset, inOffset + room): a small file's from its
  // source, whose room is one byte more than it was examined at; or a large file's piece
  // from `offset` on, whose room is the piece, and for the last piece planned one byte more
  // than the examined size leaves (as far as the buffer goes). Such a last room filled
  // (`mayGrow`) means the file goes on: its source stays, and it is read on when compressed.
  std::unique_ptr<ByteSource> small;
  std::shared_ptr<PlacedSource> large;
  uint64_t offset = 0;
  size_t room = 0;
  bool toRead = false;
  bool mayGrow = false;
  bool grown = false;

  // Done with the file: closed, or let go of (a large one's last piece closes it).
  void letGo() {
    if (small) small->close();
    large.reset();
  }
};

namespace {

// A large file's bytes from a place on, in order.
class ReadOn : public ByteSource {
 public:
  ReadOn(PlacedSource& source, uint64_t offset) : source_(source), offset_(offset) {}
  Status read(void* buf, size_t n, size_t& got) override {
    if (auto err = source_.readAt(offset_, buf, n, got)) return err;
    offset_ += got;
    return std::nullopt;
  }

 private:
  PlacedSource& source_;
  uint64_t offset_;
};

}  // namespace

// What passes between the threads: entries with their bytes in one buffer.
struct EntryPipeline::Job {
  std::vector<Item> items;
  std::unique_ptr<uint8_t[]> in;  // kPieceSize bytes, allocated when first filled
  size_t used = 0;
  CompressedBytes out;              // the pieces compressed, one after another
  std::vector<const void*> folders;  // those its small files are opened through
  bool unread = false;               // it holds small files not yet read
  bool done = false;                 // ready for the writer

  // For reuse; the buffers are kept.
  void clear() {
    items.clear();
    used = 0;
    out.clear();
    folders.clear();
    unread = false;
    done = false;
  }
};

EntryPipeline::EntryPipeline(ZipWriter& writer, unsigned threads, size_t foldersKept) : writer_(writer) {
  prepareCompression();  // before any worker makes its first call into the library
  // (unread + 1) * perJob folders at most: as many jobs waiting as the folders allow, then
  // as many folders a job as they leave.
  foldersKept = std::max<size_t>(foldersKept, 2);
  unreadJobs_ = static_cast<unsigned>(std::clamp<size_t>(foldersKept / 2, 1, kUnreadJobs));
  foldersPerJob_ = std::clamp<size_t>(foldersKept / (unreadJobs_ + 1), 1, kFoldersPerJob);
  threads = std::clamp(threads, 1u, kMaxThreads);
  for (unsigned i = 0; i < jobsInFlight(threads); ++i) {
    jobs_.push_back(std::make_unique<Job>());
    free_.push_back(jobs_.back().get());
  }
  try {
    writerThread_ = std::thread([this] { write(); });
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    // The readers beyond the first are started when the disk calls for them (followDisk).
    readersBase_ = readersLet_ = readersFor(threads);
    readers_.reserve(kMaxReaders);
    for (unsigned i = 0; i < readersBase_; ++i) readers_.emplace_back([this, i] { read(i); });
  } catch (const std::system_error& e) {
    // Fewer workers than asked for do the same work; none at all cannot.
    if (!writerThread_.joinable() || workers_.empty()) {
      std::lock_guard lock(mu_);
      result_ = fail(std::string("zip: cannot start a thread: ") + e.what());
      stopped_ = true;
    }
  }
}

EntryPipeline::~EntryPipeline() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) stopped_ = true;
    closed_ = true;
  }
  freeCv_.notify_all();
  unreadCv_.notify_all();
  readCv_.notify_all();
  idleCv_.notify_all();
  workCv_.notify_all();
  writeCv_.notify_all();
  joinAll();
}

void EntryPipeline::joinAll() {
  if (writerThread_.joinable()) writerThread_.join();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  for (std::thread& t : readers_) {
    if (t.joinable()) t.join();
  }
}

EntryPipeline::Job* EntryPipeline::takeFreeJob() {
  std::unique_lock lock(mu_);
  freeCv_.wait(lock, [this] { return stopped_ || !free_.empty(); });
  if (stopped_) return nullptr;
  Job* job = free_.back();
  free_.pop_back();
  lock.unlock();
  job->clear();
  return job;
}

void EntryPipeline::hand(Job* job) {
  if (job == open_) open_ = nullptr;
  std::unique_lock lock(mu_);
  // Every piece is read first, so a job holds pieces exactly when it has bytes to read;
  // one of directories and devices alone goes straight to the writer.
  if (!job->unread) {
    job->done = true;
  } else {
    unreadCv_.wait(lock, [this] { return unread_ < unreadJobs_ || stopped_; });
    ++unread_;
    if (!readers_.empty()) {
      read_.push_back(job);
      readCv_.notify_one();
    } else {
      work_.push_back(job);
      workCv_.notify_one();
    }
  }
  order_.push_back(job);
  if (job->done && order_.front() == job) writeCv_.notify_one();
}

EntryPipeline::Job* EntryPipeline::openJob() {
  if (stopped_.load(std::memory_order_acquire)) return nullptr;
  if (open_ && open_->items.size() >= kJobEntries) hand(open_);
  if (!open_) open_ = takeFreeJob();
  return open_;
}

EntryPipeline::Item& EntryPipeline::addItem(Job& job) {
  Item& item = job.items.emplace_back();
  item.header = std::exchange(pending_, PendingHeader{});
  return item;
}

Status EntryPipeline::addDirectory(std::string name, int64_t modified, uint32_t externalAttrs) {
  return addEmpty(Header::Directory, std::move(name), modified, externalAttrs);
}

Status EntryPipeline::addDevice(std::string name, int64_t modified, uint32_t externalAttrs) {
  return addEmpty(Header::Device, std::move(name), modified, externalAttrs);
}

Status EntryPipeline::addEmpty(Header kind, std::string name, int64_t modified, uint32_t externalAttrs) {
  Job* job = openJob();
  if (!job) return stoppedError();
  pending_ = PendingHeader{kind, std::move(name), modified, externalAttrs, 0};
  addItem(*job);
  return std::nullopt;
}

EntryPipeline::Item* EntryPipeline::addRead(size_t room, bool last, bool mayGrow, const void* folder) {
  Job* job = openJob();
  if (!job) return nullptr;
  auto known = [&](const Job& j) { return std::find(j.folders.begin(), j.folders.end(), folder) != j.folders.end(); };
  if (job->used + room > kPieceSize || (folder && !known(*job) && job->folders.size() == foldersPerJob_)) {
    hand(job);
    if (!(job = openJob())) return nullptr;
  }
  if (!job->in) job->in.reset(new uint8_t[kPieceSize]);
  if (folder && !known(*job)) job->folders.push_back(folder);
  Item& item = addItem(*job);
  item.hasPiece = true;
  item.last = last;
  item.inOffset = job->used;
  item.room = room;
  item.toRead = true;
  item.mayGrow = mayGrow;
  job->used += room;
  job->unread = true;
  return &item;
}

Status EntryPipeline::addSmallFile(std::string name, int64_t modified, uint32_t externalAttrs,
                                   uint64_t examinedSize, std::unique_ptr<ByteSource> source, const void* folder) {
  pending_ = PendingHeader{Header::File, std::move(name), modified, externalAttrs, examinedSize};
  // One byte more than examined: a file that has grown fills it (and is read on when it is
  // compressed), and a short read that stops at the examined size is its end.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(examinedSize + 1, kPieceSize));
  Item* item = addRead(room, true, true, folder);
  if (!item) return stoppedError();
  item->small = std::move(source);
  return std::nullopt;
}

Status EntryPipeline::addLargeFile(std::string name, int64_t modified, uint32_t externalAttrs,
                                   uint64_t examinedSize, std::shared_ptr<PlacedSource> source) {
  pending_ = PendingHeader{Header::File, std::move(name), modified, externalAttrs, examinedSize};
  // Cut from the file's start, so the same bytes give the same pieces whatever came before.
  const uint64_t pieces = std::max<uint64_t>(1, (examinedSize + kPieceSize - 1) / kPieceSize);
  for (uint64_t k = 0; k < pieces; ++k) {
    const bool lastPlanned = k + 1 == pieces;
    const uint64_t offset = k * kPieceSize;
    // The last piece planned may find the file longer than examined.
    const size_t room = lastPlanned ? static_cast<size_t>(std::min<uint64_t>(examinedSize - offset + 1, kPieceSize))
                                    : kPieceSize;
    Item* item = addRead(room, lastPlanned, lastPlanned, nullptr);
    if (!item) return stoppedError();
    item->large = source;
    item->offset = offset;
    if (!lastPlanned) hand(open_);  // the last one's job stays open: later entries may share it
  }
  return std::nullopt;
}

Status EntryPipeline::finish(Status walkFailure) {
  if (walkFailure) {
    // After everything handed over (and after the header of a file that failed to open).
    if (Job* job = openJob()) addItem(*job).err = std::move(walkFailure);
  }
  if (open_) hand(open_);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  readCv_.notify_all();
  idleCv_.notify_all();
  workCv_.notify_all();
  writeCv_.notify_all();
  joinAll();
  return result_;
}

void EntryPipeline::stop() {
  stopped_ = true;
  freeCv_.notify_all();
  unreadCv_.notify_all();
}

bool EntryPipeline::allRead() const { return closed_ && read_.empty() && reading_ == 0; }

void EntryPipeline::readItems(Job& job) {
  for (Item& item : job.items) {
    if (!item.toRead) continue;
    item.toRead = false;
    if (stopped_.load(std::memory_order_acquire)) {  // nothing more is written: only closed
      item.letGo();
      continue;
    }
    uint8_t* into = job.in.get() + item.inOffset;
    size_t got = 0;
    Status err;
    while (got < item.room) {
      size_t n = 0;
      err = item.small ? item.small->read(into + got, item.room - got, n)
                       : item.large->readAt(item.offset + got, into + got, item.room - got, n);
      if (err || n == 0) break;
      got += n;
    }
    item.inSize = got;
    OpenedAs as;
    if (item.small && item.small->openedAs(as)) {  // the entry is what was opened
      item.header.modified = as.modified;
      item.header.attrs = as.externalAttrs;
      item.header.examinedSize = as.size;
      if (!as.data) {  // a device, a pipe or a socket in its place: no data
        item.header.kind = Header::Device;
        item.hasPiece = false;
      }
    }
    if (err) {
      item.err = std::move(err);
    } else if (got < item.room) {
      item.last = true;  // the file ends here (a piece planned before its last: it shrank)
    } else if (item.mayGrow) {
      item.grown = true;  // it goes on: read on from its source by the writer
      if (item.small) item.small->readOnLater();
      continue;
    }
    item.letGo();  // read to its end or to its piece's
  }
}

void EntryPipeline::handOver() {
  if (open_) hand(open_);  // also once stopped: its readers then let go of its files
}

bool EntryPipeline::runAhead(Place place, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    tasks_.emplace(std::move(place), std::move(task));
  }
  readCv_.notify_one();
  workCv_.notify_one();
  return true;
}

bool EntryPipeline::takeTask(std::function<void()>& task) {
  if (tasks_.empty() || closed_) return false;
  task = std::move(tasks_.begin()->second);
  tasks_.erase(tasks_.begin());
  return true;
}

void EntryPipeline::followDisk(bool waited) {
  // More readers while reads wait for the disk and jobs wait to be read: the disk is
  // given more to do at once; fewer once reads find their bytes in memory, so that the
  // readers do not take the workers' cores.
  if (waited && !read_.empty() && readersLet_ < kMaxReaders && !closed_) {
    if (readersLet_ == readers_.size()) {
      try {  // the thread's own memory only for a disk that needs it
        const unsigned index = readersLet_;
        readers_.emplace_back([this, index] { read(index); });
      } catch (const std::system_error&) {
        return;  // as many as there are
      }
    }
    ++readersLet_;
    idleCv_.notify_all();
  } else if (!waited && readersLet_ > readersBase_) {
    --readersLet_;
  }
}

void EntryPipeline::read(unsigned index) {
  std::unique_lock lock(mu_);
  std::function<void()> task;
  for (;;) {
    // Beyond the readers let read, a reader waits to be let (idleCv_); a wake-up meant for
    // the ones let read that finds it beyond them goes on to another.
    if (index >= readersLet_ && !closed_) {
      readCv_.notify_one();
      idleCv_.wait(lock, [&] { return index < readersLet_ || closed_; });
      continue;
    }
    readCv_.wait(lock, [&] { return index >= readersLet_ || !tasks_.empty() || !read_.empty() || closed_; });
    if (index >= readersLet_ && !closed_) continue;
    if (takeTask(task)) {
      lock.unlock();
      task();
      task = nullptr;  // what it holds is let go of without the lock
      lock.lock();
      continue;
    }
    if (read_.empty()) {
      if (closed_) return;
      continue;
    }
    Job* job = read_.front();
    read_.pop_front();
    ++reading_;
    lock.unlock();
    const platform::ThreadTimes before = platform::threadTimes();
    readItems(*job);
    const platform::ThreadTimes after = platform::threadTimes();
    lock.lock();
    followDisk(after.blockedSince(before));
    --reading_;
    job->unread = false;
    --unread_;
    unreadCv_.notify_one();
    work_.push_back(job);
    if (allRead()) {
      workCv_.notify_all();
    } else {
      workCv_.notify_one();
    }
  }
}

void EntryPipeline::compressJob(Job& job, PieceCompressor& compressor) {
  // Room for every piece's worst case at once, so the buffer is allocated once at its
  // needed size rather than grown past it (a small file that grew may grow it further).
  size_t room = 0;
  for (const Item& item : job.items) room += item.hasPiece && !item.grown ? compressor.bound(item.inSize) : 0;
  job.out.reserve(room);
  for (Item& item : job.items) {
    if (!item.hasPiece) continue;
    if (item.err) break;  // a small file that could not be read: the writer stops there
    if (item.grown) continue;  // read on and compressed by the writer, at its turn
    item.outOffset = job.out.size();
    item.err = compressor.compress(job.in.get() + item.inOffset, item.inSize, item.last, job.out, item.sums);
    item.letGo();
    if (item.err) break;
  }
}

void EntryPipeline::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    workCv_.wait(lock, [this] { return !work_.empty() || (!tasks_.empty() && !closed_) || allRead(); });
    if (work_.empty()) {
      std::function<void()> task;
      if (!takeTask(task)) return;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    Job* job = work_.front();
    work_.pop_front();
    std::unique_ptr<PieceCompressor> own;
    if (!stopped_ && !compressors_.empty()) {
      own = std::move(compressors_.back());
      compressors_.pop_back();
    }
    const bool unread = job->unread;  // with no readers, its small files are read here
    lock.unlock();
    if (unread) readItems(*job);
    if (!stopped_.load(std::memory_order_acquire)) {
      if (!own) own = std::make_unique<PieceCompressor>();
      compressJob(*job, *own);
    }
    lock.lock();
    if (own) compressors_.push_back(std::move(own));
    if (unread) {
      job->unread = false;
      --unread_;
      unreadCv_.notify_one();
    }
    job->done = true;
    if (order_.front() == job) writeCv_.notify_one();
  }
}

Status EntryPipeline::writeItem(Job& job, Item& item, CrcAndSizes& entry, bool& ended) {
  const PendingHeader& h = item.header;
  if (h.kind == Header::Directory) {
    if (auto err = writer_.addDirectory(h.name, h.modified, h.attrs)) return err;
  } else if (h.kind == Header::Device) {
    if (auto err = writer_.addDevice(h.name, h.modified, h.attrs)) return err;
  } else if (h.kind == Header::File) {
    // How far its sizes can reach, compressed at its worst: the local header tells a reader
    // of the stream whether the sizes after the data are 8 bytes each.
    const uint64_t reach = std::max(h.examinedSize, PieceCompressor::entryBound(h.examinedSize, kPieceSize));
    if (auto err = writer_.beginFile(h.name, h.modified, h.attrs, reach)) return err;
    entry = CrcAndSizes{};
    ended = false;
  }
  if (item.err) return std::move(item.err);
  // A piece planned after the end of a file that shrank while read has nothing to add.
  if (!item.hasPiece || ended) return std::nullopt;
  if (item.grown) return writeGrown(job, item, entry, ended);
  if (auto err = writer_.compressedSink().write(job.out.data() + item.outOffset, item.sums.compressedSize)) return err;
  appendPiece(entry, item.sums);
  ended = item.last;
  return item.last ? writer_.endFile(entry) : std::nullopt;
}

Status EntryPipeline::writeGrown(Job& job, Item& item, CrcAndSizes& entry, bool& ended) {
  // Piece by piece, each written before the next is read, so that memory stays as it is
  // whatever the file has become; cut as the walk cuts a large file, from the place where
  // the job's bytes began: a full piece is the last one only if nothing follows.
  std::optional<ReadOn> on;
  if (item.large) on.emplace(*item.large, item.offset + item.inSize);
  ByteSource& more = item.large ? static_cast<ByteSource&>(*on) : *item.small;
  if (!writerCompressor_) writerCompressor_ = std::make_unique<PieceCompressor>();
  auto piece = std::make_unique_for_overwrite<uint8_t[]>(kPieceSize);
  auto next = std::make_unique_for_overwrite<uint8_t[]>(kPieceSize);
  auto fillUp = [&](uint8_t* buf, size_t& used) -> Status {
    while (used < kPieceSize) {
      size_t n = 0;
      if (auto err = more.read(buf + used, kPieceSize - used, n)) return err;
      if (n == 0) break;
      used += n;
    }
    return std::nullopt;
  };
  size_t have = item.inSize;
  std::memcpy(piece.get(), job.in.get() + item.inOffset, have);
  if (auto err = fillUp(piece.get(), have)) return err;
  CompressedBytes out;
  for (;;) {
    size_t following = 0;
    if (have == kPieceSize) {
      if (auto err = fillUp(next.get(), following)) return err;
    }
    CrcAndSizes sums;
    out.clear();
    if (auto err = writerCompressor_->compress(piece.get(), have, following == 0, out, sums)) return err;
    if (auto err = writer_.compressedSink().write(out.data(), out.size())) return err;
    appendPiece(entry, sums);
    if (auto err = writer_.checkGrowth(entry)) return err;
    if (following == 0) break;
    std::swap(piece, next);
    have = following;
  }
  item.letGo();
  ended = true;
  return writer_.endFile(entry);
}

void EntryPipeline::write() {
  CrcAndSizes entry;   // of the file entry being written
  bool ended = false;  // its last piece has been written
  std::unique_lock lock(mu_);
  for (;;) {
    writeCv_.wait(lock, [this] { return (!order_.empty() && order_.front()->done) || (closed_ && order_.empty()); });
    if (order_.empty()) break;
    Job* job = order_.front();
    order_.pop_front();
    if (!stopped_) {
      lock.unlock();
      Status err;
      for (Item& item : job->items) {
        if ((err = writeItem(*job, item, entry, ended))) break;
      }
      lock.lock();
      if (err) {
        result_ = std::move(err);
        stop();
      }
    }
    free_.push_back(job);
    freeCv_.notify_one();
  }
  if (!stopped_) {
    lock.unlock();
    result_ = writer_.finish();
  }
}

}  // namespace dravo::archive
