#pragma once
// Shell completion: the completion command with its four shell subcommands, and the
// hidden request command that the generated scripts call.
#include "cli/command.h"

namespace dravo::cli {

// The hidden request command ("__complete", alias "__completeNoDesc").
CommandDef& completeRequestCmd();

// Makes (once) and attaches "completion" with bash, zsh, fish and powershell.
void attachCompletionCommand(CommandDef& root);

}  // namespace dravo::cli
