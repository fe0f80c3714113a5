// prepareUpload: the run's target checked, its file opened and the exchange's settings
// read, once. uploadAsset: the components-upload form sent in one exchange with the
// repository server, and the server's reply echoed on standard output.
#include "cmd/upload.h"
#include "cmd/upload_progress.h"

#include "console/console.h"
#include "console/progress.h"
#include "console/reply_printer.h"
#include "net/attempt.h"
#include "net/base64.h"
#include "net/http.h"
#include "net/multipart.h"
#include "net/retry.h"
#include "net/server_settings.h"
#include "platform/env.h"
#include "platform/file.h"
#include "settings/env_rules.h"
#include "settings/settings.h"
#include "util/quote.h"

namespace dravo::cmd {

namespace {

// An empty file name (a variable never set), repository, group or version would publish
// nothing, or somewhere nobody meant (the repository root, or "/app/" for a version left
// unset in a CI job).
Status checkNotEmpty(const UploadTarget& t) {
  if (t.file.empty()) return fail("--file (-f) is empty: it names the file to publish");
  if (t.repos.empty()) return fail("--repos (-r) is empty: it names the repository the file is published in");
  if (t.group.empty()) return fail("--group (-g) is empty: it names the group, the first directory level");
  if (t.version.empty()) return fail("--version (-v) is empty: it names the version, the directory the file goes into");
  return std::nullopt;
}

// The settings of the exchange that come from the environment, and the progress switch.
Status exchangeSettings(double& stallSeconds, int& retries) {
  if (auto err = net::parseStallSeconds(platform::getEnv("DRAVO_STALL_TIMEOUT"), stallSeconds)) return err;
  static constexpr settings::NumberSetting kRetries{"DRAVO_RETRIES", "a number of retries", "0 or 3"};
  if (auto err = settings::readNumber(kRetries, platform::getEnv("DRAVO_RETRIES"), retries)) return err;
  return console::checkProgressSetting();
}

}  // namespace

UploadTarget uploadTargetFromSettings() {
  return {settings::getString("file"), settings::getString("repos"), settings::getString("group"),
          settings::getString("version")};
}

Status prepareUpload(const UploadTarget& target, PreparedUpload& out) {
  out.target = target;
  if (auto err = checkNotEmpty(target)) return err;
  // The file is opened and checked first; its bytes are read while they are sent.
  if (auto err = out.file.openFile(target.file)) return err;
  if (auto err = net::serverSettingsFrom(platform::lookupEnv, out.server)) return err;
  if (auto err = exchangeSettings(out.options.stallSeconds, out.retries)) return err;
  const std::string address = net::componentsUrl(out.server.base, target.repos);
  if (auto err = net::parseAbsoluteUrl(address, out.url)) {
    return fail("parse " + quote(address) + ": " + err->message);
  }
  return std::nullopt;
}

Status uploadAsset(PreparedUpload& upload, const std::string& version) {
  const UploadTarget& target = upload.target;
  net::MultipartFileBody& body = upload.file;
  const std::string directory = "/" + target.group + "/" + version;
  // The name the server is told is the name of the file opened.
  std::string filename = net::windowsBaseName(target.file);
  if (platform::opensNamesTrimmed()) filename = net::windowsOpenedName(filename);
  std::string boundary;
  if (auto err = net::newBoundary(boundary)) return err;
  body.setForm(boundary, directory, filename);

  net::Request request;
  request.method = "POST";
  request.url = upload.url;
  request.headers = {
      {"Authorization", net::basicAuthorization(upload.server.user, upload.server.password)},
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
  };
  const auto progress = console::showUploadProgress(version);  // the progress line, on a terminal
  ProgressBody counted(body, *progress);
  request.body = &counted;

  // The reply's body goes to standard output as it arrives, so memory stays flat
  // however long (or however far inflated) it is. Each retry is announced on standard
  // error, so standard output holds the kept reply's body alone.
  console::ReplyPrinter printer([](std::string_view bytes) { return console::writeStdout(bytes); });
  net::AttemptOptions attempt;
  attempt.retries = upload.retries;
  attempt.exchange = upload.options;
  attempt.exchange.onBody = [&](std::string_view bytes) { return printer.piece(bytes); };
  attempt.onRetry = [&](const net::RetryNotice& n) {
    console::printPlain("文件 %s(%s) 上传未成功, %s 秒后第 %s 次重试 (共 %s 次). %v\n",
                        {target.file, version, std::to_string(n.wait.count()), std::to_string(n.retry),
                         std::to_string(upload.retries), *n.cause});
    progress->hold();  // the line comes back when the next try sends the form again
  };
  net::AttemptResult result;
  Status err = net::sendWithRetries(request, attempt, result);
  if (err && result.reply.status == 401 && upload.server.password.empty()) {
    err = fail(err->message + " (DRAVO_SERVER_PASSWORD is empty)");
  }
  if (result.replied) {
    if (!printer.finish()) return net::writeFailure();
  } else if (printer.started()) {
    printer.finish();  // part of a body already shown is ended, so the failure starts a line of its own
  }
  return err;
}

}  // namespace dravo::cmd
