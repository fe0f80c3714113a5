// uploadAsset: the components-upload form sent in one exchange with the repository
// server, and the server's reply echoed on standard output.
#include "cmd/upload.h"
#include "cmd/upload_progress.h"

#include <cstdlib>

#include "console/console.h"
#include "console/progress.h"
#include "net/base64.h"
#include "net/http.h"
#include "net/server_settings.h"
#include "platform/env.h"
#include "net/multipart.h"
#include "settings/settings.h"
#include "util/quote.h"

namespace dravo::cmd {

ReplyPrinter::ReplyPrinter(Write write) : write_(std::move(write)) {}

void ReplyPrinter::piece(std::string_view bytes) {
  if (bytes.empty()) return;
  started_ = true;
  std::string_view text = bytes;
  std::string joined;
  if (!held_.empty()) {
    joined = held_ + std::string(bytes);
    held_.clear();
    text = joined;
  }
  const size_t tail = incompleteUtf8Tail(text);
  if (text.size() > tail) write_(text.substr(0, text.size() - tail));
  held_.assign(text.substr(text.size() - tail));
}

void ReplyPrinter::finish() {
  held_ += '\n';
  write_(held_);
  held_.clear();
}

Status uploadAsset(const std::string& group, const std::string& version, const std::string& path) {
  const std::string directory = "/" + group + "/" + version;
  const std::string filename = net::windowsBaseName(path);
  std::string boundary;
  if (auto err = net::newBoundary(boundary)) return err;

  // The file is opened and checked first; its bytes are read while they are sent.
  net::MultipartFileBody body;
  if (auto err = body.open(path, boundary, directory, filename)) return err;

  net::ServerSettings server;
  if (auto err = net::serverSettingsFrom(platform::lookupEnv, server)) return err;

  const std::string target = net::componentsUrl(server.base, settings::getString("repos"));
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

  // The reply's body goes to standard output as it arrives, so memory stays flat
  // however long (or however far inflated) it is.
  ReplyPrinter printer([](std::string_view bytes) { console::writeStdout(bytes); });
  net::ExchangeOptions options;
  options.stallSeconds = net::stallSecondsFromEnv();
  options.onBody = [&](std::string_view bytes) { printer.piece(bytes); };
  net::Reply reply;
  if (auto err = net::exchange(request, reply, options)) {
    // Part of a body already shown is ended, so the failure starts a line of its own.
    if (printer.started()) printer.finish();
    return err;
  }
  printer.finish();
  if (reply.status < 200 || reply.status > 299) {
    return net::exchangeError(request.method, reply.url.redacted(), "unexpected status " + reply.statusText);
  }
  return std::nullopt;
}

}  // namespace dravo::cmd
