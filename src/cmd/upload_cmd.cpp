// The upload command record, its flags and hooks.
#include "cmd/commands.h"
#include "cmd/upload.h"
#include "console/console.h"
#include "settings/settings.h"

namespace dravo::cmd {

namespace {

// Publishes under the given version first and then under "latest", so "latest" is not touched
// unless the versioned upload succeeded.
Status runUpload(cli::CommandDef&, const cli::Args&) {
  const UploadTarget target = uploadTargetFromSettings();
  PreparedUpload upload;  // both uploads send the file as it was opened here
  Status err = prepareUpload(target, upload);
  if (!err) err = uploadAsset(upload, target.version);
  if (err) {
    console::printRed("文件 %s(%s) 上传失败. %v", {target.file, target.version, *err});
    return err;
  }
  console::printGreen("文件 %s(%s) 上传成功.", {target.file, target.version});
  if (!settings::getBool("no_latest")) {
    // A failure here still fails the whole run, although the file already stands under its
    // version; nothing takes that first upload back.
    if ((err = uploadAsset(upload, "latest"))) {
      console::printRed("文件 %s(latest) 上传失败. %v", {target.file, *err});
      return err;
    }
    console::printGreen("文件 %s(latest) 上传成功.", {target.file});
  }
  return std::nullopt;
}

}  // namespace

cli::CommandDef& uploadCmd() {
  static cli::CommandDef cmd = [] {
    cli::CommandDef c;
    c.use = "upload";
    c.shortDesc = "上传文件";
    // executeCommand calls this before run, so the settings that runUpload reads by name can see
    // this command's flags.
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
  // The record's own version field stays empty, so executeCommand takes this flag as a plain
  // value, not as a request to print a version.
  cli::defineStringFlag(c, "version", "v", "", "文件版本");
  cli::defineBoolFlag(c, "no_latest", "", false, "不使用最新版本标记");
  for (const char* name : {"file", "repos", "group", "version"}) cli::markFlagRequired(c, name);
}

}  // namespace dravo::cmd
