// The command line: finding the command, parsing its flags, and the completion request
// that the shells send, over the program's own command tree. Nothing is run.
#include <cstddef>
#include <cstdint>

#include "cli/command.h"
#include "cli/completion.h"
#include "cmd/commands.h"
#include "fuzz_input.h"

using namespace dravo;

namespace {

cli::CommandDef& tree() {
  static cli::CommandDef& root = [] () -> cli::CommandDef& {
    cmd::registerUpload();
    cmd::registerZip();
    cli::attachCompletionCommand(cmd::rootCmd());
    cli::addSubcommand(cmd::rootCmd(), cli::completeRequestCmd());
    return cmd::rootCmd();
  }();
  return root;
}

// Every flag back to its initial value, as at the start of a process.
void reset(cli::CommandDef& c) {
  for (auto& [name, f] : c.flags) {
    f->value = f->defValue;
    f->changed = false;
  }
  c.positional.clear();
  for (cli::CommandDef* sub : c.subcommands) reset(*sub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cli::CommandDef& root = tree();
  const cli::Args args = fuzz::fields(data, size);

  cli::FindResult found = cli::findCommand(root, args);
  if (!found.error && found.command) {
    cli::addHelpAndVersionFlags(*found.command);
    if (!cli::parseFlags(*found.command, found.args)) (void)cli::checkRequiredFlags(*found.command);
    (void)cli::commandWords(*found.command, found.args);
  }
  reset(root);

  const cli::CompletionAnswer answer = cli::completionAnswer(root, args);
  (void)cli::renderAnswer(answer, false);
  (void)cli::renderAnswer(answer, true);
  (void)cli::directiveLine(answer.directive);
  reset(root);

  bool b = false;
  (void)cli::parseBool(args.front(), b);
  return 0;
}
