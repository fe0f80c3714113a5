// The zip command record, its flags and hooks.
#include <cstdlib>

#include "cmd/commands.h"
#include "cmd/zip.h"
#include "console/console.h"
#include "console/progress.h"
#include "settings/settings.h"

namespace dravo::cmd {

namespace {

Status runZip(cli::CommandDef&, const cli::Args&) {
  const std::string destZip = settings::getString("out");
  const std::string sourceDir = settings::getString("path");
  if (destZip.empty()) {  // a variable never set, most often: nothing would say where
    console::printRed("压缩文件失败. %v", {"--out (-o) is empty: it names the archive to write"});
    std::exit(1);
  }
  auto progress = console::showZipProgress();  // the progress line, on a terminal
  output::Choice chosen;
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
