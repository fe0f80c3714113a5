// The policy of putting a finished archive in the place of a destination that another
// program may hold: retries while held, then a copy into it, then "in use".
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/replace.h"

namespace dravo::platform {
namespace {

constexpr int kHeld = 32;     // a sharing violation
constexpr int kHeldToo = 5;   // another code that a hold gives
constexpr int kDiskFull = 112;
constexpr int kInUse = 1000;  // distinct from every code above, to see where it comes from

// Steps whose replace and copy answer from scripts (0 once a script runs out).
struct Script {
  std::vector<int> replaces;
  std::vector<int> copies;
  int replaceCalls = 0;
  int copyCalls = 0;
  std::vector<unsigned> waits;

  int run() {
    ReplaceSteps s;
    s.replace = [this] { return replaceCalls < static_cast<int>(replaces.size()) ? replaces[replaceCalls++] : (++replaceCalls, 0); };
    s.isHeld = [](int code) { return code == kHeld || code == kHeldToo; };
    s.copyInto = [this] { return copyCalls < static_cast<int>(copies.size()) ? copies[copyCalls++] : (++copyCalls, 0); };
    s.wait = [this](unsigned ms) { waits.push_back(ms); };
    s.inUse = kInUse;
    return replaceHeldDestination(s);
  }
};

const int kTries = static_cast<int>(std::size(kReplaceWaits)) + 1;

TEST(ReplaceHeld, FreeDestinationIsReplacedAtOnce) {
  Script s;
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(s.replaceCalls, 1);
  EXPECT_EQ(s.copyCalls, 0);
  EXPECT_TRUE(s.waits.empty());
}

TEST(ReplaceHeld, BriefHoldIsWaitedOut) {
  Script s;
  s.replaces = {kHeld, kHeldToo, kHeld};
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(s.replaceCalls, 4);
  EXPECT_EQ(s.copyCalls, 0);
  EXPECT_EQ(s.waits, (std::vector<unsigned>{10, 20, 40}));
}

TEST(ReplaceHeld, LastingHoldThatAllowsWritingGetsACopy) {
  Script s;
  s.replaces = std::vector<int>(kTries, kHeld);
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(s.replaceCalls, kTries);
  EXPECT_EQ(s.copyCalls, 1);
  // The whole wait is short: well under two seconds.
  const unsigned total = std::accumulate(s.waits.begin(), s.waits.end(), 0u);
  EXPECT_EQ(s.waits.size(), std::size(kReplaceWaits));
  EXPECT_GE(total, 1000u);
  EXPECT_LT(total, 2000u);
}

TEST(ReplaceHeld, HoldThatPreventsWritingTooSaysInUse) {
  for (const int copyErr : {kHeld, kHeldToo}) {
    Script s;
    s.replaces = std::vector<int>(kTries, kHeldToo);
    s.copies = {copyErr};
    EXPECT_EQ(s.run(), kInUse) << copyErr;
    EXPECT_EQ(s.copyCalls, 1);
  }
}

TEST(ReplaceHeld, OtherFailuresAreReturnedAsTheyAre) {
  Script replaceFails;  // not a hold: no retry, no copy
  replaceFails.replaces = {kDiskFull};
  EXPECT_EQ(replaceFails.run(), kDiskFull);
  EXPECT_EQ(replaceFails.replaceCalls, 1);
  EXPECT_EQ(replaceFails.copyCalls, 0);

  Script failsAfterHold;  // a hold, then a real failure on a later try
  failsAfterHold.replaces = {kHeld, kDiskFull};
  EXPECT_EQ(failsAfterHold.run(), kDiskFull);
  EXPECT_EQ(failsAfterHold.copyCalls, 0);

  Script copyFails;  // the copy meets a full disk
  copyFails.replaces = std::vector<int>(kTries, kHeld);
  copyFails.copies = {kDiskFull};
  EXPECT_EQ(copyFails.run(), kDiskFull);
}

}  // namespace
}  // namespace dravo::platform
