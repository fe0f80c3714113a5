#pragma once
// What a long piece of work tells whoever shows its progress. The archiver and the
// upload report through this; the command that runs them hands in where it goes (the
// console's progress line, or nowhere), so the work itself knows nothing of the console.
// Calls may come from any thread and should cost little.
#include <cstdint>
#include <string_view>

namespace dravo {

class ProgressReport {
 public:
  virtual ~ProgressReport() = default;
  virtual void total(uint64_t bytes) = 0;         // the bytes the work will move, when known
  virtual void bytes(uint64_t n) = 0;             // n more bytes moved
  virtual void restart() = 0;                     // the bytes start again from zero
  virtual void entry(std::string_view name) = 0;  // the work moves on to this entry
  // The work waits (a retry's pause): nothing is shown until restart().
  virtual void hold() {}
  // A line for the user that does not stop the work (a file that changed while it was
  // read), without its line feed. Dropped unless whoever shows the progress shows it.
  virtual void warning(std::string_view) {}
};

// Reports to nowhere.
class NoProgress final : public ProgressReport {
 public:
  void total(uint64_t) override {}
  void bytes(uint64_t) override {}
  void restart() override {}
  void entry(std::string_view) override {}
};

inline ProgressReport& noProgress() {
  static NoProgress nowhere;
  return nowhere;
}

}  // namespace dravo
