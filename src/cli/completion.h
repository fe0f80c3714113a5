#pragma once
// Shell completion: the completion command with its four shell subcommands, and the
// hidden request command that the generated scripts call.
//
// The request protocol: `dravo __complete W1 ... Wn` answers the candidates for Wn
// (after the words W1..Wn-1), one per line ("word" or "word\tdescription"), then a
// line ":" and the directive in decimal. Diagnostics go to standard error only.
#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "util/error.h"

namespace dravo::cli {

// Directive bits of an answer.
enum Directive : int {
  kDirectiveDefault = 0,
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,
  kDirectiveNoFile = 4,
  kDirectiveFilterExt = 8,
  kDirectiveFilterDirs = 16,
  kDirectiveKeepOrder = 32,
};

inline constexpr const char* kRequestCmdName = "__complete";
inline constexpr const char* kRequestNoDescCmdName = "__completeNoDesc";
// Prefix of the variables that switch completion behaviour for every program built
// on this command shell (the program's own variables take precedence).
inline constexpr const char* kSharedEnvPrefix = "CLI";

// The hidden request command ("__complete", alias "__completeNoDesc").
CommandDef& completeRequestCmd();

// Makes (once) and attaches "completion" with bash, zsh, fish and powershell.
void attachCompletionCommand(CommandDef& root);

// ---- pieces of the request run, exposed for tests ----------------------------

struct CompletionAnswer {
  std::vector<std::string> candidates;
  int directive = kDirectiveDefault;
  Status error;  // reported on standard error; the answer is still printed
};

// The candidates for the last of words (at least one) typed after the program name.
CompletionAnswer completionAnswer(CommandDef& root, const std::vector<std::string>& words);

// The text written to standard output for an answer.
std::string renderAnswer(const CompletionAnswer& answer, bool noDescriptions);

// "Completion ended with directive: ..." without its line feed.
std::string directiveLine(int directive);

// Whether descriptions are dropped: called as the no-descriptions alias, or the
// descriptions variable (the program's own, else the shared one) holds a false text.
bool descriptionsDropped(const std::string& calledAs, const std::string& rootName,
                         const std::function<std::string(const std::string&)>& getenv);

// An environment variable name: prefix "_" suffix in capitals, every character other
// than A-Z, 0-9 and "_" replaced by "_".
std::string envVarName(const std::string& prefix, const std::string& suffix);

// The completion script for one shell ("bash", "zsh", "fish", "powershell").
std::string completionScript(const std::string& shell, const std::string& rootName,
                             bool noDescriptions);

}  // namespace dravo::cli
