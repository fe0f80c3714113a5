// Which way the archive reaches its destination, over a fake file system whose steps
// answer from a table: nothing is touched before the archive is complete, and every
// refusal has a way out or the failure of the step that met it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/output_plan.h"

namespace dravo::platform {
namespace {

// These codes mean only what FakeSteps says they mean: isRefused() knows kRefused and isHeld()
// knows kHeld. kNoFolder and kDiskFull are neither, so they stand for plain failures that must
// come back unchanged.
constexpr int kRefused = 13;  // the folder refuses (rights, append-only)
constexpr int kHeld = 32;     // another program holds the file
constexpr int kNoFolder = 2;
constexpr int kDiskFull = 28;
// Differs from every code a step is given here, so a result of kInUse can only have come from
// inUse().
constexpr int kInUse = 1000;

// A file system whose steps fail as `fails` says: a step named there returns the codes
// listed, one per call, then 0.
class FakeSteps : public OutputSteps {
 public:
  DestKind dest = DestKind::Missing;
  // Keyed by method name. A step without an entry succeeds on every call.
  std::map<std::string, std::vector<int>> fails;
  // Steps in the order they were called, failed ones included. The two code predicates, wait() and
  // inUse() leave no trace here.
  std::vector<std::string> calls;
  std::vector<unsigned> waits;

  // The kind is set even when the scripted code is a failure, so a caller has to go by the
  // returned code.
  int examine(DestKind& kind) override {
    kind = dest;
    return step("examine");
  }
  int checkWritable() override { return step("checkWritable"); }
  int openDirect() override { return step("openDirect"); }
  int tempBeside() override { return step("tempBeside"); }
  int tempElsewhere() override { return step("tempElsewhere"); }
  int nameNew() override { return step("nameNew"); }
  int replace() override { return step("replace"); }
  int copyInto() override { return step("copyInto"); }
  bool isRefused(int code) const override { return code == kRefused; }
  bool isHeld(int code) const override { return code == kHeld; }
  // Only records the time, so the tests run through the whole wait schedule without sleeping.
  void wait(unsigned ms) override { waits.push_back(ms); }
  int inUse() const override { return kInUse; }

