// The root command record, start-up registration, and Execute.
#include <cstdlib>

#include "cmd/commands.h"
#include "console/console.h"
#include "dravo_version.h"

namespace dravo::cmd {

cli::CommandDef& rootCmd() {
  static cli::CommandDef cmd = [] {
    cli::CommandDef c;
    c.use = "dravo";
    c.shortDesc = "vantle分发工具";
    c.longDesc = "vantle分发工具";
    c.version = DRAVO_VERSION;  // the project version the build is made with
    return c;
  }();
  return cmd;
}

void startUp() {
  console::init();
  registerUpload();
  registerZip();
}

int Execute(const cli::Args& args) {
  if (auto err = cli::executeRoot(rootCmd(), args)) {
    console::printRed("=====================================");
    console::printRed("命令执行出错! \n%v", {*err});
    console::printRed("=====================================");
    return 1;
  }
  return 0;
}

}  // namespace dravo::cmd
