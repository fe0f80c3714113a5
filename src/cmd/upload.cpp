// uploadAsset: the components-upload form sent in one exchange with the repository
// server, and the server's reply echoed on standard output.
#include "cmd/upload.h"
#include "cmd/upload_progress.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include "console/console.h"
#include "console/progress.h"
#include "net/base64.h"
#include "net/http.h"
#include "net/retry.h"
#include "net/server_settings.h"
#include "platform/env.h"
#include "net/multipart.h"
#include "settings/env_rules.h"
#include "settings/settings.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::cmd {

ReplyPrinter::ReplyPrinter(Write write) : write_(std::move(write)) {}

bool ReplyPrinter::piece(std::string_view bytes) {
  if (bytes.empty()) return true;
  started_ = true;
  std::string_view text = bytes;
  std::string joined;
  if (!held_.empty()) {
    joined = held_ + std::string(bytes);
    held_.clear();
    text = joined;
  }
  const size_t tail = incompleteUtf8Tail(text);
  const bool written = text.size() <= tail || write_(text.substr(0, text.size() - tail));
  held_.assign(text.substr(text.size() - tail));
  return written;
}

bool ReplyPrinter::finish() {
  held_ += '\n';
  const bool written = write_(held_);
  held_.clear();
  return written;
}

namespace {

// An empty repository, group or version would publish somewhere nobody meant (the
// repository root, or "/app/" for a version left unset in a CI job).
Status checkNotEmpty(const std::string& repos, const std::string& group, const std::string& version) {
  if (repos.empty()) return fail("--repos (-r) is empty: it names the repository the file is published in");
  if (group.empty()) return fail("--group (-g) is empty: it names the group, the first directory level");
  if (version.empty()) return fail("--version (-v) is empty: it names the version, the directory the file goes into");
  return std::nullopt;
}

// The settings of the exchange that come from the environment, and the progress switch.
Status exchangeSettings(double& stallSeconds, int& retries) {
  if (auto err = net::parseStallSeconds(platform::getEnv("DRAVO_STALL_TIMEOUT"), stallSeconds)) return err;
  static constexpr settings::NumberSetting kRetries{"DRAVO_RETRIES", "a number of retries", "0 or 3"};
  if (auto err = settings::readNumber(kRetries, platform::getEnv("DRAVO_RETRIES"), retries)) return err;
  return console::checkProgressSetting();
}

// One try: the exchange, with the reply's body to standard output as it arrives (when
// the reply is not one that will be tried again). Sets `transient` when a later try
// may go through: the failure was one to connect, or a reset or stall before the
// reply, or the reply is one that says "try later".
Status tryOnce(const net::Request& request, net::ExchangeOptions options, bool lastTry, bool& transient,
               std::string& retryAfter, bool& hasRetryAfter) {
  // The reply's body goes to standard output as it arrives, so memory stays flat
  // however long (or however far inflated) it is.
  ReplyPrinter printer([](std::string_view bytes) { return console::writeStdout(bytes); });
  options.onBody = [&](std::string_view bytes) { return printer.piece(bytes); };
  if (!lastTry) options.bodyWanted = [](int status) { return !net::retryableStatus(status); };
  net::Reply reply;
  transient = false;
  hasRetryAfter = false;
  if (auto err = net::exchange(request, reply, options)) {
    transient = reply.transient;
    // Part of a body already shown is ended, so the failure starts a line of its own.
    if (printer.started()) printer.finish();
    return err;
  }
  const bool passedOver = !lastTry && net::retryableStatus(reply.status);
  if (!passedOver && !printer.finish()) return fail("Failed writing body");
  if (reply.status < 200 || reply.status > 299) {
    transient = passedOver;
    for (const auto& h : reply.headers) {
      if (equalsNoCase(h.name, "Retry-After")) {
        retryAfter = h.value;
        hasRetryAfter = true;
      }
    }
    return net::exchangeError(request.method, reply.url.redacted(), "unexpected status " + reply.statusText);
  }
  return std::nullopt;
}

}  // namespace

Status uploadAsset(const std::string& group, const std::string& version, const std::string& path) {
  const std::string repos = settings::getString("repos");
  if (auto err = checkNotEmpty(repos, group, version)) return err;
  const std::string directory = "/" + group + "/" + version;
  const std::string filename = net::windowsBaseName(path);
  std::string boundary;
  if (auto err = net::newBoundary(boundary)) return err;

  // The file is opened and checked first; its bytes are read while they are sent.
  net::MultipartFileBody body;
  if (auto err = body.open(path, boundary, directory, filename)) return err;

  net::ServerSettings server;
  if (auto err = net::serverSettingsFrom(platform::lookupEnv, server)) return err;
  net::ExchangeOptions options;
  int retries = 0;
  if (auto err = exchangeSettings(options.stallSeconds, retries)) return err;

  const std::string target = net::componentsUrl(server.base, repos);
  net::Request request;
  request.method = "POST";
  if (auto err = net::parseAbsoluteUrl(target, request.url)) {
    return fail("parse " + quote(target) + ": " + err->message);
  }
  request.headers = {
      {"Authorization", net::basicAuthorization(server.user, server.password)},
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
  };
  const auto progress = console::showUploadProgress(version);  // the progress line, on a terminal
  ProgressBody counted(body, *progress);
  request.body = &counted;

  // Each try sends the whole form again from its start; each retry is announced on
  // standard error, so standard output holds the last reply's body alone.
  for (int retry = 1;; ++retry) {
    bool transient = false;
    bool hasRetryAfter = false;
    std::string retryAfter;
    Status err = tryOnce(request, options, retry > retries, transient, retryAfter, hasRetryAfter);
    if (!err || !transient || retry > retries) return err;
    const auto wait = net::retryWait(retry, hasRetryAfter ? &retryAfter : nullptr,
                                     static_cast<long long>(std::time(nullptr)));
    console::printPlain("文件 %s(%s) 上传未成功, %s 秒后第 %s 次重试 (共 %s 次). %v\n",
                        {path, version, std::to_string(wait.count()), std::to_string(retry), std::to_string(retries),
                         *err});
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace dravo::cmd
