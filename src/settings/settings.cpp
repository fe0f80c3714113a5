/*
 * Answers reads by key through raw pointers to the running command's flags, kept in one store.
 * Binding has to come before the reads, and the command's flags must outlive them; a flag changed
 * after binding shows its new value at the next read.
 */
#include "settings/settings.h"

#include "util/ascii.h"

namespace dravo::settings {

namespace {

// The flag's current value: the command line's when it set one, else its default.
const std::string& currentValue(const cli::FlagDef& f) { return f.changed ? f.value : f.defValue; }

}  // namespace

Settings& Settings::instance() {
  static Settings store;
  return store;
}

const cli::FlagDef* Settings::lookup(std::string_view key) const {
  const auto it = bound_.find(asciiLower(key));
  return it == bound_.end() ? nullptr : it->second;
}

Status Settings::bindFlags(cli::CommandDef& cmd) {
  // A key bound again points to the newer flag; keys from an earlier command stay.
  for (auto& [name, flag] : cmd.flags) bound_[asciiLower(name)] = flag.get();
  return std::nullopt;
}

std::string Settings::getString(std::string_view key) const {
  const cli::FlagDef* f = lookup(key);
  if (!f) return "";
  if (f->kind == cli::FlagKind::Bool) {
    bool b = false;
    // Parsing first gives one spelling: a flag given as "1" or "T" reads as "true".
    cli::parseBool(currentValue(*f), b);
    return b ? "true" : "false";
  }
  return currentValue(*f);
}

bool Settings::getBool(std::string_view key) const {
  const cli::FlagDef* f = lookup(key);
  if (!f) return false;
  bool b = false;
  return cli::parseBool(currentValue(*f), b) && b;
}

std::vector<std::string> Settings::getStrings(std::string_view key) const {
  const cli::FlagDef* f = lookup(key);
  if (!f) return {};
  // The default text of a repeatable flag is not consulted: unchanged, it gives an empty list.
  if (f->kind == cli::FlagKind::StringArray) return f->changed ? f->values : std::vector<std::string>{};
  return {getString(key)};
}

}  // namespace dravo::settings
