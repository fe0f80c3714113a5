/*
 * Checks flag parsing, command lookup and help text by comparing results with exact literal
 * values. The fixtures build a small command tree whose nodes are plain members, and the tree
 * refers to them by address, which is why some tests compare against &t.root or &t.hidden. Parsing
 * writes values and changed marks into the flags of a command, and lookup and rendering can alter
 * the root as well, so the table tests build a new fixture for every row. A Status converts to
 * true when it holds an error, so ASSERT_FALSE on a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/help.h"

namespace dravo::cli {
namespace {

// A fresh upload-like command for every test: the parser keeps state in the flags.
struct UploadLike {
  // Attaching cmd links the two members to each other, so the fixture has to stay where it was
  // constructed. A copy would carry links to the members of the original.
  CommandDef root, cmd;
  UploadLike() {
    root.use = "dravo";
    root.version = "1.0.0";
    cmd.use = "upload";
    cmd.shortDesc = "上传文件";
    cmd.run = [](CommandDef&, const Args&) -> Status { return std::nullopt; };
    addSubcommand(root, cmd);
    defineStringFlag(cmd, "file", "f", "", "需要上传的文件");
    defineStringFlag(cmd, "repos", "r", "", "文件所在仓库");
    defineStringFlag(cmd, "group", "g", "", "文件在仓库中的组");
    defineStringFlag(cmd, "version", "v", "", "文件版本");
    defineBoolFlag(cmd, "no_latest", "", false, "不使用最新版本标记");
    // The marking order differs from the order in the error text: the missing names are later
    // reported alphabetically, as group, repos, version.
    for (const char* n : {"file", "repos", "group", "version"}) markFlagRequired(cmd, n);
    // This comes after the command's own flags because the helper looks at what is already
    // defined. Here "version" is an ordinary string flag with shorthand v and has to survive the
    // call unchanged, while help is added with shorthand h.
    addHelpAndVersionFlags(cmd);
  }
};

// A string flag takes the rest of its word or, if nothing is left, the next word, even one that
// looks like a flag: "--file --repos" stores "--repos". A bool flag never takes the next word, so
// in "--no_latest false" the flag becomes true and "false" turns positional.
TEST(ParseFlags, AcceptedForms) {
  struct Case {
    Args args;
    std::string file, group, version, noLatest, help;
    Args positional;
  };
  // Short flags are read letter by letter. "-file a.txt" is f with the value "ile", which leaves
  // a.txt positional. An "=" after the letter is dropped only when text follows it: "-v=1.0" gives
  // "1.0", but "-f=" gives "=". Words starting with "-test." are skipped, and in "-htest.whatever"
  // the h is applied before the rest is ignored. A lone "-" and an empty word count as positional,
  // and "--" makes everything after it positional.
  const Case cases[] = {
      {{"-f", "a.txt", "-g", "app", "-v", "1.0"}, "a.txt", "app", "1.0", "false", "false", {}},
      {{"--file=a.txt", "-gapp", "-v=1.0"}, "a.txt", "app", "1.0", "false", "false", {}},
      {{"--file", "a.txt", "--file", "b.txt"}, "b.txt", "", "", "false", "false", {}},
      {{"--file="}, "", "", "", "false", "false", {}},
      {{"--file", "--repos"}, "--repos", "", "", "false", "false", {}},
      {{"-fx"}, "x", "", "", "false", "false", {}},
      {{"-f="}, "=", "", "", "false", "false", {}},
      {{"-fr"}, "r", "", "", "false", "false", {}},
      {{"-file", "a.txt"}, "ile", "", "", "false", "false", {"a.txt"}},
      {{"--no_latest", "false"}, "", "", "", "true", "false", {"false"}},
      {{"--no_latest=0"}, "", "", "", "false", "false", {}},
      {{"--no_latest=T"}, "", "", "", "true", "false", {}},
      {{"-h=false"}, "", "", "", "false", "false", {}},
      {{"--", "-f", "a.txt"}, "", "", "", "false", "false", {"-f", "a.txt"}},
      {{"a", "-", "", "-f", "x", "b"}, "x", "", "", "false", "false", {"a", "-", "", "b"}},
      {{"-test.v", "-f", "a"}, "a", "", "", "false", "false", {}},
      {{"-htest.whatever"}, "", "", "", "false", "true", {}},
  };
  for (const auto& c : cases) {
    UploadLike u;
    // ASSERT leaves the whole test at the first rejected row, whereas the EXPECT lines below let
    // the other rows run. The printed arguments identify the row in either case.
    ASSERT_FALSE(parseFlags(u.cmd, c.args)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(u.cmd.flag("file")->value, c.file) << ::testing::PrintToString(c.args);
    EXPECT_EQ(u.cmd.flag("group")->value, c.group) << ::testing::PrintToString(c.args);
    EXPECT_EQ(u.cmd.flag("version")->value, c.version) << ::testing::PrintToString(c.args);
    EXPECT_EQ(u.cmd.flag("no_latest")->value, c.noLatest) << ::testing::PrintToString(c.args);
    EXPECT_EQ(u.cmd.flag("help")->value, c.help) << ::testing::PrintToString(c.args);
    EXPECT_EQ(u.cmd.positional, c.positional) << ::testing::PrintToString(c.args);
  }
}

// Inside a group of short flags, the error quotes only the part not yet consumed: "-h0" applies h
// and then complains about '0' in -0, and "-hf" complains about 'f' in -f. A single dash before a
// long name is still read by letters, so "-no_latest" fails at 'n'. The last two rows show that a
// help flag does not hide an unknown flag, whichever comes first.
TEST(ParseFlags, Errors) {
  const struct {
    Args args;
    std::string want;
  } cases[] = {
      {{"--file"}, "flag needs an argument: --file"},
      {{"-f"}, "flag needs an argument: 'f' in -f"},
      {{"-hf"}, "flag needs an argument: 'f' in -f"},
      {{"--File", "x"}, "unknown flag: --File"},
      {{"--no-latest"}, "unknown flag: --no-latest"},
      {{"--foo=bar"}, "unknown flag: --foo"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-h0"}, "unknown shorthand flag: '0' in -0"},
      {{"-no_latest"}, "unknown shorthand flag: 'n' in -no_latest"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--no_latest=yes"},
       "invalid argument \"yes\" for \"--no_latest\" flag: bool: parsing \"yes\": invalid syntax"},
      {{"--no_latest="},
       "invalid argument \"\" for \"--no_latest\" flag: bool: parsing \"\": invalid syntax"},
      {{"--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: bool: parsing \"maybe\": invalid syntax"},
      {{"-h", "--foo"}, "unknown flag: --foo"},
      {{"--foo", "-h"}, "unknown flag: --foo"},
  };
  for (const auto& c : cases) {
    UploadLike u;
    const Status err = parseFlags(u.cmd, c.args);
    // The message is read through err on the next line, which is valid only when an error is
    // present, so this has to be an ASSERT.
    ASSERT_TRUE(err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err->message, c.want);
  }
}

// The required check looks at whether a flag was set, not at its value. "--no_latest=false"
// repeats the default and "-f" is given an empty text, yet both are marked as changed.
TEST(ParseFlags, ChangedMarkAndRequiredCheck) {
  UploadLike u;
  ASSERT_FALSE(parseFlags(u.cmd, {"--no_latest=false", "-f", ""}));
  EXPECT_TRUE(u.cmd.flag("no_latest")->changed);
  EXPECT_TRUE(u.cmd.flag("file")->changed);  // the empty text counts as set
  const Status err = checkRequiredFlags(u.cmd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "required flag(s) \"group\", \"repos\", \"version\" not set");
  // The second parse runs on the same command and supplies only the three missing flags. The check
  // passes because the changed mark on "file" survives from the first parse.
  ASSERT_FALSE(parseFlags(u.cmd, {"-g", "a", "-r", "b", "-v", "c"}));
  EXPECT_FALSE(checkRequiredFlags(u.cmd));
}

// Flags are listed by name, and the usage column starts three spaces after the longest left part.
// "  -v, --version string" is 22 characters wide, so each usage text begins after 25. Flags
// without a shorthand are indented to keep the long names aligned, bool flags show no type word,
// and empty or false defaults are not printed.
TEST(FlagUsages, AlignsUsageColumn) {
  UploadLike u;
  EXPECT_EQ(flagUsages(u.cmd),
            "  -f, --file string      需要上传的文件\n"
            "  -g, --group string     文件在仓库中的组\n"
            "  -h, --help             help for upload\n"
            "      --no_latest        不使用最新版本标记\n"
            "  -r, --repos string     文件所在仓库\n"
            "  -v, --version string   文件版本\n");
}

// The backquoted word replaces "string" as the value name and loses its quotes in the text. The
// continuation line is indented to the usage column, here 19 characters (16 for "  -d, --dir path"
// plus 3). The default follows the last line of the usage, quoted for a string and bare for a
// bool.
TEST(FlagUsages, BackquotedNameDefaultsAndMultilineUsage) {
  CommandDef c;
  c.use = "x";
  defineStringFlag(c, "dir", "d", "out", "the `path` to write\nsecond line");
  defineBoolFlag(c, "on", "", true, "switch");
  EXPECT_EQ(flagUsages(c),
            "  -d, --dir path   the path to write\n"
            "                   second line (default \"out\")\n"
            "      --on         switch (default true)\n");
}

// "verbose" already owns v, so the version flag is still added but gets no shorthand. An existing
// shorthand wins over the automatic one.
TEST(AddHelpAndVersionFlags, VersionShorthandOnlyWhenFree) {
  CommandDef c;
  c.use = "tool";
  c.version = "2";
  defineStringFlag(c, "verbose", "v", "", "talk");
  addHelpAndVersionFlags(c);
  EXPECT_EQ(c.flag("version")->shorthand, "");
  EXPECT_EQ(c.flag("help")->usage, "help for tool");
  EXPECT_EQ(c.flag("version")->usage, "version for tool");
}

// Only upload and zip are attached here. The help and hidden commands stay loose so that each test
// attaches just what it needs, and the root has no run function of its own.
struct Tree {
  CommandDef root, upload, zip, help, hidden;
  Tree() {
    root.use = "dravo";
    for (auto* c : {&upload, &zip}) c->run = [](CommandDef&, const Args&) -> Status { return std::nullopt; };
    upload.use = "upload";
    zip.use = "zip";
    hidden.use = "__complete [command-line]";
    hidden.aliases = {"__completeNoDesc"};
    hidden.hidden = true;
    // Copies the function assigned in the loop above, so it has to come after that loop.
    hidden.run = upload.run;
    addSubcommand(root, upload);
    addSubcommand(root, zip);
    defineStringFlag(upload, "file", "f", "", "");
    defineBoolFlag(upload, "no_latest", "", false, "");
  }
};

// The root defines no flags here, so a dashed word before the command claims the word after it. In
// "-f a.txt upload" that skips a.txt and finds upload, but in "-h upload" it swallows the command
// name and the root stays selected. Only the word that selected the command is removed from the
// rest: "upload upload" leaves one "upload". A "--" ends the search, and an alias selects its
// command under the real name.
TEST(FindCommand, SelectionAndRemainingArguments) {
  const struct {
    Args args;
    std::string selected;
    Args rest;
  } cases[] = {
      {{}, "dravo", {}},
      {{"upload", "-f", "a"}, "upload", {"-f", "a"}},
      {{"-f", "a.txt", "upload", "-r", "raw"}, "upload", {"-f", "a.txt", "-r", "raw"}},
      {{"--", "upload"}, "dravo", {"--", "upload"}},
      {{"-h", "upload"}, "dravo", {"-h", "upload"}},
      {{"--no_latest", "upload", "x"}, "dravo", {"--no_latest", "upload", "x"}},
      {{"upload", "upload"}, "upload", {"upload"}},
      {{"upload", "zip"}, "upload", {"zip"}},
      {{"__completeNoDesc", "up"}, "__complete", {"up"}},
  };
  for (const auto& c : cases) {
    Tree t;
    addSubcommand(t.root, t.hidden);
    const FindResult r = findCommand(t.root, c.args);
    ASSERT_TRUE(r.command) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.command->name(), c.selected) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.args, c.rest) << ::testing::PrintToString(c.args);
  }
}

// A name is suggested when it is close in spelling or starts with the typed word, ignoring case.
// "zp" is one edit away from zip, while "u" is far from upload by edits and matches as a prefix.
TEST(FindCommand, UnknownWordAndSuggestions) {
  const struct {
    std::string word, want;
  } cases[] = {
      {"foo", "unknown command \"foo\" for \"dravo\""},
      {"zp", "unknown command \"zp\" for \"dravo\"\n\nDid you mean this?\n\tzip\n"},
      {"UPLOAD", "unknown command \"UPLOAD\" for \"dravo\"\n\nDid you mean this?\n\tupload\n"},
      {"u", "unknown command \"u\" for \"dravo\"\n\nDid you mean this?\n\tupload\n"},
      {"zi", "unknown command \"zi\" for \"dravo\"\n\nDid you mean this?\n\tzip\n"},
      {"__complet", "unknown command \"__complet\" for \"dravo\""},  // hidden: never suggested
      {"hel", "unknown command \"hel\" for \"dravo\""},  // the help command is not available
  };
  for (const auto& c : cases) {
    Tree t;
    t.help.use = "help [command]";
    t.help.run = t.upload.run;
    t.root.helpCommand = &t.help;
    addSubcommand(t.root, t.help);
    addSubcommand(t.root, t.hidden);
    const FindResult r = findCommand(t.root, {c.word});
    ASSERT_TRUE(r.error) << c.word;
    EXPECT_EQ(r.error->message + r.error->note, c.want);  // the suggestions are the shell's own note
    // A failed lookup still reports the command where the search stopped, so a caller has to test
    // the error and not the pointer.
    EXPECT_EQ(r.command, &t.root);
    EXPECT_EQ(t.root.suggestionDistance, 2);
  }
}

TEST(Tree, LongestNameFollowsAttachAndDetach) {
  Tree t;
  CommandDef longer;
  longer.use = "completion";
  addSubcommand(t.root, longer);
  EXPECT_EQ(t.root.longestSubcommandName, 10u);
  removeSubcommand(t.root, longer);
  // Detaching has to work out the maximum again from the remaining children: it falls from 10
  // ("completion") to 6 ("upload").
  EXPECT_EQ(t.root.longestSubcommandName, 6u);
  EXPECT_EQ(longer.parent, nullptr);
}

// A root without a run function gets only the "[command]" usage line, and with no flags there is
// no Flags section. The hidden command is left out of the listing, and names are padded to 12
// columns although the longest visible one has 6.
TEST(Help, UsageOfRootWithoutFlagsAndSortedListing) {
  Tree t;
  t.root.shortDesc = "vantle分发工具";
  t.zip.shortDesc = "压缩文件";
  t.upload.shortDesc = "上传文件";
  addSubcommand(t.root, t.hidden);
  EXPECT_EQ(renderUsage(t.root),
            "Usage:\n"
            "  dravo [command]\n"
            "\n"
            "Available Commands:\n"
            "  upload      上传文件\n"
            "  zip         压缩文件\n"
            "\n"
            "Use \"dravo [command] --help\" for more information about a command.\n");
  EXPECT_EQ(t.root.subcommands.front(), &t.hidden);  // sorted in place: "_" < "u"
  EXPECT_TRUE(t.root.sorted);
}

// The use line joins the parent's name with the full use text, while the alias list and the help
// flag's text use only the first word, "__complete". The alias list starts with the command's own
// name.
TEST(Help, AliasesSectionAndUseLine) {
  Tree t;
  t.hidden.disableFlagsInUseLine = true;
  addSubcommand(t.root, t.hidden);
  // Supplies the single entry of the Flags section expected below, so it has to run before the
  // usage is rendered.
  addHelpAndVersionFlags(t.hidden);
  EXPECT_EQ(useLine(t.hidden), "dravo __complete [command-line]");
  EXPECT_EQ(renderUsage(t.hidden),
            "Usage:\n"
            "  dravo __complete [command-line]\n"
            "\n"
            "Aliases:\n"
            "  __complete, __completeNoDesc\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for __complete\n");
}

}  // namespace
}  // namespace dravo::cli