 private:
  // Logs the call first, then takes the front code off the list. With replace scripted as {32,
  // 32}, three calls return 32, 32 and 0. Looking up an unlisted name inserts an empty list, which
  // reads as success.
  int step(const std::string& name) {
    calls.push_back(name);
    auto& codes = fails[name];
    if (codes.empty()) return 0;
    const int code = codes.front();
    codes.erase(codes.begin());
    return code;
  }
};

using Calls = std::vector<std::string>;

// One row: the scripted failures, then what startOutput() and finishOutput() must each return and
// call. Where startResult is not 0, the kind and the finish columns are not compared.
struct Case {
  const char* what;
  DestKind dest;
  std::map<std::string, std::vector<int>> fails;
  int startResult;
  OutputKind kind;
  Calls startCalls;
  int finishResult;
  Calls finishCalls;  // empty when the start failed
};

// Makes a step answer "held" n times in a row; call n + 1 succeeds.
std::vector<int> held(size_t n) { return std::vector<int>(n, kHeld); }
// A step is tried once and then once more after each wait, so kWaits + 1 held answers use up every
// try.
const size_t kWaits = std::size(kReplaceWaits);

TEST(OutputPlan, EachDestinationTakesItsWay) {
  const Case cases[] = {
      {"a new archive is named at the end", DestKind::Missing, {}, 0, OutputKind::New, {"examine", "tempBeside"}, 0,
       {"nameNew"}},
      {"a missing folder fails as creating the file would", DestKind::Missing, {{"examine", {kNoFolder}}}, kNoFolder,
       OutputKind::New, {"examine"}, 0, {}},
      {"a folder refusing a new archive fails with that refusal", DestKind::Missing, {{"tempBeside", {kRefused}}},
       kRefused, OutputKind::New, {"examine", "tempBeside"}, 0, {}},
      {"an existing archive is replaced", DestKind::File, {}, 0, OutputKind::Replace,
       {"examine", "checkWritable", "tempBeside"}, 0, {"replace"}},
      {"an archive that may not be written is refused before anything is made", DestKind::File,
       {{"checkWritable", {kRefused}}}, kRefused, OutputKind::Replace, {"examine", "checkWritable"}, 0, {}},
      {"a folder refusing the temporary file: completed elsewhere, then copied in", DestKind::File,
       {{"tempBeside", {kRefused}}}, 0, OutputKind::CopyIn, {"examine", "checkWritable", "tempBeside", "tempElsewhere"},
       0, {"copyInto"}},
      {"no temporary file anywhere: the first refusal, nothing touched", DestKind::File,
       {{"tempBeside", {kRefused}}, {"tempElsewhere", {kDiskFull}}}, kRefused, OutputKind::CopyIn,
       {"examine", "checkWritable", "tempBeside", "tempElsewhere"}, 0, {}},
      {"a full disk beside the archive is no refusal", DestKind::File, {{"tempBeside", {kDiskFull}}}, kDiskFull,
       OutputKind::Replace, {"examine", "checkWritable", "tempBeside"}, 0, {}},
      {"a refused rename becomes a copy into the archive", DestKind::File, {{"replace", {kRefused}}}, 0,
       OutputKind::Replace, {"examine", "checkWritable", "tempBeside"}, 0, {"replace", "copyInto"}},
      {"a failed copy is worded by the copy", DestKind::File, {{"replace", {kRefused}}, {"copyInto", {kDiskFull}}}, 0,
       OutputKind::Replace, {"examine", "checkWritable", "tempBeside"}, kDiskFull, {"replace", "copyInto"}},
      {"a pipe or a device is opened once and written directly", DestKind::NotAFile, {}, 0, OutputKind::Direct,
       {"examine", "openDirect"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSteps s;
    s.dest = c.dest;
    s.fails = c.fails;
    OutputKind kind = OutputKind::New;
    EXPECT_EQ(startOutput(s, kind), c.startResult);
    EXPECT_EQ(s.calls, c.startCalls);
    // A failed start ends the exchange: finishOutput() is not called for it.
    if (c.startResult != 0) continue;
    EXPECT_EQ(kind, c.kind);
    // Leaves only the calls of the finishing phase to compare. The scripted failures stay, since
    // codes for replace and copyInto are used up only there.
    s.calls.clear();
    EXPECT_EQ(finishOutput(s, kind), c.finishResult);
    EXPECT_EQ(s.calls, c.finishCalls);
    // No row scripts kHeld, so neither phase may wait; a refusal has to lead to the other way at
    // once.
    EXPECT_TRUE(s.waits.empty());
  }
}

// An existing file whose steps fail as `fails` says.
FakeSteps existingFile(std::map<std::string, std::vector<int>> fails) {
  FakeSteps s;
  s.dest = DestKind::File;
  s.fails = std::move(fails);
  return s;
}

TEST(OutputPlan, AFileHeldAtTheStartIsWaitedFor) {
  // Three held answers cost the first three waits; the fourth checkWritable succeeds and the start
  // goes on as usual.
  FakeSteps brief = existingFile({{"checkWritable", held(3)}});
  OutputKind kind;
  EXPECT_EQ(startOutput(brief, kind), 0);
  EXPECT_EQ(kind, OutputKind::Replace);
  EXPECT_EQ(brief.waits, (std::vector<unsigned>{kReplaceWaits[0], kReplaceWaits[1], kReplaceWaits[2]}));

  // Every try is used up here. The start then fails with the held code itself, not with kInUse,
  // which the finishing phase gives.
  FakeSteps still = existingFile({{"checkWritable", held(kWaits + 1)}});
  EXPECT_EQ(startOutput(still, kind), kHeld);
  EXPECT_EQ(still.waits.size(), kWaits);
  // The check comes before any temporary file, so giving up leaves nothing behind to remove.
  EXPECT_EQ(std::count(still.calls.begin(), still.calls.end(), "tempBeside"), 0);
}

TEST(OutputPlan, AHeldDestinationIsWaitedForThenCopiedIntoThenInUse) {
  // What a lasting hold must produce: the first replace, one more after each wait, then a single
  // copy.
  Calls heldThenCopied(kWaits + 1, "replace");
  heldThenCopied.push_back("copyInto");
  const struct {
    std::map<std::string, std::vector<int>> fails;
    int result;
    Calls calls;
  } cases[] = {
      {{{"replace", held(2)}}, 0, {"replace", "replace", "replace"}},
      {{{"replace", held(kWaits + 1)}}, 0, heldThenCopied},
      {{{"replace", held(kWaits + 1)}, {"copyInto", {kHeld}}}, kInUse, heldThenCopied},
  };
  // Two held answers end with the third replace and no copy. When the hold outlasts the waits, the
  // copy decides: it succeeds, or it is held as well and the result becomes kInUse.
  for (const auto& c : cases) {
    FakeSteps s = existingFile(c.fails);
    OutputKind kind;
    // kind has no value until startOutput() sets it, and finishOutput() chooses its way by it, so
    // the test stops here if the start fails.
    ASSERT_EQ(startOutput(s, kind), 0);
    s.calls.clear();
    EXPECT_EQ(finishOutput(s, kind), c.result);
    EXPECT_EQ(s.calls, c.calls);
  }
}

}  // namespace
}  // namespace dravo::platform
