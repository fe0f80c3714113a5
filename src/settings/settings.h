#pragma once
// The process-wide settings store: keys are the lower-cased long names of the running
// command's flags, bound by reference so a read gives the flag's current value.
#include <string>
#include <string_view>

#include "cli/command.h"

#include <map>
#include <vector>

namespace dravo::settings {

class Settings {
 public:
  // The one store of the process, empty until the running command binds its flags.
  static Settings& instance();

  // Binds every flag of the command under its lower-cased long name. Never fails.
  Status bindFlags(cli::CommandDef& cmd);
  // The flag's current value as text; "" for a key that is not bound.
  std::string getString(std::string_view key) const;
  // The value by the bool rule; false for anything else and for a key not bound.
  bool getBool(std::string_view key) const;
  // Every value a repeatable flag was given, in order; its text alone for any other
  // flag; nothing for a key that is not bound.
  std::vector<std::string> getStrings(std::string_view key) const;

 private:
  const cli::FlagDef* lookup(std::string_view key) const;
  std::map<std::string, cli::FlagDef*> bound_;
};

// Shorthands for Settings::instance().
inline Status bindFlags(cli::CommandDef& cmd) { return Settings::instance().bindFlags(cmd); }
inline std::string getString(std::string_view key) { return Settings::instance().getString(key); }
inline bool getBool(std::string_view key) { return Settings::instance().getBool(key); }
inline std::vector<std::string> getStrings(std::string_view key) { return Settings::instance().getStrings(key); }

}  // namespace dravo::settings
