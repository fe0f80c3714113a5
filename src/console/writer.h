#pragma once
// The standard-output writer behind the coloured messages, and the pure rules that
// decide colour. The translating kind turns SGR colour sequences into console text
// attributes for consoles that do not process escape sequences themselves.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/console.h"

namespace dravo::console {

class ConsoleWriter {
 public:
  virtual ~ConsoleWriter() = default;
  virtual bool write(std::string_view bytes) = 0;
};

// Passes every byte to standard output unchanged.
class PassThroughWriter final : public ConsoleWriter {
 public:
  bool write(std::string_view bytes) override;
};

class TranslatingWriter final : public ConsoleWriter {
 public:
  TranslatingWriter(platform::ConsoleApi& console, uint16_t startAttributes)
      : console_(console), start_(startAttributes) {}
  bool write(std::string_view bytes) override;

 private:
  void applySgr(std::string_view params);
  platform::ConsoleApi& console_;
  uint16_t start_;
  std::mutex mu_;
};

// "\msys-<id>-pty<N>-(from|to)-master" and the Cygwin and \Device\NamedPipe forms.
bool isMsysPipeName(std::string_view name);

// Colour is off for a non-empty NO_COLOR, for TERM exactly "dumb", and when standard
// output is neither a console nor an MSYS/Cygwin terminal pipe.
bool decideColor(const char* noColor, const char* term, bool stdoutIsConsole, bool stdoutIsMsysPipe);

}  // namespace dravo::console
