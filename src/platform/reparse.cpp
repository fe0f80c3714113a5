#include "platform/reparse.h"

#include <algorithm>

namespace dravo::platform {

namespace {

uint32_t get16(const unsigned char* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char* p) { return get16(p) | get16(p + 2) << 16; }

}  // namespace

bool reparseTargetText(const unsigned char* data, size_t size, std::u16string& target) {
  // Tag, data length, reserved (8 bytes); then substitute-name offset and length,
  // print-name offset and length (bytes, from the start of the names); a symbolic link
  // has 4 bytes of flags more; then the names, in UTF-16.
  if (size < 16) return false;
  const uint32_t tag = get32(data);
  size_t names;
  if (tag == kReparseTagSymlink) names = 20;
  else if (tag == kReparseTagMountPoint) names = 16;
  else return false;
  const size_t subOff = get16(data + 8), subLen = get16(data + 10);
  const size_t printOff = get16(data + 12), printLen = get16(data + 14);
  size_t off = printOff, len = printLen;
  if (len == 0) {
    off = subOff;
    len = subLen;
  }
  if (len == 0 || len % 2 != 0 || names + off + len > size) return false;
  target.resize(len / 2);
  for (size_t i = 0; i < len / 2; ++i) target[i] = static_cast<char16_t>(get16(data + names + off + 2 * i));
  if (printLen == 0 && target.starts_with(u"\\??\\")) target.erase(0, 4);
  std::replace(target.begin(), target.end(), u'\\', u'/');
  return !target.empty();
}

}  // namespace dravo::platform
