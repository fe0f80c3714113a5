// The values the program takes from its environment and from a reply before deciding to
// try again: DRAVO_STALL_TIMEOUT, DRAVO_RETRIES, DRAVO_ZIP_THREADS, DRAVO_PROGRESS,
// DRAVO_SERVER_HOST and "Retry-After".
// Field 0 is the value; field 1, when it is a number, the retry's ordinal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_input.h"
#include "net/retry.h"
#include "net/server_settings.h"
#include "settings/env_rules.h"
#include "util/ascii.h"

using namespace dravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::fields(data, size);
  const std::string value = fuzz::field(f, 0);

  double seconds = 0;
  if (!net::parseStallSeconds(value, seconds)) DRAVO_FUZZ_CHECK(seconds > 0 && std::isfinite(seconds));
  int retries = -1;
  if (!settings::readNumber({"DRAVO_RETRIES", "a number of retries", "0 or 3"}, value, retries))
    DRAVO_FUZZ_CHECK(retries >= 0);
  int threads = -1;
  if (!settings::readNumber({"DRAVO_ZIP_THREADS", "a number of threads", "4", 1, 0}, value, threads))
    DRAVO_FUZZ_CHECK(value.empty() ? threads == 0 : threads >= 1);
  bool on = false;
  if (!settings::readSwitch("DRAVO_PROGRESS", value, true, on)) DRAVO_FUZZ_CHECK(on || !value.empty());

  const int retry = static_cast<int>(std::strtol(fuzz::field(f, 1).c_str(), nullptr, 10) & 0xffff) + 1;
  const auto wait = net::retryWait(retry, &value, 784111777).count();
  DRAVO_FUZZ_CHECK(wait >= 0 && wait <= 60);
  DRAVO_FUZZ_CHECK(net::retryWait(retry, nullptr, 0).count() <= 30);
  long long when = 0;
  (void)net::parseHttpDate(value, when);

  net::ServerSettings server;
  const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "DRAVO_SERVER_HOST") return value;
    return std::string("user");
  };
  // An accepted address is an http or https base, the scheme in any case.
  if (!net::serverSettingsFrom(lookup, server)) DRAVO_FUZZ_CHECK(asciiLower(server.base).starts_with("http"));
  return 0;
}
