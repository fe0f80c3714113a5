/*
 * Turns a variable's text, which the caller has already fetched, into a bool or an int. An empty
 * text takes the fallback as it stands, without a check against the least value.
 */
#include "settings/env_rules.h"

#include <climits>

#include "cli/command.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace dravo::settings {

Status readSwitch(std::string_view name, const std::string& value, bool fallback, bool& out) {
  if (value.empty()) {
    out = fallback;
    return std::nullopt;
  }
  if (cli::parseBool(value, out)) return std::nullopt;
  return fail(std::string(name) + " " + quote(value) + " is not a switch: give 1 or 0 (or true or false)");
}

Status readNumber(const NumberSetting& setting, const std::string& value, int& out) {
  if (value.empty()) {
    out = setting.fallback;
    return std::nullopt;
  }
  uint64_t n = 0;
  // The INT_MAX bound makes both casts of n keep its value. With least 1, "0" parses but is
  // refused by the second test, and out is left as it was.
  if (!parseDecimal(value, INT_MAX, n) || static_cast<int64_t>(n) < setting.least) {
    std::string message = std::string(setting.name) + " " + quote(value) + " is not " + std::string(setting.what) +
                          ": give a whole number";
    if (setting.least > 0) message += " of at least " + std::to_string(setting.least);
    return fail(message + ", such as " + std::string(setting.example));
  }
  out = static_cast<int>(n);
  return std::nullopt;
}

}  // namespace dravo::settings
