// Flushing the archive behind its writer: how often, and that a failed flush is not lost.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/flush_behind.h"

namespace dravo {
namespace {

using platform::FlushBehind;

TEST(FlushBehind, AFlushOnceEnoughIsWrittenAndTheFirstFailureKept) {
  std::atomic<int> flushes = 0;
  std::atomic<int> fail = 0;
  {
    FlushBehind behind([&] {
      ++flushes;
      return fail.load();
    });
    behind.written(FlushBehind::kEvery - 1);  // not yet
    EXPECT_EQ(behind.finish(), 0);
    EXPECT_EQ(flushes, 0);
  }
  // A flush asked for and not begun when the writing ends is left to the flush that
  // follows (the one before the file takes its name).
  {
    FlushBehind behind([&] {
      ++flushes;
      return fail.exchange(0);  // fails once, then succeeds
    });
    fail = EIO;
    behind.written(FlushBehind::kEvery);
    for (int i = 0; i < 10000 && flushes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(flushes, 1);
    behind.written(FlushBehind::kEvery + 10);  // too little more for another
    EXPECT_EQ(behind.finish(), EIO);            // the failure is kept for the flush before the name
    EXPECT_EQ(flushes, 1);
    behind.written(10 * FlushBehind::kEvery);  // after finish: nothing more
    EXPECT_EQ(behind.finish(), EIO);
    EXPECT_EQ(flushes, 1);
  }
}

}  // namespace
}  // namespace dravo
