#include "platform/flush_behind.h"

#include <system_error>

namespace dravo::platform {

void FlushBehind::written(uint64_t total) {
  {
    std::lock_guard lock(mu_);
    if (unstarted_ || stopping_ || total - asked_ < kEvery) return;
    asked_ = total;
    pending_ = true;  // one flush covers everything written before it begins
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      std::lock_guard lock(mu_);
      unstarted_ = true;  // the flush before the name does it all
      return;
    }
  }
  cv_.notify_one();
}

void FlushBehind::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;
    pending_ = false;
    lock.unlock();
    const int err = flush_();
    lock.lock();
    if (err != 0 && error_ == 0) error_ = err;
  }
}

int FlushBehind::finish() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    pending_ = false;  // the flush that follows covers what a waiting one would have
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace dravo::platform
