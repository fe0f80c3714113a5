/*
 * Builds the help and usage texts from a command record and picks the function that prints them. A
 * request walks from the command up through its parents to the first one with its own operation,
 * and falls back to the default printers. Help text is the description followed by the usage text.
 * The help command resolves its words to a command and sends it down the same path, so custom
 * operations apply there too. Rendering can reorder a command's subcommands, which is why it takes
 * a mutable record.
 */
#include "cli/help.h"

#include <memory>

#include "console/console.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::cli {

namespace {

size_t namePadding(const CommandDef& cmd) {
  // The width comes from the parent, so siblings share one column of at least 11 characters.
  const size_t longest = cmd.parent ? cmd.parent->longestSubcommandName : 0;
  return std::max<size_t>(11, longest);
}

}  // namespace

std::string useLine(const CommandDef& cmd) {
  std::string line = cmd.parent ? cmd.parent->commandPath() + " " + cmd.use : cmd.use;
  // A use text that already places "[flags]" itself is not given a second one.
  if (!cmd.disableFlagsInUseLine && cmd.hasVisibleFlags() && line.find("[flags]") == std::string::npos)
    line += " [flags]";
  return line;
}

std::string renderUsage(CommandDef& cmd) {
  std::string out = "Usage:";
  if (cmd.runnable()) out += "\n  " + useLine(cmd);
  const bool subs = cmd.hasAvailableSubcommands();
  if (subs) out += "\n  " + cmd.commandPath() + " [command]";
  if (!cmd.aliases.empty()) {
    out += "\n\nAliases:\n  " + cmd.name();
    for (const auto& a : cmd.aliases) out += ", " + a;
  }
  if (subs) {
    sortSubcommands(cmd);
    out += "\n\nAvailable Commands:";
    for (const CommandDef* c : cmd.subcommands) {
      // The help command is listed even if it doesn't count as available.
      if (!c->isAvailable() && c->name() != "help") continue;
      std::string n = c->name();
      // The comparison guards an unsigned subtraction that would wrap for a name wider than the
      // column. In an 11-wide column, "upload" gets 5 spaces, plus the separator added below.
      n.append(namePadding(*c) > n.size() ? namePadding(*c) - n.size() : 0, ' ');
      out += "\n  " + n + " " + c->shortDesc;
    }
  }
  if (cmd.hasVisibleFlags()) out += "\n\nFlags:\n" + trimRight(flagUsages(cmd), kAsciiSpace);
  if (subs) out += "\n\nUse \"" + cmd.commandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

std::string renderHelp(CommandDef& cmd) {
  std::string out;
  // Trailing space is trimmed so that exactly one blank line separates the description from the
  // usage.
  const std::string desc = trimRight(cmd.longDesc.empty() ? cmd.shortDesc : cmd.longDesc, kAsciiSpace);
  if (!desc.empty()) out += desc + "\n\n";
  if (cmd.runnable() || !cmd.subcommands.empty()) out += renderUsage(cmd);
  return out;
}

// An inherited operation still receives the command that was asked about, not the ancestor that
// supplied it.
void callHelp(CommandDef& cmd, const Args& args) {
  for (CommandDef* c = &cmd; c; c = c->parent) {
    if (c->helpFn) {
      c->helpFn(cmd, args);
      return;
    }
  }
  printHelp(cmd);
}

void callUsage(CommandDef& cmd) {
  for (CommandDef* c = &cmd; c; c = c->parent) {
    if (c->usageFn) {
      c->usageFn(cmd);
      return;
    }
  }
  printUsage(cmd);
}

void printHelp(CommandDef& cmd) { console::writeStdout(renderHelp(cmd)); }

void printUsage(CommandDef& cmd) { console::writeStderr(renderUsage(cmd)); }

namespace {

Completions completeHelp(CommandDef& self, const Args& args, const std::string& toComplete) {
  Completions out;
  out.directive = 4;  // no file completion
  // The words already typed select the command whose subcommands are offered; a path that can't be
  // resolved yields no candidates.
  const FindResult found = findCommand(*self.root(), args);
  if (found.error || !found.command) return out;
  out.candidates = subcommandCandidates(*found.command, toComplete);
  return out;
}

Status runHelp(CommandDef& self, const Args& words) {
  CommandDef& root = *self.root();
  const FindResult found = findCommand(root, words);
  if (!found.command || found.error) {
    console::printPlain("Unknown help topic %s\n", {backquoteOrQuoteList(words)});
    callUsage(root);
    // An unknown topic is reported with the root's usage but still ends as success.
    return std::nullopt;
  }
  // The target command isn't executed here, so its help and version flags must be added now or the
  // flag list would lack them.
  addHelpAndVersionFlags(*found.command);
  callHelp(*found.command, words);
  return std::nullopt;
}

}  // namespace

void attachHelpCommand(CommandDef& root) {
  if (root.subcommands.empty()) return;
  // The tree refers to this record by address, so it is kept for the life of the process. Its long
  // text keeps the name of the first root passed in.
  static std::unique_ptr<CommandDef> help;
  if (!help) {
    help = std::make_unique<CommandDef>();
    help->use = "help [command]";
    help->shortDesc = "Help about any command";
    help->longDesc = "Help provides help for any command in the application.\nSimply type " +
                     root.name() + " help [path to command] for full details.";
    help->run = runHelp;
    help->completion = completeHelp;
    root.helpCommand = help.get();
  }
  // Removing before adding prevents a duplicate on a repeated call and moves help behind
  // subcommands added since.
  removeSubcommand(root, *help);
  addSubcommand(root, *help);
}

}  // namespace dravo::cli
