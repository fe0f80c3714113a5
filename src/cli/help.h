#pragma once
// Help and usage texts of a command, and the help command.
#include <string>

#include "cli/command.h"

namespace dravo::cli {

std::string useLine(const CommandDef& cmd);
std::string renderUsage(CommandDef& cmd);
std::string renderHelp(CommandDef& cmd);

// The default help and usage operations: the help text to standard output, the
// usage text to standard error.
void printHelp(CommandDef& cmd);
void printUsage(CommandDef& cmd);

// Calls the command's own help/usage operation, or the nearest ancestor's, or the
// default one.
void callHelp(CommandDef& cmd, const Args& args);
void callUsage(CommandDef& cmd);

// Attaches the help command at the end of the root's subcommands (made once).
void attachHelpCommand(CommandDef& root);

}  // namespace dravo::cli
