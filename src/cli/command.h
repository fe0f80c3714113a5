#pragma once
// The command tree: command and flag records, and the operations that build the tree
// and run one command line against it.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace dravo::cli {

using Args = std::vector<std::string>;

// A string array flag takes a value each time it is given and keeps them all, in order.
enum class FlagKind { String, Bool, StringArray };

struct FlagDef {
  std::string name;       // long name
  std::string shorthand;  // empty or one ASCII character
  FlagKind kind = FlagKind::String;
  std::string defValue;  // text of the initial value
  std::string usage;
  bool required = false;
  bool changed = false;
  std::string value;
  std::vector<std::string> values;  // StringArray: every value given; `value` shows them "[a,b]"
};

struct CommandDef;

using Hook = std::function<Status(CommandDef&, const Args&)>;

// Completion function: candidates for the word being completed and the directive.
struct Completions {
  std::vector<std::string> candidates;
  int directive = 0;
};
using CompletionFn = std::function<Completions(CommandDef&, const Args&, const std::string&)>;

struct CommandDef {
  std::string use;
  std::vector<std::string> aliases;
  std::string calledAs;  // the name or alias that selected it in the last findCommand
  std::string shortDesc;
  std::string longDesc;
  std::string version;
  Hook positionalRule;  // checks the positional arguments
  Hook preRun;
  Hook run;
  std::function<void(CommandDef&, const Args&)> helpFn;  // empty: inherited or default
  std::function<void(CommandDef&)> usageFn;              // empty: inherited or default
  CompletionFn completion;
  bool hidden = false;
  bool disableFlagParsing = false;
  bool disableFlagsInUseLine = false;
  // Takes flags only: a word that is neither a flag nor a flag's value fails the run,
  // after the required flags are checked, before anything is done.
  bool flagsOnly = false;

  std::map<std::string, std::unique_ptr<FlagDef>> flags;  // by long name, byte order
  std::map<char, FlagDef*> shorthands;
  Args positional;  // left by the last parse

  std::vector<CommandDef*> subcommands;
  bool sorted = false;
  CommandDef* parent = nullptr;
  CommandDef* helpCommand = nullptr;
  size_t longestSubcommandName = 0;
  int suggestionDistance = 0;

  std::string name() const;
  std::string commandPath() const;
  bool runnable() const { return static_cast<bool>(run); }
  bool isAvailable() const;
  bool hasAvailableSubcommands() const;
  bool hasVisibleFlags() const;
  FlagDef* flag(const std::string& longName) const;
  FlagDef* flagByShorthand(char c) const;
  CommandDef* root();
};

void addSubcommand(CommandDef& parent, CommandDef& child);
void removeSubcommand(CommandDef& parent, CommandDef& child);

// Sorts the subcommands by name unless already sorted.
void sortSubcommands(CommandDef& cmd);

// Completion candidates "name<TAB>short description" for the subcommands that are
// available (or are the help command) and begin with prefix, in name order. offered is
// set when any subcommand qualifies, whatever the prefix.
std::vector<std::string> subcommandCandidates(CommandDef& cmd, const std::string& prefix, bool* offered = nullptr);

// Flags. Declaring a name or shorthand twice stops the program.
void defineStringFlag(CommandDef& cmd, const std::string& name, const std::string& shorthand,
                      const std::string& defValue, const std::string& usage);
void defineBoolFlag(CommandDef& cmd, const std::string& name, const std::string& shorthand,
                    bool defValue, const std::string& usage);
void defineStringArrayFlag(CommandDef& cmd, const std::string& name, const std::string& shorthand,
                           const std::string& usage);
void markFlagRequired(CommandDef& cmd, const std::string& name);

// Adds the help flag (and the version flag when the command has a version text).
void addHelpAndVersionFlags(CommandDef& cmd);

// Parses args into the command's flags; leaves the positional arguments in
// cmd.positional. Prints nothing.
Status parseFlags(CommandDef& cmd, const Args& args);
Status checkRequiredFlags(CommandDef& cmd);
std::string flagUsages(const CommandDef& cmd);

// Parses a bool value text; false when it is not one of the twelve accepted texts.
bool parseBool(const std::string& text, bool& out);

// The words of args that are not flags or flag values, as the subcommand scan sees
// them with cmd's flags.
Args commandWords(const CommandDef& cmd, const Args& args);

struct FindResult {
  CommandDef* command = nullptr;
  Args args;
  Status error;
};
FindResult findCommand(CommandDef& cmd, const Args& args);

// Runs one command line (without the program name) from the root, printing the
// command shell's own error lines. Returns the failure that the caller reports.
Status executeRoot(CommandDef& root, const Args& args);

}  // namespace dravo::cli
