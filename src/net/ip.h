#pragma once
// IPv4 and IPv6 addresses in their text forms, and CIDR ranges over them.
#include <array>
#include <cstdint>
#include <string>

namespace dravo::net {

struct IpAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address fills the first 4

  bool isLoopback() const;
  bool operator==(const IpAddress&) const = default;
};

// Dotted-quad IPv4 or RFC 4291 IPv6 (no zone); surrounding brackets are accepted.
bool parseIp(const std::string& text, IpAddress& out);

// "address/bits"; false when either half is malformed.
bool parseCidr(const std::string& text, IpAddress& network, int& bits);

bool cidrContains(const IpAddress& network, int bits, const IpAddress& ip);

}  // namespace dravo::net
