// The command tree and its flags: declaration, parsing, required check, listing.
#include "cli/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::cli {

// ---- the tree ----------------------------------------------------------------

std::string CommandDef::name() const {
  // The name is the text of `use` before its first space, so "pack DIR FILE" gives "pack"; without
  // a space it is all of `use`.
  const auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string CommandDef::commandPath() const {
  if (parent) return parent->commandPath() + " " + name();
  return name();
}

// Calls isAvailable on each child, which in turn calls this on its own children, so a group counts
// when something usable stands anywhere below it through available commands.
bool CommandDef::hasAvailableSubcommands() const {
  return std::any_of(subcommands.begin(), subcommands.end(),
                     [](const CommandDef* c) { return c->isAvailable(); });
}

bool CommandDef::isAvailable() const {
  if (hidden) return false;
  // The parent's help command is left out here, so a command whose one child is its help command
  // does not count as having subcommands. subcommandCandidates lets it back in explicitly.
  if (parent && parent->helpCommand == this) return false;
  return runnable() || hasAvailableSubcommands();
}

bool CommandDef::hasVisibleFlags() const { return !flags.empty(); }

FlagDef* CommandDef::flag(const std::string& longName) const {
  const auto it = flags.find(longName);
  return it == flags.end() ? nullptr : it->second.get();
}

FlagDef* CommandDef::flagByShorthand(char c) const {
  const auto it = shorthands.find(c);
  return it == shorthands.end() ? nullptr : it->second;
}

CommandDef* CommandDef::root() {
  CommandDef* c = this;
  while (c->parent) c = c->parent;
  return c;
}

namespace {

// Recomputes the width from nothing, which a removal needs because the longest name may be the one
// that went; addSubcommand can only raise it.
void updateLongestName(CommandDef& parent) {
  parent.longestSubcommandName = 0;
  for (const auto* c : parent.subcommands)
    parent.longestSubcommandName = std::max(parent.longestSubcommandName, c->name().size());
}

// For mistakes in the flag declarations, not in what the user typed: it ends the process, while
// user errors come back as a Status.
[[noreturn]] void programmingError(const std::string& what) {
  std::fputs(("dravo: " + what + "\n").c_str(), stderr);
  std::abort();
}

// Shared by the three define functions. The checks run before anything is stored, and a name or
// shorthand may be declared once per command.
FlagDef& addFlag(CommandDef& cmd, const std::string& name, const std::string& shorthand,
                 FlagKind kind, const std::string& defValue, const std::string& usage) {
  if (cmd.flags.count(name)) programmingError("flag redefined: " + name);
  if (shorthand.size() > 1) programmingError("shorthand is more than one character: " + shorthand);
  if (!shorthand.empty() && cmd.shorthands.count(shorthand[0]))
    programmingError("shorthand redefined: " + shorthand);
  auto f = std::make_unique<FlagDef>();
  f->name = name;
  f->shorthand = shorthand;
  f->kind = kind;
  f->defValue = defValue;
  f->value = defValue;
  f->usage = usage;
  FlagDef& ref = *f;
  cmd.flags.emplace(name, std::move(f));
  // The shorthand table borrows the flag that cmd.flags owns. The pointer stays valid as that
  // table grows, since the FlagDef lives on the heap, but removing the flag would leave it
  // dangling.
  if (!shorthand.empty()) cmd.shorthands.emplace(shorthand[0], &ref);
  return ref;
}

}  // namespace

// Links both ways without taking ownership, so the child must outlive its place in the tree.
// Clearing `sorted` makes the next sortSubcommands sort again.
void addSubcommand(CommandDef& parent, CommandDef& child) {
  parent.subcommands.push_back(&child);
  child.parent = &parent;
  parent.longestSubcommandName = std::max(parent.longestSubcommandName, child.name().size());
  parent.sorted = false;
}

void removeSubcommand(CommandDef& parent, CommandDef& child) {
  auto& subs = parent.subcommands;
  const auto it = std::find(subs.begin(), subs.end(), &child);
  // A command that is not a child of this parent is left as it is, its own parent link included.
  if (it == subs.end()) return;
  subs.erase(it);
  child.parent = nullptr;
  updateLongestName(parent);
}

void sortSubcommands(CommandDef& cmd) {
  if (cmd.sorted) return;
  std::stable_sort(cmd.subcommands.begin(), cmd.subcommands.end(),
                   [](const CommandDef* a, const CommandDef* b) { return a->name() < b->name(); });
  cmd.sorted = true;
}

// Each candidate is the name, a tab and the short description. `offered` becomes true as soon as
// there is a subcommand to offer, even if none matches the prefix; it is not set to false here, so
// the caller must initialise it.
std::vector<std::string> subcommandCandidates(CommandDef& cmd, const std::string& prefix, bool* offered) {
  sortSubcommands(cmd);
  std::vector<std::string> out;
  for (const CommandDef* sub : cmd.subcommands) {
    if (!sub->isAvailable() && sub != cmd.helpCommand) continue;
    if (offered) *offered = true;
    // rfind with position 0 tests the start of the name alone; an empty prefix matches every name.
    if (sub->name().rfind(prefix, 0) == 0) out.push_back(sub->name() + "\t" + sub->shortDesc);
  }
  return out;
}

// ---- flag declaration --------------------------------------------------------

void defineStringFlag(CommandDef& cmd, const std::string& name, const std::string& shorthand,
                      const std::string& defValue, const std::string& usage) {
  addFlag(cmd, name, shorthand, FlagKind::String, defValue, usage);
}

void defineBoolFlag(CommandDef& cmd, const std::string& name, const std::string& shorthand,
                    bool defValue, const std::string& usage) {
  addFlag(cmd, name, shorthand, FlagKind::Bool, defValue ? "true" : "false", usage);
}

void defineStringArrayFlag(CommandDef& cmd, const std::string& name, const std::string& shorthand,
                           const std::string& usage) {
  addFlag(cmd, name, shorthand, FlagKind::StringArray, "[]", usage);
}

void markFlagRequired(CommandDef& cmd, const std::string& name) {
  FlagDef* f = cmd.flag(name);
  if (!f) programmingError("no such flag to mark required: " + name);
  f->required = true;
}

// Existing flags named "help" or "version" are kept, so a second call adds nothing. Call it after
// the command's own flags are defined: a later definition of the same name or shorthand would
// abort in addFlag.
void addHelpAndVersionFlags(CommandDef& cmd) {
  if (!cmd.flag("help")) {
    // A shorthand already taken stays with its flag, and the help flag then has its long form
    // alone.
    const std::string sh = cmd.flagByShorthand('h') ? "" : "h";
    defineBoolFlag(cmd, "help", sh, false, "help for " + cmd.name());
  }
  if (!cmd.version.empty() && !cmd.flag("version")) {
    const std::string sh = cmd.flagByShorthand('v') ? "" : "v";
    defineBoolFlag(cmd, "version", sh, false, "version for " + cmd.name());
  }
}

// ---- parsing -----------------------------------------------------------------

bool parseBool(const std::string& t, bool& out) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    out = false;
    return true;
  }
  return false;
}

