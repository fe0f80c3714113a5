#pragma once
// The failure value every operation returns: one message text, or nothing.
// Nothing is thrown across module boundaries.
#include <optional>
#include <string>
#include <utility>

namespace dravo {

struct Error {
  std::string message;
};

// nullopt means success.
using Status = std::optional<Error>;

inline Error fail(std::string message) { return Error{std::move(message)}; }

// "context: cause"
inline Error wrap(const std::string& context, const Error& cause) {
  return Error{context + ": " + cause.message};
}

}  // namespace dravo
