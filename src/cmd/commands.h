#pragma once
// This program's command records and their start-up registration.
#include "cli/command.h"

namespace dravo::cmd {

cli::CommandDef& rootCmd();
cli::CommandDef& uploadCmd();
cli::CommandDef& zipCmd();

// Attach upload (then zip) under the root and declare their flags. Called once at
// start, in this order.
void registerUpload();
void registerZip();

// Start-up: console, then the upload and zip records with their flags.
void startUp();

// The entry: runs the process's arguments against the tree; returns the exit status
// (0 or 1) unless a command ends the process itself.
int Execute(const cli::Args& args);

}  // namespace dravo::cmd
