// Running one command line: selection, the fixed order of a command's steps, and
// the error lines.
#include <cstdlib>
#include <string>

#include "cli/command.h"
#include "cli/completion.h"
#include "cli/help.h"
#include "console/console.h"
#include "platform/error.h"
#include "platform/startup.h"
#include "util/quote.h"

namespace dravo::cli {

namespace {

// What a command's execution ends with: nothing, a request for its help, or a failure.
struct StepResult {
  bool helpRequested = false;
  Status error;
};

const StepResult helpRequested{true, std::nullopt};

StepResult failed(Status err) { return {false, std::move(err)}; }

StepResult executeCommand(CommandDef& c, const Args& args) {
  addHelpAndVersionFlags(c);
  if (!c.disableFlagParsing) {
    if (auto err = parseFlags(c, args)) return failed(std::move(err));
  }
  if (const FlagDef* h = c.flag("help"); h && h->value == "true") return helpRequested;
  if (!c.version.empty()) {
    if (const FlagDef* v = c.flag("version"); v && v->kind == FlagKind::Bool && v->value == "true") {
      if (!console::writeStdout(c.name() + " version " + c.version + "\n")) {
        const std::string msg = "write /dev/stdout: " + platform::systemMessage(platform::lastSystemError());
        console::printPlain("%s\n", {msg});
        return failed(fail(msg));
      }
      return {};
    }
  }
  if (!c.runnable()) return helpRequested;
  const Args& positional = c.disableFlagParsing ? args : c.positional;
  if (c.positionalRule) {
    if (auto err = c.positionalRule(c, positional)) return failed(std::move(err));
  }
  if (c.preRun) {
    if (auto err = c.preRun(c, positional)) return failed(std::move(err));
  }
  if (!c.disableFlagParsing) {
    if (auto err = checkRequiredFlags(c)) return failed(std::move(err));
  }
  // A word left over is most often a value that lost its quotes ("-v 1.2 rc1"): taken
  // in part, it would have done the wrong thing and reported success.
  if (c.flagsOnly && !positional.empty()) {
    return failed(fail("unexpected argument " + quote(positional.front()) + " for " + quote(c.commandPath()) +
                       ": it takes flags only; quote a flag value that holds blanks"));
  }
  if (auto err = c.run(c, positional)) return failed(std::move(err));
  return {};
}

}  // namespace

const char* const explorerText =
    "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";

Status executeRoot(CommandDef& root, const Args& args) {
  if (platform::startedFromExplorer()) {
    console::writeStderr(explorerText);
    // The pause leaves the text readable before the process exits and its console window closes.
    platform::sleepSeconds(5);
    std::exit(1);
  }
  // This must precede attaching the request command: help is skipped for a root without
  // subcommands, and the request command would count as one.
  attachHelpCommand(root);

  CommandDef& request = completeRequestCmd();
  addSubcommand(root, request);
  const FindResult probe = findCommand(root, args);
  // The request command stays attached only when the arguments select it, so ordinary runs don't
  // find it in the tree.
  if (probe.error || probe.command != &request) removeSubcommand(root, request);
  attachCompletionCommand(root);

  // The tree has changed since the probe, so the search is repeated; only now can "completion" be
  // found.
  FindResult found = findCommand(root, args);
  if (found.error) {
    console::printPlain("Error: %v\n", {*found.error});
    console::writeStderr("Run '" + found.command->commandPath() + " --help' for usage.\n");
    return found.error;
  }
  CommandDef& cmd = *found.command;
  const StepResult r = executeCommand(cmd, found.args);
  if (r.helpRequested) {
    callHelp(cmd, args);
    // Showing help counts as success, even when it was shown because the command can't run.
    return std::nullopt;
  }
  if (r.error) {
    console::printPlain("Error: %v\n", {*r.error});
    callUsage(cmd);
    console::writeStderr("\n");
    return r.error;
  }
  return std::nullopt;
}

}  // namespace dravo::cli
