#pragma once
// Compressing an archive's entries on every core while they are read in order.
//
// One thread, the walk (the caller), hands the entries over in archive order: directories,
// devices, and files. A file's bytes are cut into pieces of kPieceSize bytes from its start
// (the last one shorter, a small file one piece); a pool of worker threads compresses the
// pieces (PieceCompressor), and one writer thread, the only one that touches the ZipWriter,
// writes the entries in the order handed over, then the central directory. A piece's
// compressed bytes depend only on the file's bytes, so the archive's bytes never depend on
// the number of threads or on which piece is done first.
//
// The walk reads nothing itself, so that a tree of small files does not spend its thread in
// system calls and a large file is read on several threads at once. A large file (examined
// at a piece or more) is handed over open (addLargeFile), and each of its pieces is read at
// its place in the file. A small one is handed over unopened (addSmallFile): its source opens
// it at the first read. Reader threads read each job's bytes as soon as it is handed over,
// before it waits for a worker: as many at once as keep the disk busy (readersFor, then
// more while reads wait for it, up to kMaxReaders). A later file may so be opened before an earlier
// one's failure is reported; the archive is the same either way. A small file's entry is
// what its source found once opened (OpenedAs): its time and mode, or a device in its place.
// A file that has grown past what was planned for it is read on to its end by the writer, a
// piece at a time, each compressed and written before the next is read, so memory stays
// flat whatever a file becomes; one that shrank ends where its reads end.
//
// The work goes between the threads in jobs: a piece of a large file, or as many small
// files and directories as fit in one piece's buffer (at most kJobEntries), so that tens of
// thousands of tiny files do not cost a hand-over each. At most a fixed number of jobs are
// in flight (being filled, read, compressed, or waiting to be written), so memory does not
// grow with file size or tree size: the walk waits for a free one. That number has a
// ceiling (kMaxJobs) whatever the thread count, and the workers share as many compressors
// as are in use at once, so the memory of the buffers and compressors is bounded as well.
// A job holds small files of at most kFoldersPerJob folders, and at most kUnreadJobs jobs
// handed over wait to be read, so the folders kept open for files not yet opened are
// bounded too (kFoldersKept).
//
// Failures: the one finish() returns is the first in archive order, wherever it was met:
// the walk's own (handed to finish), a small file's open or read failure, a compression
// failure, or the writer's (a write that fails, a name too long). Once the writer meets a
// failure nothing more is written, the readers and workers skip what is left, and the
// walk's next hand-over returns a failure so that the walk ends.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/compressor.h"
#include "archive/zip_writer.h"
#include "util/error.h"

namespace dravo::archive {

// What a small file's entry is, as the file told once it was opened.
struct OpenedAs {
  bool data = true;  // false: a device, a named pipe or a socket, an entry without data
  int64_t modified = 0;
  uint32_t externalAttrs = 0;
  uint64_t size = 0;  // as the open file told before it was read
};

// Where a small file's bytes come from, in order.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; got == 0 at the end. A failure carries the text to report.
  virtual Status read(void* buf, size_t n, size_t& got) = 0;
  // What the entry is, as the file opened at the first read tells: false when nothing was
  // opened (the entry then stands as handed over).
  virtual bool openedAs(OpenedAs&) const { return false; }
  // Lets go of the file once read, on the pipeline's thread that read it; the source
  // itself is destroyed later, on the walk's thread, which made it.
  virtual void close() {}
  // Told when the file has grown past its room: it stays open, to be read on later by the
  // writer, after the jobs before it.
  virtual void readOnLater() {}
};

// Where a large file's bytes come from: read at any place, from several threads at once.
class PlacedSource {
 public:
  virtual ~PlacedSource() = default;
  // Reads up to n bytes from `offset` on; got == 0 at or past the end. A failure carries
  // the text to report.
  virtual Status readAt(uint64_t offset, void* buf, size_t n, size_t& got) = 0;
};

