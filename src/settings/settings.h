#pragma once
// The process-wide settings store: keys are the lower-cased long names of the running
// command's flags, bound by reference so a read gives the flag's current value.
#include <string>
#include <string_view>

#include "cli/command.h"

namespace dravo::settings {

// Binds every flag of the command under its lower-cased long name. Never fails.
Status bindFlags(cli::CommandDef& cmd);
std::string getString(std::string_view key);
bool getBool(std::string_view key);

}  // namespace dravo::settings
