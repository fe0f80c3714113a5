// uploadAsset: the components-upload form sent in one exchange with the repository
// server, and the server's reply echoed on standard output.
#include "cmd/upload.h"
#include "cmd/upload_progress.h"

#include <cstdlib>

#include "console/console.h"
#include "net/codec.h"
#include "net/deploy.h"
#include "net/http.h"
#include "platform/env.h"
#include "net/multipart.h"
#include "settings/settings.h"
#include "util/quote.h"

namespace dravo::cmd {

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
  ProgressBody shown(body, version);  // the progress line, on a terminal, while it is sent
  request.body = &shown;

  net::ExchangeOptions options;
  options.stallSeconds = net::stallSecondsFromEnv();
  net::Reply reply;
  if (auto err = net::exchange(request, reply, options)) return err;

  console::writeStdout(reply.body + "\n");
  if (reply.status < 200 || reply.status > 299) {
    return net::exchangeError(request.method, reply.url.toString(), "unexpected status " + reply.statusText);
  }
  return std::nullopt;
}

}  // namespace dravo::cmd
