// The upload command record, its flags and hooks.
#include "cmd/commands.h"
#include "cmd/upload.h"
#include "console/console.h"
#include "settings/settings.h"

namespace dravo::cmd {

namespace {

Status runUpload(cli::CommandDef&, const cli::Args&) {
  const std::string group = settings::getString("group");
  const std::string version = settings::getString("version");
  const std::string file = settings::getString("file");
  net::MultipartFileBody opened;  // both uploads send the file as it was opened by the first
  // An empty file name (a variable never set) is refused by its flag, as the empty
  // repository, group and version are by the upload.
  if (auto err = file.empty() ? Status(fail("--file (-f) is empty: it names the file to publish"))
                              : uploadAsset(group, version, file, opened)) {
    console::printRed("文件 %s(%s) 上传失败. %v", {file, version, *err});
    return err;
  }
  console::printGreen("文件 %s(%s) 上传成功.", {file, version});
  if (!settings::getBool("no_latest")) {
    if (auto err = uploadAsset(group, "latest", file, opened)) {
      console::printRed("文件 %s(latest) 上传失败. %v", {file, *err});
      return err;
    }
    console::printGreen("文件 %s(latest) 上传成功.", {file});
  }
  return std::nullopt;
}

}  // namespace

cli::CommandDef& uploadCmd() {
  static cli::CommandDef cmd = [] {
    cli::CommandDef c;
    c.use = "upload";
    c.shortDesc = "上传文件";
    c.preRun = [](cli::CommandDef& self, const cli::Args&) { return settings::bindFlags(self); };
    c.run = runUpload;
    c.flagsOnly = true;
    return c;
  }();
  return cmd;
}

void registerUpload() {
  auto& c = uploadCmd();
  cli::addSubcommand(rootCmd(), c);
  cli::defineStringFlag(c, "file", "f", "", "需要上传的文件");
  cli::defineStringFlag(c, "repos", "r", "", "文件所在仓库");
  cli::defineStringFlag(c, "group", "g", "", "文件在仓库中的组");
  cli::defineStringFlag(c, "version", "v", "", "文件版本");
  cli::defineBoolFlag(c, "no_latest", "", false, "不使用最新版本标记");
  for (const char* name : {"file", "repos", "group", "version"}) cli::markFlagRequired(c, name);
}

}  // namespace dravo::cmd
