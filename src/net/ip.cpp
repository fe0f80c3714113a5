/*
 * Turns address text into sixteen-byte binary form and compares addresses under a prefix mask.
 * parseIp takes off brackets and lets the presence of a colon choose between the IPv4 and IPv6
 * readers; parseCidr builds on it for the part before the slash. Unused bytes stay zero, so whole
 * addresses can be compared with ==. Results count only when the parser returned true, since a
 * failed parse may leave some bytes written.
 */
#include "net/ip.h"

#include <cstring>

namespace dravo::net {

bool IpAddress::isLoopback() const {
  if (v4) return bytes[0] == 127;
  // The first non-zero byte among the leading fifteen decides: only index 10, where the mapped
  // prefix ff ff begins, can still be loopback. If all fifteen are zero, just ::1 is left to test.
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) {
      // IPv4-mapped ::ffff:127.x.y.z
      bool mapped = i == 10 && bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 127;
      for (int k = 0; k < 10; ++k) mapped = mapped && bytes[k] == 0;
      return mapped;
    }
  }
  return bytes[15] == 1;
}

namespace {

bool parseV4(const std::string& t, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int value = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 3) value = value * 10 + (t[i++] - '0');
    size_t len = i - start;
    // A leading zero is refused because some readers take it as octal: "010" fails, "0" passes. A
    // fourth digit is left unread and fails the check for a dot or the end.
    if (len == 0 || value > 255 || (len > 1 && t[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= t.size() || t[i] != '.') return false;
      ++i;
    }
  }
  return i == t.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseV6(const std::string& t, uint8_t* out) {
  uint8_t words[16] = {};
  int n = 0;          // bytes filled
  int gap = -1;       // byte index of "::"
  size_t i = 0;
  if (t.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == t.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < t.size()) {
    // n grows by two or four, so below 16 there is room for one more group.
    if (n == 16) return false;
    // An embedded IPv4 tail.
    size_t end = t.find(':', i);
    std::string piece = t.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (end == std::string::npos && piece.find('.') != std::string::npos) {
      if (n > 12 || !parseV4(piece, words + n)) return false;
      n += 4;
      i = t.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    int value = 0;
    for (char c : piece) {
      int h = hexValue(c);
      if (h < 0) return false;
      value = value * 16 + h;
    }
    words[n++] = static_cast<uint8_t>(value >> 8);
    words[n++] = static_cast<uint8_t>(value & 0xff);
    i = end == std::string::npos ? t.size() : end + 1;
    if (end != std::string::npos) {
      if (i == t.size()) return false;  // trailing single ':'
      if (t[i] == ':') {
        if (gap >= 0) return false;
        gap = n;
        ++i;
        if (i == t.size()) break;
      }
    }
  }
  if (gap < 0) {
    if (n != 16) return false;
    std::memcpy(out, words, 16);
    return true;
  }
  // "::" must stand for at least one group, so eight written groups plus a gap are refused.
  if (n == 16) return false;
  std::memset(out, 0, 16);
  std::memcpy(out, words, gap);
  // Groups after the gap move to the end. For "fe80::1", n is 4 and gap is 2: fe 80 stays in front
  // and 00 01 lands at bytes 14 and 15.
  std::memcpy(out + 16 - (n - gap), words + gap, n - gap);
  return true;
}

}  // namespace

bool parseIp(const std::string& text, IpAddress& out) {
  std::string t = text;
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  out = IpAddress{};
  if (t.find(':') == std::string::npos) {
    out.v4 = true;
    return parseV4(t, out.bytes.data());
  }
  return parseV6(t, out.bytes.data());
}

bool parseCidr(const std::string& text, IpAddress& network, int& bits) {
  auto slash = text.find('/');
  if (slash == std::string::npos || slash + 1 >= text.size()) return false;
  if (!parseIp(text.substr(0, slash), network)) return false;
  const std::string b = text.substr(slash + 1);
  if (b.size() > 3) return false;
  bits = 0;
  for (char c : b) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  return bits <= (network.v4 ? 32 : 128);
}

bool cidrContains(const IpAddress& network, int bits, const IpAddress& ip) {
  if (network.v4 != ip.v4) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // For /20 the masks are ff, ff, f0, and later bytes are not compared. With bits at 0 the loop
    // never runs, so every address of the same family matches.
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((network.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace dravo::net
