#pragma once
// The failure value every operation returns: one message text, or nothing.
// Nothing is thrown across module boundaries.
#include <optional>
#include <string>
#include <utility>

namespace dravo {

struct Error {
  std::string message;
  // Lines of the program's own shown after the message, never outside text (the command
  // shell's suggestions); empty for most failures.
  std::string note;
};

// nullopt means success.
using Status = std::optional<Error>;

inline Error fail(std::string message, std::string note = {}) {
  Error e;
  e.message = std::move(message);
  e.note = std::move(note);
  return e;
}

// "context: cause"
inline Error wrap(const std::string& context, const Error& cause) {
  return fail(context + ": " + cause.message, cause.note);
}

}  // namespace dravo