class EntryPipeline {
 public:
  // The size of a piece. A constant: the archive's bytes depend on it.
  static constexpr size_t kPieceSize = size_t{512} << 10;
  // The most entries in one job.
  static constexpr size_t kJobEntries = 128;
  // The most jobs in flight, whatever the thread count. A job holds a piece's bytes and
  // room for their compressed form, up to about 1 MiB; a compressor about 0.65 MiB more.
  // Compressors are shared: a worker takes one for each job it compresses, so there are no
  // more of them than jobs compressed at once, whatever the thread count. So the memory of
  // the buffers and compressors stays within about 35 MiB at every thread count.
  static constexpr unsigned kMaxJobs = 20;
  // The most worker threads used, whatever is asked for.
  static constexpr unsigned kMaxThreads = 32;
  // Jobs in flight: two per worker, one each for the walk and the writer to hold, and as
  // many more as reads may be in flight, at most kMaxJobs.
  static constexpr unsigned jobsInFlight(unsigned threads) { return std::min(2 * threads + 2 + kMaxReaders, kMaxJobs); }
  // The small files of one job come from at most this many folders (fewer when the
  // folders kept must be fewer).
  static constexpr size_t kFoldersPerJob = 8;
  // The most reader threads, whatever the thread count: reads that wait for the disk need
  // no core, and a disk serves many reads at once better than a few.
  static constexpr unsigned kMaxReaders = 16;
  // The most jobs handed over whose small files are not yet read: the walk waits for the
  // readers beyond it (fewer when the folders kept must be fewer).
  static constexpr unsigned kUnreadJobs = kMaxReaders;
  // The most folders kept open for small files not yet opened: those of the jobs waiting to
  // be read and of the one being filled.
  static constexpr size_t kFoldersKept = (kUnreadJobs + 1) * kFoldersPerJob;
  // How many readers read at once at first for `threads` compression threads: one for two
  // or fewer (an I/O thread, which waits for the disk while the workers compress), a third
  // of them, at most 4, for more. From there the number follows the disk (see read()): one
  // more while reads wait for it and jobs wait to be read, one fewer when they do not.
  static constexpr unsigned readersFor(unsigned threads) { return threads <= 2 ? 1 : std::clamp(threads / 3, 1u, 4u); }

  // Starts `threads` workers (1 to kMaxThreads), their readers and the writer over `writer`.
  // The folders kept open for small files not yet opened are at most `foldersKept` (at
  // least 2: then one folder a job and one job waiting to be read).
  EntryPipeline(ZipWriter& writer, unsigned threads, size_t foldersKept = kFoldersKept);
  // Stops and joins the threads if finish() was not called; nothing more is written.
  ~EntryPipeline();
  EntryPipeline(const EntryPipeline&) = delete;
  EntryPipeline& operator=(const EntryPipeline&) = delete;

  // The walk's side, in archive order. A failure returned here only ends the walk;
  // finish() tells which failure to report.
  Status addDirectory(std::string name, int64_t modified, uint32_t externalAttrs);
  // A device, named pipe or socket: an entry without data (ZipWriter::addDevice).
  Status addDevice(std::string name, int64_t modified, uint32_t externalAttrs);
  // A file examined at kPieceSize bytes or more, open in `source`: the pipeline's threads
  // read its pieces, each at its place; a failure of its reads is reported at its place in
  // archive order.
  Status addLargeFile(std::string name, int64_t modified, uint32_t externalAttrs, uint64_t examinedSize,
                      std::shared_ptr<PlacedSource> source);
  // A file examined at fewer than kPieceSize bytes, whose bytes `source` gives once read:
  // a reader or worker opens it (at the first read) and reads it to its end; a failure of
  // its reads is reported at its place in archive order. `folder` tells which open folder
  // the source opens it through (see kFoldersPerJob).
  Status addSmallFile(std::string name, int64_t modified, uint32_t externalAttrs, uint64_t examinedSize,
                      std::unique_ptr<ByteSource> source, const void* folder);

  // Hands over the job being filled, if any, so that its files are read without waiting
  // for more entries (the walk does before it waits for a large file's descriptor, which
  // the files of that job may hold).
  void handOver();

  // Where a task stands in the walk: the indexes of the names from the source down to it,
  // compared in order, so that the task nearest the walk runs first.
  using Place = std::vector<uint32_t>;
  // Runs `task` on a reader, or on a worker with nothing to compress, before the jobs
  // waiting to be read, tasks nearer the walk's `place` first (the walk listing folders and
  // examining names ahead of itself); false once the hand-over has ended: the caller does
  // the work itself. A task not yet begun when the pipeline ends is dropped.
  bool runAhead(Place place, std::function<void()> task);

