#include "archive/pipeline.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "archive/compressor.h"

namespace dravo::archive {

namespace {

// The size of one read from a source.
constexpr size_t kReadSize = 32768;

// Returned to the walk once the writer has stopped; never reported, as the writer's
// failure comes first in archive order.
Error stoppedError() { return fail("zip: stopped"); }

}  // namespace

// One unit of work between reader and writer: an entry's header, a piece of a file's
// bytes, a failure of the walk, or a header followed by either.
struct EntryPipeline::Job {
  PendingHeader header;
  bool hasPiece = false;
  bool last = false;  // the file's final piece
  std::unique_ptr<uint8_t[]> in;  // kPieceSize bytes once a piece was read into it
  size_t inSize = 0;
  std::unique_ptr<uint8_t[]> dict;  // the kDictionarySize bytes before the piece
  bool hasDict = false;
  std::vector<uint8_t> out;  // the compressed piece
  EntrySums sums;            // the piece's
  Status err;                // the piece's compression failure, or the walk's failure
  bool done = false;         // ready for the writer

  // For reuse; the buffers are kept.
  void clear() {
    header = PendingHeader{};
    hasPiece = last = hasDict = done = false;
    inSize = 0;
    sums = EntrySums{};
    err.reset();
  }
};

EntryPipeline::EntryPipeline(ZipWriter& writer, unsigned threads) : writer_(writer) {
  threads = std::clamp(threads, 1u, kMaxThreads);
  for (unsigned i = 0; i < jobsInFlight(threads); ++i) {
    jobs_.push_back(std::make_unique<Job>());
    free_.push_back(jobs_.back().get());
  }
  try {
    writerThread_ = std::thread([this] { write(); });
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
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
  workCv_.notify_all();
  writeCv_.notify_all();
  joinAll();
}

void EntryPipeline::joinAll() {
  if (writerThread_.joinable()) writerThread_.join();
  for (std::thread& t : workers_) {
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

void EntryPipeline::giveBack(Job* job) {
  std::lock_guard lock(mu_);
  free_.push_back(job);
}

void EntryPipeline::hand(Job* job) {
  // A header waiting to go out goes first, with the job that follows it.
  if (pending_.kind != Header::None) job->header = std::exchange(pending_, PendingHeader{});
  std::lock_guard lock(mu_);
  if (job->hasPiece) {
    work_.push_back(job);
    workCv_.notify_one();
  } else {
    job->done = true;
  }
  order_.push_back(job);
  if (job->done && order_.front() == job) writeCv_.notify_one();
}

Status EntryPipeline::addDirectory(const std::string& name, int64_t modified, uint32_t externalAttrs) {
  Job* job = takeFreeJob();
  if (!job) return stoppedError();
  pending_ = PendingHeader{Header::Directory, name, modified, externalAttrs};
  hand(job);
  return std::nullopt;
}

Status EntryPipeline::beginFile(const std::string& name, int64_t modified, uint32_t externalAttrs) {
  pending_ = PendingHeader{Header::File, name, modified, externalAttrs};
  std::lock_guard lock(mu_);
  if (stopped_) return stoppedError();
  return std::nullopt;
}

Status EntryPipeline::fill(Job& job, ByteSource& source, bool& ended) {
  if (!job.in) job.in.reset(new uint8_t[kPieceSize]);
  while (job.inSize < kPieceSize) {
    size_t got = 0;
    if (auto err = source.read(job.in.get() + job.inSize, std::min(kReadSize, kPieceSize - job.inSize), got)) {
      return err;
    }
    if (got == 0) {
      ended = true;
      break;
    }
    job.inSize += got;
  }
  return std::nullopt;
}

Status EntryPipeline::readFile(ByteSource& source) {
  Job* piece = takeFreeJob();
  if (!piece) return stoppedError();
  bool ended = false;
  if (auto err = fill(*piece, source, ended)) {
    giveBack(piece);  // the header stays pending, to go out before the walk's failure
    return err;
  }
  // A full piece is the last one only if nothing follows it: the next read tells.
  while (!ended) {
    Job* next = takeFreeJob();
    if (!next) {
      giveBack(piece);
      return stoppedError();
    }
    if (auto err = fill(*next, source, ended)) {
      giveBack(next);
      giveBack(piece);
      return err;
    }
    if (ended && next->inSize == 0) {
      giveBack(next);
      break;
    }
    if (!next->dict) next->dict.reset(new uint8_t[kDictionarySize]);
    std::memcpy(next->dict.get(), piece->in.get() + piece->inSize - kDictionarySize, kDictionarySize);
    next->hasDict = true;
    piece->hasPiece = true;
    hand(piece);
    piece = next;
  }
  piece->hasPiece = true;
  piece->last = true;
  hand(piece);
  return std::nullopt;
}

Status EntryPipeline::finish(Status walkFailure) {
  if (walkFailure) {
    // After everything handed over (and after the header of a file that failed to open).
    if (Job* job = takeFreeJob()) {
      job->err = std::move(walkFailure);
      hand(job);
    }
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  workCv_.notify_all();
  writeCv_.notify_all();
  joinAll();
  return result_;
}

void EntryPipeline::stop() {
  stopped_ = true;
  freeCv_.notify_all();
}

void EntryPipeline::work() {
  PieceCompressor compressor;
  std::unique_lock lock(mu_);
  for (;;) {
    workCv_.wait(lock, [this] { return !work_.empty() || closed_; });
    if (work_.empty()) return;
    Job* job = work_.front();
    work_.pop_front();
    if (!stopped_) {
      lock.unlock();
      job->err = compressor.compress(job->in.get(), job->inSize, job->hasDict ? job->dict.get() : nullptr,
                                     job->hasDict ? kDictionarySize : 0, job->last, job->out, job->sums);
      lock.lock();
    }
    job->done = true;
    if (order_.front() == job) writeCv_.notify_one();
  }
}

Status EntryPipeline::writeJob(Job& job, EntrySums& entry) {
  const PendingHeader& h = job.header;
  if (h.kind == Header::Directory) {
    if (auto err = writer_.addDirectory(h.name, h.modified, h.attrs)) return err;
  } else if (h.kind == Header::File) {
    if (auto err = writer_.beginFile(h.name, h.modified, h.attrs)) return err;
    entry = EntrySums{};
  }
  if (job.err) return std::move(job.err);
  if (!job.hasPiece) return std::nullopt;
  if (auto err = writer_.data().write(job.out.data(), job.out.size())) return err;
  appendPiece(entry, job.sums);
  return job.last ? writer_.endFile(entry) : std::nullopt;
}

void EntryPipeline::write() {
  EntrySums entry;  // of the file entry being written
  std::unique_lock lock(mu_);
  for (;;) {
    writeCv_.wait(lock, [this] { return (!order_.empty() && order_.front()->done) || (closed_ && order_.empty()); });
    if (order_.empty()) break;
    Job* job = order_.front();
    order_.pop_front();
    if (!stopped_) {
      lock.unlock();
      Status err = writeJob(*job, entry);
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
