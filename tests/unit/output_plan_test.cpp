// Which way the archive reaches its destination, over fake steps that answer from a
// table and classify each code as a platform does: nothing is touched before the
// archive is complete, a holder is waited for, and every refusal has one way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "output/plan.h"

namespace dravo::output {
namespace {

// Codes as the Windows half classifies them: 5 (access denied) says "held" to a move and
// to a copy, but "refused" to a new file in a folder; 32 is a sharing violation.
constexpr int kDenied = 5;
constexpr int kSharing = 32;
constexpr int kNotSameDevice = 17;  // refused to a move
constexpr int kNoReservation = 120;  // refused to a reservation
constexpr int kNoFolder = 3;
constexpr int kDiskFull = 112;
// Like kTerminal, this differs from the codes the steps fail with, so a result of 1000 shows that
// the plan gave its own "in use" answer and did not pass on the last step's code.
constexpr int kInUse = 1000;
constexpr int kTerminal = -7;
constexpr int kExists = 183;  // the name was taken meanwhile, to a naming of a new file

// The same code can mean different things by step, so both are needed. Code 5 from "checkWritable"
// is Other and ends the start at once, while 32 from that step is Held and is waited for. A pair
// not listed here falls through to Other.
Outcome classify(const std::string& step, int code) {
  if (code == kSharing) return Outcome::Held;
  if (code == kDenied) {
    if (step == "replace" || step == "nameNew" || step == "copyInto" || step == "reserve") return Outcome::Held;
    if (step == "tempBeside") return Outcome::Refused;
    return Outcome::Other;
  }
  // Refused sends a failed "replace" on to the copy, but the table expects a "nameNew" that fails
  // with 17 to end there, with 17 as the result.
  if (code == kNotSameDevice && (step == "replace" || step == "nameNew")) return Outcome::Refused;
  if (code == kNoReservation && step == "reserve") return Outcome::Refused;
  if (code == kExists && step == "nameNew") return Outcome::Taken;
  return Outcome::Other;
}

// A destination whose steps fail as `fails` says: a step named there returns the codes
// listed, one per call, then succeeds.
class FakeSteps : public Steps {
 public:
  Found dest = Found::Missing;
  bool standardOutput = false;
  // Used up as the steps run: each failing call removes the code it returned. A fake therefore
  // plays its script once, and codes that start() did not reach are still there for finish().
  std::map<std::string, std::vector<int>> fails;
  std::vector<std::string> calls;
  // Lengths asked for, in order. Nothing sleeps, so cases that run through all the waits cost no
  // time.
  std::vector<unsigned> waits;

  StepResult examine(Found& found, bool& stdOut) override {
    // Both outputs are set before the step's result is known, so they are filled in even when
    // "examine" is made to fail.
    found = dest;
    stdOut = standardOutput;
    return step("examine");
  }
  StepResult checkWritable() override { return step("checkWritable"); }
  StepResult useDescriptor() override { return step("useDescriptor"); }
  StepResult openDirect() override { return step("openDirect"); }
  StepResult tempBeside() override { return step("tempBeside"); }
  StepResult tempElsewhere() override { return step("tempElsewhere"); }
  StepResult nameNew() override { return step("nameNew"); }
  StepResult replace() override { return step("replace"); }
  StepResult reserve() override { return step("reserve"); }
  StepResult copyInto() override { return step("copyInto"); }
  void wait(unsigned ms) override { waits.push_back(ms); }
  int inUse() const override { return kInUse; }
  int terminalRefused() const override { return kTerminal; }

