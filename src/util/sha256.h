#pragma once
// SHA-256 (FIPS 180-4), fed in pieces of any size.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravo {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;
  Sha256() { reset(); }
  void reset();
  void add(std::string_view bytes);
  // The digest of everything added; the object then starts afresh.
  Digest finish();
  // The digest in lower-case hexadecimal.
  static std::string hex(const Digest& d);

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t length_ = 0;
};

}  // namespace dravo
