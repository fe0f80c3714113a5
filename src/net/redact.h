#pragma once
// Passwords never reach the user. A password is masked where it stands: in the user
// information of an address the program shows, as "xxxxx". Nothing else is searched for
// it: the server's password reaches the HTTP library only inside the Authorization
// field and a proxy's only through the library's own options, so the library's words
// cannot hold either.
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

}  // namespace dravo::net