 private:
  StepResult step(const std::string& name) {
    // Recorded before the outcome is decided, so failed attempts count as calls too: two failures
    // and a success leave three entries.
    calls.push_back(name);
    // Indexing adds an empty list for a step the case did not name, and an empty list means
    // success.
    auto& codes = fails[name];
    if (codes.empty()) return StepResult::ok();
    // Copied out first, because the erase below would leave a reference to the front element
    // invalid.
    const int code = codes.front();
    codes.erase(codes.begin());
    return {code, classify(name, code)};
  }
};

using Calls = std::vector<std::string>;
using Fails = std::map<std::string, std::vector<int>>;

// Taken from the plan's own table so that the expectations follow its length. A step held
// throughout is called kWaits + 1 times: once at first and once more after each wait.
const size_t kWaits = std::size(kHeldWaits);
// The parentheses matter: they ask for n copies of code, where braces would mean a list of two
// elements.
std::vector<int> times(size_t n, int code) { return std::vector<int>(n, code); }
// The step n times, followed by the calls in `then`: repeated(3, "replace", kCopy) is three
// replaces, then "reserve" and "copyInto".
Calls repeated(size_t n, const std::string& step, Calls then = {}) {
  Calls c(n, step);
  c.insert(c.end(), then.begin(), then.end());
  return c;
}

// One row of the table. A startResult of 0 means finish() is run as well; otherwise kind and
// finishResult are not compared either, and rows just fill them in.
struct Case {
  const char* what;
  Found dest;
  Fails fails;
  int startResult;
  Kind kind;
  Calls startCalls;
  int finishResult;
  Calls finishCalls;  // not looked at when the start failed
  // Waits of start() and finish() together, since the list is not cleared between them.
  size_t waits;
};

const Calls kStartFile = {"examine", "checkWritable", "tempBeside"};
// The reservation comes first, so a full disk is found before any byte is copied: with "reserve"
// failing with 112, "copyInto" must not appear.
const Calls kCopy = {"reserve", "copyInto"};

Calls afterExamine(Calls c) {
  c.insert(c.begin(), "examine");
  return c;
}

// Both steps are held to the end, each with its own full set of waits, which is why that row
// expects kWaits * 2. "reserve" stands once between the two runs: retrying the copy must not
// reserve again.
Calls heldThenInUse() {
  Calls c = repeated(kWaits + 1, "replace", Calls{"reserve"});
  const Calls copies = repeated(kWaits + 1, "copyInto");
  c.insert(c.end(), copies.begin(), copies.end());
  return c;
}

// Rows pair a script of failures with the exact calls expected. Three sharing codes on
// "checkWritable" give four calls to it and three waits, and then the start goes on. Holds and
// refusals may mix: 32, 32, 17 on "replace" means two waits, then the copy at once, because 17 is
// not Held.
TEST(OutputPlan, EachDestinationTakesItsWay) {
  const Case cases[] = {
      // nothing there yet
      {"a new archive is named at the end", Found::Missing, {}, 0, Kind::New, {"examine", "tempBeside"}, 0,
       {"nameNew"}, 0},
      {"a missing folder fails as creating the file would", Found::Missing, {{"examine", {kNoFolder}}}, kNoFolder,
       Kind::New, {"examine"}, 0, {}, 0},
      {"a folder refusing a new archive fails with that refusal", Found::Missing, {{"tempBeside", {kDenied}}},
       kDenied, Kind::New, {"examine", "tempBeside"}, 0, {}, 0},
      {"a file made meanwhile at a new archive's name is replaced", Found::Missing, {{"nameNew", {kExists}}}, 0,
       Kind::New, {"examine", "tempBeside"}, 0, {"nameNew", "replace"}, 0},
      {"and one that cannot be renamed onto is copied into", Found::Missing,
       {{"nameNew", {kExists}}, {"replace", {kNotSameDevice}}}, 0, Kind::New, {"examine", "tempBeside"}, 0,
       {"nameNew", "replace", "reserve", "copyInto"}, 0},
      // a file
      {"an existing archive is replaced", Found::File, {}, 0, Kind::Replace, kStartFile, 0, {"replace"}, 0},
      {"an archive that may not be written is refused before anything is made", Found::File,
       {{"checkWritable", {kDenied}}}, kDenied, Kind::Replace, {"examine", "checkWritable"}, 0, {}, 0},
      {"a file held at the start is waited for", Found::File, {{"checkWritable", times(3, kSharing)}}, 0,
       Kind::Replace, {"examine", "checkWritable", "checkWritable", "checkWritable", "checkWritable", "tempBeside"},
       0, {"replace"}, 3},
      {"a file held all through the start is in use", Found::File, {{"checkWritable", times(kWaits + 1, kSharing)}},
       kInUse, Kind::Replace, afterExamine(repeated(kWaits + 1, "checkWritable")), 0, {}, kWaits},
      {"a full disk beside the archive is no refusal", Found::File, {{"tempBeside", {kDiskFull}}}, kDiskFull,
       Kind::Replace, kStartFile, 0, {}, 0},
      {"a folder refusing the temporary file: finished elsewhere, copied in", Found::File,
       {{"tempBeside", {kDenied}}}, 0, Kind::CopyIn,
       {"examine", "checkWritable", "tempBeside", "tempElsewhere"}, 0, kCopy, 0},
      {"no temporary file elsewhere either: that folder's failure", Found::File,
       {{"tempBeside", {kDenied}}, {"tempElsewhere", {kDiskFull}}}, kDiskFull, Kind::CopyIn,
       {"examine", "checkWritable", "tempBeside", "tempElsewhere"}, 0, {}, 0},
      // the finished archive's way in
      {"a refused rename becomes one copy", Found::File, {{"replace", {kNotSameDevice}}}, 0, Kind::Replace,
       kStartFile, 0, {"replace", "reserve", "copyInto"}, 0},
      {"a brief hold is waited for", Found::File, {{"replace", times(2, kSharing)}}, 0, Kind::Replace, kStartFile,
       0, {"replace", "replace", "replace"}, 2},
      {"a hold past the waits becomes one copy", Found::File, {{"replace", times(kWaits + 1, kSharing)}}, 0,
       Kind::Replace, kStartFile, 0, repeated(kWaits + 1, "replace", kCopy), kWaits},
      {"a held rename that is then refused is copied in once", Found::File,
       {{"replace", {kSharing, kSharing, kNotSameDevice}}}, 0, Kind::Replace, kStartFile, 0,
       repeated(3, "replace", kCopy), 2},
      {"a code meaning held or refused, every time: waits, then one copy", Found::File,
       {{"replace", times(kWaits + 1, kDenied)}}, 0, Kind::Replace, kStartFile, 0,
       repeated(kWaits + 1, "replace", kCopy), kWaits},
      {"a held rename then a copy refused by that same code: in use, copied at most once", Found::File,
       {{"replace", times(kWaits + 1, kDenied)}, {"copyInto", times(kWaits + 1, kDenied)}}, 0, Kind::Replace,
       kStartFile, kInUse, heldThenInUse(), kWaits * 2},
      {"a copy held briefly is waited for", Found::File,
       {{"tempBeside", {kDenied}}, {"copyInto", times(1, kSharing)}}, 0, Kind::CopyIn,
       {"examine", "checkWritable", "tempBeside", "tempElsewhere"}, 0, {"reserve", "copyInto", "copyInto"}, 1},
      {"no room for the new bytes: nothing copied", Found::File,
       {{"replace", {kNotSameDevice}}, {"reserve", {kDiskFull}}}, 0, Kind::Replace, kStartFile, kDiskFull,
       {"replace", "reserve"}, 0},
      {"no reservation on this file system: the copy goes on", Found::File,
       {{"tempBeside", {kDenied}}, {"reserve", {kNoReservation}}}, 0, Kind::CopyIn,
       {"examine", "checkWritable", "tempBeside", "tempElsewhere"}, 0, kCopy, 0},
      {"a failed copy is worded by the copy", Found::File, {{"replace", {kNotSameDevice}}, {"copyInto", {kDiskFull}}},
       0, Kind::Replace, kStartFile, kDiskFull, {"replace", "reserve", "copyInto"}, 0},
      {"a failed name for a new archive is no reason to copy", Found::Missing, {{"nameNew", {kNotSameDevice}}}, 0,
       Kind::New, {"examine", "tempBeside"}, kNotSameDevice, {"nameNew"}, 0},
      // not a file
      {"a descriptor is written through, no temporary file", Found::Descriptor, {}, 0, Kind::Direct,
       {"examine", "useDescriptor"}, 0, {}, 0},
      {"a pipe or a device is opened once and written directly", Found::NotAFile, {}, 0, Kind::Direct,
       {"examine", "openDirect"}, 0, {}, 0},
      {"a terminal is refused before anything is opened", Found::Terminal, {}, kTerminal, Kind::Direct, {"examine"},
       0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each row, as the script and the recorded calls belong to one run.
    FakeSteps s;
    s.dest = c.dest;
    s.fails = c.fails;
    Choice choice;
    EXPECT_EQ(start(s, choice), c.startResult);
    EXPECT_EQ(s.calls, c.startCalls);
    if (c.startResult == 0) {
      EXPECT_EQ(choice.kind, c.kind);
      // Only the calls are cleared, so that finish() is compared on its own; the remaining
      // failures and the waits carry over.
      s.calls.clear();
      EXPECT_EQ(finish(s, choice.kind), c.finishResult);
      EXPECT_EQ(s.calls, c.finishCalls);
      // These bounds apply to every row that gets this far, whatever calls it lists, so a wrongly
      // written row cannot permit a second reservation. The cast keeps both sides signed, as
      // std::count returns a signed number.
      EXPECT_LE(std::count(s.calls.begin(), s.calls.end(), "copyInto"), static_cast<long>(kWaits + 1));
      EXPECT_LE(std::count(s.calls.begin(), s.calls.end(), "reserve"), 1);
    }
    // Outside the branch, so that failed starts are checked too: a file held all through the start
    // must have used kWaits waits.
    EXPECT_EQ(s.waits.size(), c.waits);
  }
}

TEST(OutputPlan, WaitsGrowAndTellTheCallerWhatWasChosen) {
  FakeSteps s;
  s.dest = Found::File;
  s.fails = {{"replace", times(3, kSharing)}};
  Choice choice;
  // ASSERT rather than EXPECT, since finish() needs the kind that a successful start() chose.
  ASSERT_EQ(start(s, choice), 0);
  ASSERT_EQ(finish(s, choice.kind), 0);
  // Three failures use the first three entries in order. Comparing with the table itself lets the
  // lengths change freely, but it must keep at least three entries.
  EXPECT_EQ(s.waits, (std::vector<unsigned>{kHeldWaits[0], kHeldWaits[1], kHeldWaits[2]}));
  EXPECT_FALSE(choice.standardOutput);

  // The same `choice` is used again on purpose or not, but its flag was just seen to be false, so
  // the true expected below has to come from this second start().
  FakeSteps out;
  out.dest = Found::Descriptor;
  out.standardOutput = true;
  ASSERT_EQ(start(out, choice), 0);
  EXPECT_EQ(choice.kind, Kind::Direct);
  EXPECT_TRUE(choice.standardOutput);
}

}  // namespace
}  // namespace dravo::output
