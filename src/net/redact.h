#pragma once
// Passwords never reach the user. Every text that shows an address the user gave, or
// that carries the HTTP library's own words, passes through here first; a password
// is shown as "xxxxx".
#include <initializer_list>
#include <string>
#include <string_view>

namespace dravo::net {

inline constexpr std::string_view kMasked = "xxxxx";

// Where the password of an address given as text lies, found so that no part of it
// escapes even when the address does not parse: after "scheme://" (or from the
// start), the user info runs to the last '@' of the text and the password starts after
// the first ':' in it. False when the text holds no password.
bool passwordSpan(std::string_view address, size_t& begin, size_t& end);

// The address with its password, if any, replaced by "xxxxx".
std::string redactAddress(std::string_view address);

// The text with every occurrence of each non-empty secret replaced by "xxxxx".
std::string maskSecrets(std::string text, std::initializer_list<std::string_view> secrets);

}  // namespace dravo::net