  // Ends the hand-over, `walkFailure` (if any) coming after everything handed over; waits
  // until the writer is done and the threads have ended. Without a failure the central
  // directory and end records are written. Returns the first failure in archive order.
  Status finish(Status walkFailure);

 private:
  struct Job;
  struct Item;
  enum class Header { None, Directory, Device, File };
  struct PendingHeader {
    Header kind = Header::None;
    std::string name;
    int64_t modified = 0;
    uint32_t attrs = 0;
    uint64_t examinedSize = 0;
  };

  // An entry without data: a directory or a device.
  Status addEmpty(Header kind, std::string name, int64_t modified, uint32_t externalAttrs);
  Job* takeFreeJob();
  // The job being filled, with room for one more entry; nullptr once stopped.
  Job* openJob();
  // A new entry in `job`, carrying the header that waits to go out.
  Item& addItem(Job& job);
  // A new entry with `room` bytes to read into the buffer of the job being filled, in a new
  // job if they do not fit (or the job holds files of kFoldersPerJob other folders than
  // `folder`, when given); nullptr once stopped.
  Item* addRead(size_t room, bool last, bool mayGrow, const void* folder);
  void hand(Job* job);  // to the readers or workers (if it holds a piece) and to the writer's queue
  // Reads the job's files and pieces into its buffer; a file that grew past its room is
  // left open, to be read on when it is compressed.
  void readItems(Job& job);
  // Compresses the job's pieces into its output, with `compressor`.
  void compressJob(Job& job, PieceCompressor& compressor);

  bool allRead() const;  // with mu_ held: nothing more goes to the workers
  void read(unsigned index);
  void work();
  // With mu_ held: takes the task nearest the walk into `task`, if any and not closed.
  bool takeTask(std::function<void()>& task);
  // With mu_ held: after a reader read a job, waiting for the disk (`waited`) or not.
  void followDisk(bool waited);
  void write();
  Status writeItem(Job& job, Item& item, CrcAndSizes& entry, bool& ended);
  // A file that grew past its room: on the writer, its pieces from there on, read on from
  // its source, each compressed and written before the next is read.
  Status writeGrown(Job& job, Item& item, CrcAndSizes& entry, bool& ended);
  void stop();  // with mu_ held
  void joinAll();

  ZipWriter& writer_;
  unsigned unreadJobs_ = kUnreadJobs;     // the most jobs waiting to be read
  size_t foldersPerJob_ = kFoldersPerJob;  // the most folders of one job's small files
  std::vector<std::unique_ptr<Job>> jobs_;
  PendingHeader pending_;
  Job* open_ = nullptr;  // the walk's: being filled, not yet handed over

  std::mutex mu_;
  std::condition_variable freeCv_, workCv_, writeCv_, readCv_, idleCv_, unreadCv_;
  std::vector<Job*> free_;
  std::vector<std::unique_ptr<PieceCompressor>> compressors_;  // not in use
  std::deque<Job*> read_;   // jobs waiting for a reader, in order
  std::multimap<Place, std::function<void()>> tasks_;  // before the jobs, nearest first
  unsigned readersBase_ = 1;  // readers reading at once at the start, and the fewest
  unsigned readersLet_ = 1;   // readers that may take jobs and tasks now (the first ones)
  unsigned unread_ = 0;     // jobs handed over whose small files are not yet read
  unsigned reading_ = 0;    // jobs a reader is reading
  std::deque<Job*> work_;   // jobs waiting for a worker, in order
  std::deque<Job*> order_;  // every job handed over, in order, until written
  bool closed_ = false;     // finish() was called: nothing more is handed over
  // A failure was met: nothing more is written. Set with mu_ held, so that the waits see
  // it; the walk's own checks read it without the lock.
  std::atomic<bool> stopped_ = false;
  Status result_;

  std::vector<std::thread> workers_;
  std::vector<std::thread> readers_;
  std::thread writerThread_;
  std::unique_ptr<PieceCompressor> writerCompressor_;  // the writer's, for files that grew
};

}  // namespace dravo::archive
