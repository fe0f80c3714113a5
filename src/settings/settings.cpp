#include "settings/settings.h"

#include <map>

namespace dravo::settings {

namespace {

std::map<std::string, cli::FlagDef*>& store() {
  static std::map<std::string, cli::FlagDef*> bound;
  return bound;
}

std::string lower(std::string_view key) {
  std::string s(key);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const cli::FlagDef* lookup(std::string_view key) {
  const auto it = store().find(lower(key));
  return it == store().end() ? nullptr : it->second;
}

// The flag's current value: the command line's when it set one, else its default.
const std::string& currentValue(const cli::FlagDef& f) { return f.changed ? f.value : f.defValue; }

}  // namespace

Status bindFlags(cli::CommandDef& cmd) {
  for (auto& [name, flag] : cmd.flags) store()[lower(name)] = flag.get();
  return std::nullopt;
}

std::string getString(std::string_view key) {
  const cli::FlagDef* f = lookup(key);
  if (!f) return "";
  if (f->kind == cli::FlagKind::Bool) {
    bool b = false;
    cli::parseBool(currentValue(*f), b);
    return b ? "true" : "false";
  }
  return currentValue(*f);
}

bool getBool(std::string_view key) {
  const cli::FlagDef* f = lookup(key);
  if (!f) return false;
  bool b = false;
  return cli::parseBool(currentValue(*f), b) && b;
}

}  // namespace dravo::settings