namespace {

std::string displayName(const FlagDef& f) {
  if (!f.shorthand.empty()) return "-" + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

// Stores a value according to the flag's kind and marks it changed, which checkRequiredFlags
// relies on. A refused Bool value leaves the flag as it was.
Status setFlag(FlagDef& f, const std::string& value) {
  if (f.kind == FlagKind::Bool) {
    bool b;
    if (!parseBool(value, b)) {
      return fail("invalid argument " + quote(value) + " for " + quote(displayName(f)) +
                  " flag: bool: parsing " + quote(value) + ": invalid syntax");
    }
    // Stored in one spelling, so "T" and "1" both read as "true" afterwards.
    f.value = b ? "true" : "false";
  } else if (f.kind == FlagKind::StringArray) {
    // The first value given replaces what the list held before, and later ones add to it. Values
    // are not split at commas: "a,b" then "c" gives two elements, shown as "[a,b,c]".
    if (!f.changed) f.values.clear();
    f.values.push_back(value);
    f.value = "[";
    for (size_t i = 0; i < f.values.size(); ++i) f.value += (i ? "," : "") + f.values[i];
    f.value += "]";
  } else {
    f.value = value;
  }
  f.changed = true;
  return std::nullopt;
}

// Parses one "--name[=value]" argument; may consume the next argument.
Status parseLong(CommandDef& cmd, const std::string& arg, const Args& args, size_t& i) {
  const std::string rest = arg.substr(2);
  if (rest.empty() || rest[0] == '-' || rest[0] == '=') return fail("bad flag syntax: " + arg);
  const auto eq = rest.find('=');
  // Without "=", eq is npos and substr takes the whole rest. The first "=" divides: "--out=a=b"
  // gives the name "out" and the value "a=b", and "--out=" an empty value.
  const std::string name = rest.substr(0, eq);
  FlagDef* f = cmd.flag(name);
  if (!f) return fail("unknown flag: --" + name);
  std::string value;
  if (eq != std::string::npos) {
    value = rest.substr(eq + 1);
  } else if (f->kind == FlagKind::Bool) {
    // A Bool flag never takes the next argument: in "--force false" the word "false" is left to be
    // a positional argument.
    value = "true";
  } else if (i + 1 < args.size()) {
    // Advancing the caller's index keeps parseFlags from reading the value again. The next
    // argument is taken whatever it looks like, even "--" or another flag.
    value = args[++i];
  } else {
    return fail("flag needs an argument: " + arg);
  }
  return setFlag(*f, value);
}

// Parses one "-abc" group of shorthands; may consume the next argument.
Status parseShortGroup(CommandDef& cmd, const std::string& arg, const Args& args, size_t& i) {
  std::string group = arg.substr(1);
  while (!group.empty()) {
    // Test runners hand their own "-test.NAME" settings to the program they start; skipping
    // them lets a command line parse the same under such a runner as on its own.
    if (group.rfind("test.", 0) == 0) return std::nullopt;
    const char c = group[0];
    FlagDef* f = cmd.flagByShorthand(c);
    if (!f) {
      return fail("unknown shorthand flag: " + quoteChar(static_cast<unsigned char>(c)) + " in -" +
                  group);
    }
    std::string value;
    // Needs a character after the "=": "-o=x" gives "x", while for a flag that is not Bool "-o="
    // falls through to the attached form and gives "=".
    if (group.size() > 2 && group[1] == '=') {
      value = group.substr(2);
      group.clear();
    } else if (f->kind == FlagKind::Bool) {
      value = "true";
      // Only a Bool flag lets the group go on. "-vofile", with v a Bool and o a String, sets v,
      // then gives o the value "file"; the other branches use up the whole group.
      group.erase(0, 1);
    } else if (group.size() > 1) {
      value = group.substr(1);
      group.clear();
    } else if (i + 1 < args.size()) {
      value = args[++i];
      group.clear();
    } else {
      return fail("flag needs an argument: " + quoteChar(static_cast<unsigned char>(c)) + " in -" +
                  group);
    }
    if (auto err = setFlag(*f, value)) return err;
  }
  return std::nullopt;
}

}  // namespace

// Flags and positional arguments may be mixed in any order. Positional arguments start afresh on
// each call, while flag values and their `changed` marks stay from earlier calls. On an error,
// flags already read keep their new values.
Status parseFlags(CommandDef& cmd, const Args& args) {
  cmd.positional.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument are positional.
    if (a.size() < 2 || a[0] != '-') {
      cmd.positional.push_back(a);
    } else if (a == "--") {
      cmd.positional.insert(cmd.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a[1] == '-') {
      if (auto err = parseLong(cmd, a, args, i)) return err;
    } else {
      if (auto err = parseShortGroup(cmd, a, args, i)) return err;
    }
  }
  return std::nullopt;
}

Status checkRequiredFlags(CommandDef& cmd) {
  std::string missing;
  for (const auto& [name, f] : cmd.flags) {
    // Tests whether the flag was given, not its value: one set explicitly to its default or to an
    // empty string satisfies the requirement.
    if (f->required && !f->changed) {
      // The joint closes one quote and opens the next; the outer quotes come with the message:
      // required flag(s) "in", "out" not set.
      if (!missing.empty()) missing += "\", \"";
      missing += name;
    }
  }
  if (missing.empty()) return std::nullopt;
  return fail("required flag(s) \"" + missing + "\" not set");
}

// Works in two passes, since the column of the descriptions depends on the longest flag part,
// known only after all lines are built.
std::string flagUsages(const CommandDef& cmd) {
  struct Line {
    std::string part, usage;
  };
  std::vector<Line> lines;
  size_t longest = 0;
  for (const auto& [name, f] : cmd.flags) {
    Line l;
    // Six spaces stand in for "  -x, ", so the long names line up with or without a shorthand.
    l.part = f->shorthand.empty() ? "      --" + name : "  -" + f->shorthand + ", --" + name;
    std::string usage = f->usage;
    std::string typeWord = f->kind == FlagKind::String ? "string" : f->kind == FlagKind::StringArray ? "stringArray" : "";
    // A pair of backquotes in the usage names the value: "write to `file`" shows the type word
    // "file" and the text "write to file". A single backquote is left as it stands.
    const auto q1 = usage.find('`');
    const auto q2 = q1 == std::string::npos ? q1 : usage.find('`', q1 + 1);
    if (q2 != std::string::npos) {
      typeWord = usage.substr(q1 + 1, q2 - q1 - 1);
      usage = usage.substr(0, q1) + typeWord + usage.substr(q2 + 1);
    }
    if (!typeWord.empty()) l.part += " " + typeWord;
    // A default that amounts to nothing set (empty, "[]" or "false") is not shown.
    const bool zeroDefault = f->kind == FlagKind::String        ? f->defValue.empty()
                             : f->kind == FlagKind::StringArray ? f->defValue == "[]"
                                                                : f->defValue == "false";
    if (!zeroDefault) usage += f->kind == FlagKind::String ? " (default " + quote(f->defValue) + ")"
                                                           : " (default " + f->defValue + ")";
    l.usage = usage;
    longest = std::max(longest, l.part.size());
    lines.push_back(std::move(l));
  }
  // Three spaces follow the longest part: with parts of 12 and 20 characters, both descriptions
  // start after 23.
  const size_t column = longest + 3;
  std::string out;
  for (const auto& l : lines) {
    out += l.part;
    out.append(column - l.part.size(), ' ');
    for (char ch : l.usage) {
      out += ch;
      // Further lines of a description are indented to the same column.
      if (ch == '\n') out.append(column, ' ');
    }
    out += '\n';
  }
  return out;
}

// ---- command selection -------------------------------------------------------

namespace {

bool isBoolLong(const CommandDef& cmd, const std::string& name) {
  const FlagDef* f = cmd.flag(name);
  return f && f->kind == FlagKind::Bool;
}

bool isBoolShort(const CommandDef& cmd, char c) {
  const FlagDef* f = cmd.flagByShorthand(c);
  return f && f->kind == FlagKind::Bool;
}

// Whether an argument is read by the scan as a flag that is followed by its value.
bool takesValue(const CommandDef& cmd, const std::string& s) {
  // An unknown flag counts as taking a value too, so in "--nope x" the "x" is skipped. A bare "--"
  // would also pass this test, which is why the callers check for it first.
  if (s.rfind("--", 0) == 0 && s.find('=') == std::string::npos && !isBoolLong(cmd, s.substr(2)))
    return true;
  return s.size() == 2 && s[0] == '-' && s[1] != '=' && !isBoolShort(cmd, s[1]);
}

// Removes the first occurrence of word that the scan does not skip.
Args argsWithout(const CommandDef& cmd, const Args& args, const std::string& word) {
  // Uses the same skipping rules as commandWords, so a flag's value that equals the command's name
  // stays: with a String flag "out", "--out zip zip" loses the second "zip".
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (takesValue(cmd, s)) {
      ++i;
      continue;
    }
    if (!s.empty() && s[0] == '-') continue;
    if (s == word) {
      Args out(args.begin(), args.begin() + static_cast<long>(i));
      out.insert(out.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

// Edit distance with two rows instead of the full table: prev[j] is the cost of turning the first
// i-1 characters of a into the first j of b. "zpi" to "zip" costs 2, as swapped neighbours count
// as two substitutions.
size_t levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap after each row leaves the finished one in prev; for an empty a it is still the first
  // row, which gives b's length.
  return prev[b.size()];
}

// Names of the available subcommands close to what was typed: within the suggestion
// distance (case folded) or starting with it.
std::vector<std::string> suggestionsFor(CommandDef& root, const std::string& typed) {
  // A distance of 0 or less means unset and becomes 2, which also keeps the cast to size_t below
  // from turning a negative number into a huge limit.
  if (root.suggestionDistance <= 0) root.suggestionDistance = 2;
  const std::string t = asciiLower(typed);
  std::vector<std::string> out;
  for (const CommandDef* c : root.subcommands) {
    if (!c->isAvailable()) continue;
    const std::string n = asciiLower(c->name());
    if (levenshtein(t, n) <= static_cast<size_t>(root.suggestionDistance) || n.rfind(t, 0) == 0)
      out.push_back(c->name());
  }
  return out;
}

std::string suggestionText(CommandDef& root, const std::string& typed) {
  std::string out;
  for (const auto& name : suggestionsFor(root, typed)) out += "\t" + name + "\n";
  return out.empty() ? "" : "\n\nDid you mean this?\n" + out;
}

}  // namespace

// Collects the words that may name a command, reading flags by the definitions of `cmd` alone;
// nothing is set or reported here.
Args commandWords(const CommandDef& cmd, const Args& args) {
  Args words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (takesValue(cmd, s)) {
      // The scan ends when at most one argument follows the flag, since that one would be its
      // value and no word can come after it.
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// Goes down the tree one word at a time, matching names and aliases. Each step removes the matched
// word from `rest`, so the loop ends, and what remains, flags included, goes to the command found.
FindResult findCommand(CommandDef& start, const Args& args) {
  CommandDef* c = &start;
  Args rest = args;
  for (;;) {
    const Args words = commandWords(*c, rest);
    if (words.empty()) break;
    CommandDef* next = nullptr;
    for (CommandDef* sub : c->subcommands) {
      if (sub->name() == words[0] ||
          std::find(sub->aliases.begin(), sub->aliases.end(), words[0]) != sub->aliases.end()) {
        next = sub;
        break;
      }
    }
    if (!next) break;
    next->calledAs = words[0];
    // Must use the flags of the current command, before c moves on, because they decided which
    // word came first.
    rest = argsWithout(*c, rest, words[0]);
    c = next;
  }
  FindResult r{c, rest, std::nullopt};
  // Only a root with subcommands and no positional rule rejects a leftover word here. Below the
  // root, or with a rule, leftover words are returned in the result without an error.
  if (!c->positionalRule && !c->parent && !c->subcommands.empty()) {
    const Args words = commandWords(*c, rest);
    if (!words.empty()) {
      r.error = fail("unknown command " + quote(words[0]) + " for " + quote(c->commandPath()),
                     suggestionText(*c, words[0]));
    }
  }
  return r;
}

}  // namespace dravo::cli
