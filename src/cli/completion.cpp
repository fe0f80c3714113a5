// The completion command, its shell subcommands, and the request run that the
// generated scripts call while the user presses the completion key.
#include "cli/completion.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "console/console.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file.h"
#include "util/quote.h"

namespace dravo::cli {

namespace {

bool contains(const std::string& s, char c) { return s.find(c) != std::string::npos; }

// White space for trimming candidates: the ASCII blanks (tab to carriage return, and space)
// and Unicode's white space (next line, no-break space, the space separators, line and
// paragraph separator).
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims by whole characters, not bytes, since several of the blanks take more than one byte in
// UTF-8. A text of blanks alone gives an empty result, because the second loop stops at `begin`.
std::string trimSpace(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 1;
    const char32_t c = decodeUtf8(s, begin, len);
    if (!isSpace(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // Bytes of the form 10xxxxxx continue a character. The walk stops at a lead byte or after four
    // bytes, the longest UTF-8 sequence.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    size_t len = 1;
    const char32_t c = decodeUtf8(s, start, len);
    // When the decoded character doesn't end exactly at `end`, the tail isn't one whole character,
    // so it is kept.
    if (start + len != end || !isSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// "--name\tusage" and "-x\tusage" for one flag, those that begin with toComplete.
void addFlagNames(std::vector<std::string>& out, const FlagDef& f, const std::string& toComplete) {
  // The long form comes first. An empty word or "-" matches both forms, while "--" matches only
  // the long one.
  const std::string longForm = "--" + f.name;
  if (longForm.starts_with(toComplete)) out.push_back(longForm + "\t" + f.usage);
  const std::string shortForm = "-" + f.shorthand;
  if (!f.shorthand.empty() && shortForm.starts_with(toComplete)) out.push_back(shortForm + "\t" + f.usage);
}

std::vector<std::string> requiredFlagNames(const CommandDef& cmd, const std::string& toComplete) {
  std::vector<std::string> out;
  for (const auto& [name, f] : cmd.flags)
    if (f->required && !f->changed) addFlagNames(out, *f, toComplete);
  return out;
}

bool anyFlagSet(const CommandDef& cmd) {
  for (const auto& [name, f] : cmd.flags)
    if (f->changed) return true;
  return false;
}

// Comparing with "true" is enough because parsing stores bool values in that spelling. A flag the
// command doesn't have counts as false.
bool flagIsTrue(const CommandDef& cmd, const std::string& name) {
  const FlagDef* f = cmd.flag(name);
  return f && f->kind == FlagKind::Bool && f->value == "true";
}

CompletionAnswer failedAnswer(std::string message) {
  CompletionAnswer a;
  a.error = fail(std::move(message));
  return a;
}

}  // namespace

CompletionAnswer completionAnswer(CommandDef& root, const std::vector<std::string>& words) {
  std::string toComplete = words.back();
  Args args(words.begin(), words.end() - 1);

  // 1. The command being completed.
  const FindResult found = findCommand(root, args);
  if (found.error) return failedAnswer("unable to find a command for arguments: " + plainList(args));
  CommandDef& cmd = *found.command;
  args = found.args;

  // 2. Its help and version flags, as its execution would add them.
  if (!cmd.disableFlagParsing) addHelpAndVersionFlags(cmd);

  // 3. Is a flag value being completed?
  const FlagDef* valueFlag = nullptr;
  Status flagError;
  {
    std::string flagName;
    bool named = false, byPreviousWord = false;
    if (toComplete.starts_with("-") && contains(toComplete, '=')) {
      const size_t eq = toComplete.find('=');
      flagName = toComplete.starts_with("--") ? toComplete.substr(2, eq - 2) : toComplete.substr(eq - 1, 1);
      toComplete = toComplete.substr(eq + 1);
      named = true;
    } else if (!toComplete.starts_with("-") && !args.empty()) {
      const std::string& last = args.back();
      const bool longForm = last.starts_with("--") && last.size() > 2;
      const bool shortForm = last.starts_with("-") && !last.starts_with("--") && last.size() > 1;
      if ((longForm || shortForm) && !contains(last, '=')) {
        flagName = longForm ? last.substr(2) : last.substr(last.size() - 1);
        named = byPreviousWord = true;
      }
    }
    if (named) {
      const FlagDef* f = flagName.size() == 1 ? cmd.flagByShorthand(flagName[0]) : cmd.flag(flagName);
      if (!f) {
        flagError = fail("Subcommand '" + cmd.name() + "' does not support flag '" + flagName + "'");
      } else if (!(byPreviousWord && f->kind == FlagKind::Bool)) {
        valueFlag = f;
        if (byPreviousWord) args.pop_back();
      }
    }
  }

  // 4. Parse what was typed; a "--" already typed switches flag completion off.
  bool flagCompletion = true;
  if (!cmd.disableFlagParsing) {
    Args withEnd = args;
    withEnd.push_back("--");
    (void)parseFlags(cmd, withEnd);
    const size_t countWithEnd = cmd.positional.size();
    if (auto err = parseFlags(cmd, args))
      return failedAnswer("Error while parsing flags from args " + plainList(args) + ": " + err->message);
    if (countWithEnd > cmd.positional.size()) flagCompletion = false;
  }
  if (flagError && flagCompletion) return failedAnswer(flagError->message);

  // 5. A help or version request completes nothing.
  CompletionAnswer answer;
  if (flagIsTrue(cmd, "help") || (!cmd.version.empty() && flagIsTrue(cmd, "version"))) {
    answer.directive = kDirectiveNoFile;
    return answer;
  }

  // 6.
  const Args positional = cmd.disableFlagParsing ? args : cmd.positional;

  // 7. No flag of this program offers values: the shell completes file names.
  if (valueFlag && flagCompletion) return answer;

  // 8. Flag names.
  if (!valueFlag && toComplete.starts_with("-") && !contains(toComplete, '=') && flagCompletion) {
    answer.candidates = requiredFlagNames(cmd, toComplete);
    if (answer.candidates.empty()) {
      for (const auto& [name, f] : cmd.flags)
        if (!f->changed || f->kind == FlagKind::StringArray) addFlagNames(answer.candidates, *f, toComplete);
    }
    answer.directive = kDirectiveNoFile;
    if (!cmd.disableFlagParsing) return answer;
  } else {
    // 9. Subcommands, required flags, and the command's own completion function.
    answer.directive = kDirectiveDefault;
    if (!valueFlag) {
      if (positional.empty() && !anyFlagSet(cmd)) {
        bool offered = false;
        answer.candidates = subcommandCandidates(cmd, toComplete, &offered);
        if (offered) answer.directive = kDirectiveNoFile;
      }
      for (auto& c : requiredFlagNames(cmd, toComplete)) answer.candidates.push_back(std::move(c));
    }
  }
  // The command's own completion function; a command that parses no flags itself gets
  // it even for a flag name.
  if (cmd.completion) {
    Completions more = cmd.completion(cmd, positional, toComplete);
    for (auto& c : more.candidates) answer.candidates.push_back(std::move(c));
    answer.directive = more.directive;
  }
  return answer;
}

std::string renderAnswer(const CompletionAnswer& answer, bool noDescriptions) {
  std::string out;
  for (std::string c : answer.candidates) {
    // A tab parts the candidate from its description. Without a tab, find() gives npos and the
    // whole text stays.
    if (noDescriptions) c = c.substr(0, c.find('\t'));
    // The answer has one candidate per line, so a usage text of several lines must be cut after
    // its first; otherwise the rest would read as further candidates.
    c = c.substr(0, c.find('\n'));
    out += trimSpace(c) + "\n";
  }
  // The last line is a colon and the directive as a decimal number, present even when there are no
  // candidates.
  out += ':';
  out += std::to_string(answer.directive);
  out += '\n';
  return out;
}

std::string directiveLine(int directive) {
  static const struct {
    int bit;
    const char* name;
  } kNames[] = {
      {kDirectiveError, "error"},
      {kDirectiveNoSpace, "nospace"},
      {kDirectiveNoFile, "nofile"},
      {kDirectiveFilterExt, "filter-ext"},
      {kDirectiveFilterDirs, "filter-dirs"},
      {kDirectiveKeepOrder, "keep-order"},
  };
  std::string names;
  for (const auto& n : kNames) {
    // Directives are bits and may be combined; the names follow the order of the table. With none
    // of these bits set the line says "default".
    if (!(directive & n.bit)) continue;
    if (!names.empty()) names += ", ";
    names += n.name;
  }
  if (names.empty()) names = "default";
  return "Completion ended with directive: " + names;
}

std::string envVarName(const std::string& prefix, const std::string& suffix) {
  const std::string text = prefix + "_" + suffix;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = decodeUtf8(text, i, len);
    // Upper-cases ASCII letters only. "my-app" with "COMPLETION_DESCRIPTIONS" gives
    // "MY_APP_COMPLETION_DESCRIPTIONS".
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // One underscore stands for a whole character, not for each of its bytes, because the index
    // moves on by the decoded length.
    out += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  return out;
}

bool descriptionsDropped(const std::string& calledAs, const std::string& rootName,
                         const std::function<std::string(const std::string&)>& getenv) {
  if (calledAs == kRequestNoDescCmdName) return true;
  std::string value = getenv(envVarName(rootName, "COMPLETION_DESCRIPTIONS"));
  // The program's own variable wins; the shared one is asked only when the first is empty.
  if (value.empty()) value = getenv(envVarName(kSharedEnvPrefix, "COMPLETION_DESCRIPTIONS"));
  bool on = true;
  // Descriptions go only on a clear "no" such as "0" or "false". A text that parseBool() rejects
  // keeps them.
  return parseBool(value, on) && !on;
}

namespace {

// Prints a debug line to standard error and appends it to the debug file, if any.
// A debug file that opens but takes no write ends the process.
void debugLine(const std::string& line) {
  const std::string text = "[Debug] " + line;
  if (const std::string path = platform::getEnv("BASH_COMP_DEBUG_FILE"); !path.empty()) {
    bool opened = false;
    if (auto err = platform::appendToFile(path, text, opened)) {
      console::printPlain("Error: %v\n", {*err});
      std::exit(1);
    }
  }
  console::writeStderr(text);
}

Status runRequest(CommandDef& self, const Args& words) {
  // Taken first: selecting the command to complete may select this one again.
  const std::string calledAs = self.calledAs;
  CommandDef& root = *self.root();
  const CompletionAnswer answer = completionAnswer(root, words);
  // A failure is only logged; the run still prints an answer and returns success.
  if (answer.error) debugLine("[Error] " + answer.error->message + "\n");
  const bool noDesc = descriptionsDropped(calledAs, root.name(), platform::getEnv);
  // Standard output carries only the answer that the script reads; the readable directive goes to
  // standard error, so it can't be taken for a candidate.
  console::writeStdout(renderAnswer(answer, noDesc));
  console::writeStderr(directiveLine(answer.directive) + "\n");
  return std::nullopt;
}

// The completion commands take no arguments, so there is nothing to offer, and file names would
// mislead.
Completions noCompletions(CommandDef&, const Args&, const std::string&) {
  return Completions{{}, kDirectiveNoFile};
}

// The positional rule of the completion commands: no arguments at all.
Status noArgs(CommandDef& cmd, const Args& args) {
  // Words the subcommand search didn't recognise end up here, so a shell that isn't supported is
  // reported as an unknown command.
  if (!args.empty()) return fail("unknown command " + quote(args[0]) + " for " + quote(cmd.commandPath()));
  return std::nullopt;
}

Status writeScript(CommandDef& cmd, const Args&) {
  const FlagDef* f = cmd.flag("no-descriptions");
  const bool noDesc = f && f->value == "true";
  // The subcommand's own name is the shell name, so renaming a subcommand changes which script is
  // asked for.
  const std::string script = completionScript(cmd.name(), cmd.root()->name(), noDesc);
  if (!console::writeStdout(script)) return platform::fileError("write", "/dev/stdout", platform::lastSystemError());
  return std::nullopt;
}

// Picks the text by shell name; any name other than bash, zsh or fish gets the PowerShell text.
std::string shellLongDesc(const std::string& shell, const std::string& prog) {
  if (shell == "bash") {
    return "Generate the autocompletion script for the bash shell.\n"
           "\n"
           "This script depends on the 'bash-completion' package.\n"
           "If it is not installed already, you can install it via your OS's package manager.\n"
           "\n"
           "To load completions in your current shell session:\n"
           "\n"
           "\tsource <(" + prog + " completion bash)\n"
           "\n"
           "To load completions for every new session, execute once:\n"
           "\n"
           "#### Linux:\n"
           "\n"
           "\t" + prog + " completion bash > /etc/bash_completion.d/" + prog + "\n"
           "\n"
           "#### macOS:\n"
           "\n"
           "\t" + prog + " completion bash > $(brew --prefix)/etc/bash_completion.d/" + prog + "\n"
           "\n"
           "You will need to start a new shell for this setup to take effect.\n";
  }
  if (shell == "zsh") {
    return "Generate the autocompletion script for the zsh shell.\n"
           "\n"
           "If shell completion is not already enabled in your environment you will need\n"
           "to enable it.  You can execute the following once:\n"
           "\n"
           "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
           "\n"
           "To load completions in your current shell session:\n"
           "\n"
           "\tsource <(" + prog + " completion zsh)\n"
           "\n"
           "To load completions for every new session, execute once:\n"
           "\n"
           "#### Linux:\n"
           "\n"
           "\t" + prog + " completion zsh > \"${fpath[1]}/_" + prog + "\"\n"
           "\n"
           "#### macOS:\n"
           "\n"
           "\t" + prog + " completion zsh > $(brew --prefix)/share/zsh/site-functions/_" + prog + "\n"
           "\n"
           "You will need to start a new shell for this setup to take effect.\n";
  }
  if (shell == "fish") {
    return "Generate the autocompletion script for the fish shell.\n"
           "\n"
           "To load completions in your current shell session:\n"
           "\n"
           "\t" + prog + " completion fish | source\n"
           "\n"
           "To load completions for every new session, execute once:\n"
           "\n"
           "\t" + prog + " completion fish > ~/.config/fish/completions/" + prog + ".fish\n"
           "\n"
           "You will need to start a new shell for this setup to take effect.\n";
  }
  return "Generate the autocompletion script for powershell.\n"
         "\n"
         "To load completions in your current shell session:\n"
         "\n"
         "\t" + prog + " completion powershell | Out-String | Invoke-Expression\n"
         "\n"
         "To load completions for every new session, add the output of the above command\n"
         "to your powershell profile.\n";
}

}  // namespace

CommandDef& completeRequestCmd() {
  // Built on the first call and then shared. The tree keeps its address, so callers must hold it
  // by reference and not copy it.
  static CommandDef cmd = [] {
    CommandDef c;
    c.use = std::string(kRequestCmdName) + " [command-line]";
    // Calling by this alias drops the descriptions: findCommand() records it in calledAs, which
    // descriptionsDropped() compares.
    c.aliases = {kRequestNoDescCmdName};
    c.shortDesc = "Request shell completion choices for the specified command-line";
    c.longDesc = std::string(kRequestCmdName) +
                 " is a special command that is used by the shell completion logic\n"
                 "to request completion choices for the specified command-line.";
    c.hidden = true;
    // The words belong to the command line being completed. Parsing them here would take its flags
    // for flags of this command.
    c.disableFlagParsing = true;
    c.disableFlagsInUseLine = true;
    c.positionalRule = [](CommandDef&, const Args& args) -> Status {
      if (args.empty()) return fail("requires at least 1 arg(s), only received 0");
      return std::nullopt;
    };
    c.run = runRequest;
    return c;
  }();
  return cmd;
}

void attachCompletionCommand(CommandDef& root) {
  // These own the commands for the life of the program, since the tree itself holds only plain
  // pointers.
  static std::unique_ptr<CommandDef> completion;
  static std::unique_ptr<CommandDef> shells[4];
  if (!completion) {
    // The program name goes into the texts once, from the first root passed in.
    const std::string prog = root.name();
    completion = std::make_unique<CommandDef>();
    completion->use = "completion";
    completion->shortDesc = "Generate the autocompletion script for the specified shell";
    completion->longDesc = "Generate the autocompletion script for " + prog +
                           " for the specified shell.\n"
                           "See each sub-command's help for details on how to use the generated script.\n";
    completion->positionalRule = noArgs;
    completion->completion = noCompletions;
    const char* names[] = {"bash", "zsh", "fish", "powershell"};
    for (int i = 0; i < 4; ++i) {
      CommandDef& s = *(shells[i] = std::make_unique<CommandDef>());
      s.use = names[i];
      s.shortDesc = std::string("Generate the autocompletion script for ") + names[i];
      s.longDesc = shellLongDesc(names[i], prog);
      s.disableFlagsInUseLine = s.use == "bash";
      s.positionalRule = noArgs;
      s.completion = noCompletions;
      s.run = writeScript;
      // Each shell has its own copy of the flag, which writeScript() reads from the command that
      // runs.
      defineBoolFlag(s, "no-descriptions", "", false, "disable completion descriptions");
      addSubcommand(*completion, s);
    }
  }
  // Outside the guard: each call links the command again, though it is built once. Detach it with
  // removeSubcommand() before a second call, or the root lists it twice.
  addSubcommand(root, *completion);
}

}  // namespace dravo::cli
