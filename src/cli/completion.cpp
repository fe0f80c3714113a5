#include "cli/completion.h"

#include <memory>
#include <string>

namespace dravo::cli {

CommandDef& completeRequestCmd() {
  static CommandDef cmd = [] {
    CommandDef c;
    c.use = "__complete [command-line]";
    c.aliases = {"__completeNoDesc"};
    c.shortDesc = "Request shell completion choices for the specified command-line";
    c.longDesc =
        "__complete is a special command that is used by the shell completion logic\n"
        "to request completion choices for the specified command-line.";
    c.hidden = true;
    c.disableFlagParsing = true;
    c.disableFlagsInUseLine = true;
    c.positionalRule = [](CommandDef&, const Args& args) -> Status {
      if (args.empty()) return fail("requires at least 1 arg(s), only received 0");
      return std::nullopt;
    };
    c.run = [](CommandDef&, const Args&) -> Status { return std::nullopt; };
    return c;
  }();
  return cmd;
}

void attachCompletionCommand(CommandDef& root) {
  static std::unique_ptr<CommandDef> completion;
  static std::unique_ptr<CommandDef> shells[4];
  if (!completion) {
    completion = std::make_unique<CommandDef>();
    completion->use = "completion";
    completion->shortDesc = "Generate the autocompletion script for the specified shell";
    const char* names[] = {"bash", "zsh", "fish", "powershell"};
    for (int i = 0; i < 4; ++i) {
      shells[i] = std::make_unique<CommandDef>();
      shells[i]->use = names[i];
      shells[i]->shortDesc = std::string("Generate the autocompletion script for ") + names[i];
      shells[i]->run = [](CommandDef&, const Args&) -> Status { return std::nullopt; };
      addSubcommand(*completion, *shells[i]);
    }
  }
  addSubcommand(root, *completion);
}

}  // namespace dravo::cli
