#pragma once
// Flushing a file to the disk behind its writer: as the file grows, a thread of its own asks
// the system to make what was written so far durable, so that the flush before the file
// takes its name waits only for the last bytes rather than for the whole file at once. A disk
// whose cache is flushed at the end alone spends that flush's time after the last write; here
// it overlaps the writing.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace dravo::platform {

class FlushBehind {
 public:
  // `flush` makes the file's data durable (fdatasync, say) and returns 0 or an error code;
  // it is called on the flusher's thread, never twice at once.
  explicit FlushBehind(std::function<int()> flush) : flush_(std::move(flush)) {}
  // Waits for a flush under way.
  ~FlushBehind() { finish(); }
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;

  // `total` bytes have been written: a flush is asked for once kEvery more than at the last.
  void written(uint64_t total);
  // Waits for a flush under way (one asked for and not begun is dropped: the caller's own
  // flush follows); returns the first failure of those that ran (0 if none). Nothing is
  // flushed behind after it.
  int finish();

  static constexpr uint64_t kEvery = uint64_t{16} << 20;

 private:
  void run();

  std::function<int()> flush_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t asked_ = 0;    // the bytes written when the last flush was asked for
  bool pending_ = false;  // a flush asked for and not begun
  bool stopping_ = false;
  int error_ = 0;
  bool unstarted_ = false;  // the thread could not be started: nothing is flushed behind
  std::thread thread_;
};

}  // namespace dravo::platform
