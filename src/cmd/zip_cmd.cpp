// The zip command record, its flags and hooks.
#include <cstdlib>
#include <new>
#include <string>

#include "cmd/commands.h"
#include "cmd/zip.h"
#include "console/console.h"
#include "console/progress.h"
#include "platform/error.h"
#include "platform/signals.h"
#include "settings/settings.h"

namespace dravo::cmd {

namespace {

// The red line of a run that cannot have the memory it needs, made before it is needed,
// and the way it was chosen, which says where that line goes.
std::string gNoMemoryLine;
const output::Choice* gChosen = nullptr;

// Memory that cannot be had, on any thread, ends the run as any failure does: its
// red line and status 1, and no temporary file left.
void noMemory() { platform::endNow(gNoMemoryLine, gChosen != nullptr && gChosen->standardOutput, 1); }

void endRunsWithoutMemory(const output::Choice& chosen) {
  const std::string text =
      console::composeMessage("压缩文件失败. %v\n", {platform::systemMessage(platform::noMemoryCode())});
  gNoMemoryLine = console::colorEnabled() ? "\x1b[31m" + text + "\x1b[0m" : text;
  gChosen = &chosen;
  std::set_new_handler(noMemory);
}

Status runZip(cli::CommandDef&, const cli::Args&) {
  const std::string destZip = settings::getString("out");
  const std::string sourceDir = settings::getString("path");
  if (destZip.empty()) {  // a variable never set, most often: nothing would say where
    console::printRed("压缩文件失败. %v", {"--out (-o) is empty: it names the archive to write"});
    std::exit(1);
  }
  auto progress = console::showZipProgress();  // the progress line, on a terminal
  output::Choice chosen;
  endRunsWithoutMemory(chosen);
  const Status err = zipDirectory(sourceDir, destZip, *progress, &chosen, settings::getStrings("exclude"));
  progress.reset();
  // With the archive on standard output, that stream holds the archive and nothing
  // else: the messages go to standard error.
  if (err) {
    if (chosen.standardOutput) {
      console::writeStderr(console::composeMessage("压缩文件失败. %v\n", {*err}));
    } else {
      console::printRed("压缩文件失败. %v", {*err});
    }
    std::exit(1);
  }
  if (chosen.standardOutput) {
    console::writeStderr(console::composeMessage("已创建压缩文件, %s\n", {destZip}));
  } else {
    console::printGreen("已创建压缩文件, %s", {destZip});
  }
  return std::nullopt;
}

}  // namespace

cli::CommandDef& zipCmd() {
  static cli::CommandDef cmd = [] {
    cli::CommandDef c;
    c.use = "zip";
    c.shortDesc = "压缩文件";
    c.preRun = [](cli::CommandDef& self, const cli::Args&) { return settings::bindFlags(self); };
    c.run = runZip;
    c.flagsOnly = true;
    return c;
  }();
  return cmd;
}

void registerZip() {
  auto& c = zipCmd();
  cli::addSubcommand(rootCmd(), c);
  cli::defineStringFlag(c, "path", "p", "", "根路径");
  cli::defineStringFlag(c, "out", "o", "", "输出文件");
  cli::defineStringArrayFlag(c, "exclude", "x", "不压缩的条目 (可重复): *.log, build/, docs/**/*.tmp");
  cli::markFlagRequired(c, "path");
  cli::markFlagRequired(c, "out");
}

}  // namespace dravo::cmd
