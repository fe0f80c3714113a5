/*
 * Finds the password inside an address by plain text search and replaces it with a fixed mask. No
 * URL parser is involved, so addresses that do not parse can be masked as well. redactAddress
 * relies on passwordSpan for the range and copies the rest unchanged.
 */
#include "net/redact.h"

#include <cctype>

namespace dravo::net {

namespace {

// The length of "scheme://" at the front, or 0.
size_t schemePrefix(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  return s.substr(i, 3) == "://" ? i + 3 : 0;
}

}  // namespace

bool passwordSpan(std::string_view address, size_t& begin, size_t& end) {
  const size_t start = schemePrefix(address);
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at < start) return false;
  const size_t colon = address.find(':', start);
  // A first colon after the '@' introduces a port, as in "user@host:80".
  if (colon == std::string_view::npos || colon > at) return false;
  begin = colon + 1;
  end = at;
  return true;
}

std::string redactAddress(std::string_view address) {
  size_t begin = 0, end = 0;
  if (!passwordSpan(address, begin, end)) return std::string(address);
  return std::string(address.substr(0, begin)) + std::string(kMasked) + std::string(address.substr(end));
}

}  // namespace dravo::net
