/*
 * Checks shell completion from its small helpers up to whole requests. The first tests cover the
 * text side: variable names, directive names, the rendered answer and the generated scripts. The
 * later ones pass the words typed after the program name to completionAnswer, where the last word
 * is the one being completed and the earlier ones select the command and are parsed as its flags.
 * The completion functions of the test tree record or echo their input, which shows what a request
 * handed to them.
 */
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace dravo::cli {
namespace {

// Both parts are put in upper case and joined with "_", and each character other than an ASCII
// letter or digit becomes "_". The last row has two such characters plus the joining "_", which
// makes three in all.
TEST(Completion, EnvVarName) {
  const struct {
    std::string prefix, suffix, want;
  } cases[] = {
      {"dravo", "COMPLETION_DESCRIPTIONS", "DRAVO_COMPLETION_DESCRIPTIONS"},
      {"my-tool", "ACTIVE_HELP", "MY_TOOL_ACTIVE_HELP"},
      {"a:b.c d", "x", "A_B_C_D_X"},
      {"Tool2_x", "y", "TOOL2_X_Y"},
      {"工具", "Z", "___Z"},  // one "_" for each character, not for each byte
  };
  for (const auto& c : cases) EXPECT_EQ(envVarName(c.prefix, c.suffix), c.want) << c.prefix;
}

// The directive is a set of bits named from the lowest up: 6 is 2 + 4 and gives "nospace, nofile",
// 40 is 8 + 32, and 63 sets all six. Zero has the name "default" because no bit is left to name.
TEST(Completion, DirectiveLine) {
  const struct {
    int directive;
    std::string names;
  } cases[] = {
      {0, "default"},
      {1, "error"},
      {4, "nofile"},
      {6, "nospace, nofile"},
      {63, "error, nospace, nofile, filter-ext, filter-dirs, keep-order"},
      {40, "filter-ext, keep-order"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(directiveLine(c.directive), "Completion ended with directive: " + c.names) << c.directive;
}

// Each candidate is cut at its first newline and then trimmed at both ends, so "two\nlines\tdesc"
// loses its description along with the second line, and "empty\t" loses its tab. Spaces next to an
// inner tab stay when descriptions are kept. Without descriptions the text is cut at the tab
// before trimming, which removes those spaces too: "padded \t  desc" becomes "padded".
TEST(Completion, RenderAnswerTrimsAndCutsCandidates) {
  CompletionAnswer a;
  a.candidates = {
      "plain",
      "word\tits description",
      "  padded \t  desc  ",
      "two\nlines\tdesc",                 // only the first line reaches the script
      "multi\tline\ndescription",
      "\xe3\x80\x80wide\xc2\xa0\t\xe2\x80\x83x\xe3\x80\x80",  // Unicode spaces around
      "empty\t",
      "中文\t描述",
  };
  // 36 combines the bits 4 and 32. The number is written undecoded after a colon as the last line,
  // and an answer without candidates still has that line.
  a.directive = 36;
  EXPECT_EQ(renderAnswer(a, false),
            "plain\nword\tits description\npadded \t  desc\ntwo\nmulti\tline\n"
            "wide\xc2\xa0\t\xe2\x80\x83x\nempty\n中文\t描述\n:36\n");
  EXPECT_EQ(renderAnswer(a, true), "plain\nword\npadded\ntwo\nmulti\nwide\nempty\n中文\n:36\n");
  EXPECT_EQ(renderAnswer(CompletionAnswer{}, false), ":0\n");
}

// The program's own variable is consulted first, and the shared one counts only when the first is
// empty. "off" is not a recognised false value but still hides a shared "false", so descriptions
// stay. Spelling matters: "False" is accepted and "FaLse" is not.
TEST(Completion, DescriptionsDropped) {
  std::map<std::string, std::string> env;
  // Holds env by reference, so each later assignment to env changes what the lookup returns. A
  // missing variable reads as an empty string, the same as one set to nothing.
  const auto getenv = [&env](const std::string& name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  EXPECT_FALSE(descriptionsDropped("__complete", "dravo", getenv));
  EXPECT_TRUE(descriptionsDropped("__completeNoDesc", "dravo", getenv));
  const struct {
    std::string own, shared;
    bool dropped;
  } cases[] = {
      {"false", "", true},  {"0", "", true},       {"f", "", true},     {"False", "", true},
      {"true", "false", false}, {"", "false", true}, {"", "0", true},  {"off", "false", false},
      {"", "yes", false},   {"FaLse", "", false},   {"", "", false},
  };
  for (const auto& c : cases) {
    env = {{"DRAVO_COMPLETION_DESCRIPTIONS", c.own}, {"CLI_COMPLETION_DESCRIPTIONS", c.shared}};
    EXPECT_EQ(descriptionsDropped("__complete", "dravo", getenv), c.dropped) << c.own << "/" << c.shared;
    // The request word alone decides here, whatever the two variables hold.
    EXPECT_TRUE(descriptionsDropped("__completeNoDesc", "dravo", getenv));
  }
  // the variable is named after the program
  env = {{"MY_TOOL_COMPLETION_DESCRIPTIONS", "false"}};
  EXPECT_TRUE(descriptionsDropped("__complete", "my-tool", getenv));
  EXPECT_FALSE(descriptionsDropped("__complete", "dravo", getenv));
}

// The program name contains "-" and ":" on purpose, since neither can be kept in every identifier
// the scripts need.
TEST(Completion, ScriptsAreFilledForTheProgram) {
  // Matches a template marker such as {{NAME}} that was left unfilled.
  const std::regex placeholder(R"(\{\{[A-Z_]+\}\})");
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    const std::string s = completionScript(shell, "my-tool:x", false);
    // The size check comes first because an empty script would pass the search for leftover
    // markers.
    ASSERT_GT(s.size(), 1000u) << shell;
    EXPECT_FALSE(std::regex_search(s, placeholder)) << shell;
    EXPECT_NE(s.find("__complete"), std::string::npos) << shell;
    // "__complete" is also the beginning of "__completeNoDesc", so the check above holds for both
    // kinds of script. This one and the next tell them apart.
    EXPECT_EQ(s.find("__completeNoDesc"), std::string::npos) << shell;
    EXPECT_NE(completionScript(shell, "my-tool:x", true).find("__completeNoDesc"), std::string::npos) << shell;
  }
  // bash and zsh keep the name in function names; fish and PowerShell cannot
  EXPECT_NE(completionScript("bash", "my-tool:x", false).find("complete -o default -F __start_my-tool:x my-tool:x"),
            std::string::npos);
  EXPECT_NE(completionScript("zsh", "my-tool:x", false).find("compdef _my-tool:x my-tool:x"), std::string::npos);
  // The command after -c keeps its real name, while the function and variable names are built from
  // a form with "_" for "-" and ":".
  const std::string fish = completionScript("fish", "my-tool:x", false);
  EXPECT_NE(fish.find("complete -c my-tool:x -f -a '(__my_tool_x_complete)'"), std::string::npos);
  EXPECT_NE(fish.find("MY_TOOL_X_ACTIVE_HELP=0"), std::string::npos);
  const std::string ps = completionScript("powershell", "my-tool:x", false);
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'my-tool:x', 'my-tool:x.exe', '.\\my-tool:x', "
                    "'.\\my-tool:x.exe', './my-tool:x', './my-tool:x.exe' -ScriptBlock ${__my_tool_xCompleterBlock}"),
            std::string::npos);
  EXPECT_NE(ps.find("$env:MY_TOOL_X_ACTIVE_HELP = 0"), std::string::npos);
  // The unchanged name must not run into a "_", which would mean that an identifier was built from
  // it instead of from the converted form.
  EXPECT_EQ(ps.find("my-tool:x_"), std::string::npos);
}

// A small tree for the request run: a root with a command whose flag parsing is off
// and a command with a completion function that records what it was given.
struct Tree {
  // Each completion function returns its own directive, KeepOrder for raw and FilterExt for files,
  // so an answer shows which function supplied it.
  CommandDef root, raw, files;
  Args seenArgs;
  std::string seenToComplete;
  Tree() {
    root.use = "prog";
    raw.use = "raw";
    raw.shortDesc = "passes everything on";
    raw.disableFlagParsing = true;
    raw.run = [](CommandDef&, const Args&) -> Status { return std::nullopt; };
    // Packs the argument count and the word into the candidate itself, so the test can read them
    // from the answer without extra state.
    raw.completion = [](CommandDef&, const Args& args, const std::string& t) {
      return Completions{{"from-raw " + std::to_string(args.size()) + " " + t}, kDirectiveKeepOrder};
    };
    defineStringFlag(raw, "level", "l", "", "how much");
    files.use = "files";
    files.shortDesc = "takes files";
    files.run = [](CommandDef&, const Args&) -> Status { return std::nullopt; };
    // Captures this to write the seen fields, so the fixture must not be copied or moved once it
    // is built.
    files.completion = [this](CommandDef&, const Args& args, const std::string& t) {
      seenArgs = args;
      seenToComplete = t;
      return Completions{{"ext\tan extension"}, kDirectiveFilterExt};
    };
    defineStringFlag(files, "mode", "m", "", "the mode");
    defineBoolFlag(files, "quiet", "q", false, "say nothing");
    addSubcommand(root, raw);
    addSubcommand(root, files);
  }
};

TEST(CompletionAnswer, CommandWithFlagParsingOffAlsoAsksItsFunction) {
  Tree t;
  // flag names first, then the command's own function, whose directive wins
  const CompletionAnswer a = completionAnswer(t.root, {"raw", "x", "--l"});
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.candidates, (std::vector<std::string>{"--level\thow much", "from-raw 1 --l"}));
  EXPECT_EQ(a.directive, kDirectiveKeepOrder);
  EXPECT_EQ(t.raw.flag("help"), nullptr);  // no help flag for a command that parses nothing
}

TEST(CompletionAnswer, CompletionFunctionGetsPositionalArgumentsAndTheWord) {
  Tree t;
  // "x" is split off as the word to complete. From the rest, "-q" is consumed as a flag and "--"
  // is dropped, while "-c" comes after the "--" and is therefore positional. That leaves a, b and
  // -c.
  CompletionAnswer a = completionAnswer(t.root, {"files", "a", "-q", "b", "--", "-c", "x"});
  EXPECT_FALSE(a.error);
  EXPECT_EQ(t.seenArgs, (Args{"a", "b", "-c"}));
  EXPECT_EQ(t.seenToComplete, "x");
  EXPECT_EQ(a.candidates, (std::vector<std::string>{"ext\tan extension"}));
  EXPECT_EQ(a.directive, kDirectiveFilterExt);

  // a bool flag named by the previous word stays among the parsed words
  a = completionAnswer(t.root, {"files", "-q", "y"});
  EXPECT_EQ(t.seenArgs, Args{});
  EXPECT_EQ(t.seenToComplete, "y");
  EXPECT_EQ(t.files.flag("quiet")->value, "true");
}

TEST(CompletionAnswer, FlagValueIsNotHandedToTheFunction) {
  Tree t;
  // A marker that the function of files would overwrite if it were called, so finding it intact at
  // the end proves that no request reached it.
  t.seenToComplete = "untouched";
  // Three ways to be in the middle of a flag value: an empty next word, text after "=", and a
  // group in which q takes nothing and m takes the next word. The mode flag has no completion of
  // its own, so the answer is empty with the default directive.
  for (const Args& words : {Args{"files", "-m", ""}, Args{"files", "--mode=ab"}, Args{"files", "-qm", "x"}}) {
    const CompletionAnswer a = completionAnswer(t.root, words);
    EXPECT_FALSE(a.error) << ::testing::PrintToString(words);
    EXPECT_TRUE(a.candidates.empty()) << ::testing::PrintToString(words);
    EXPECT_EQ(a.directive, kDirectiveDefault) << ::testing::PrintToString(words);
  }
  EXPECT_EQ(t.seenToComplete, "untouched");
}

TEST(CompletionAnswer, UnknownFlagIsIgnoredAfterDoubleDash) {
  Tree t;
  // Before a "--", a word with "=" is split into flag name and value, and an unknown name ends the
  // request with an error that quotes the name without dashes.
  CompletionAnswer a = completionAnswer(t.root, {"files", "--bogus="});
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->message, "Subcommand 'files' does not support flag 'bogus'");
  // After "--" the same word no longer has to name a known flag, so the request goes on to the
  // command's function.
  a = completionAnswer(t.root, {"files", "--", "--bogus="});
  EXPECT_FALSE(a.error);
  EXPECT_EQ(t.seenArgs, Args{});
  EXPECT_EQ(t.seenToComplete, "");  // what followed the "="
}

TEST(CompletionAnswer, SubcommandsOnlyWithoutArgumentsOrFlags) {
  Tree t;
  // An empty last word matches every subcommand. They come back sorted by name although raw was
  // attached first, each with its description after a tab, and the directive turns file completion
  // off.
  CompletionAnswer a = completionAnswer(t.root, {""});
  EXPECT_EQ(a.candidates, (std::vector<std::string>{"files\ttakes files", "raw\tpasses everything on"}));
  EXPECT_EQ(a.directive, kDirectiveNoFile);
  // The word filters by prefix, so "r" leaves only raw.
  a = completionAnswer(t.root, {"r"});
  EXPECT_EQ(a.candidates, (std::vector<std::string>{"raw\tpasses everything on"}));
}

}  // namespace
}  // namespace dravo::cli
