// Helpers the archive's unit tests share: reading little-endian fields of an archive,
// sample data (text that compresses, noise that does not), inflating a raw DEFLATE stream.
#pragma once

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/progress.h"

namespace dravo::unit {

inline uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
inline uint32_t get32(const std::string& b, size_t at) { return get16(b, at) | uint32_t{get16(b, at + 2)} << 16; }
inline uint64_t get64(const std::string& b, size_t at) { return get32(b, at) | uint64_t{get32(b, at + 4)} << 32; }

inline std::string sampleText(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ",
                                  "eta ",   "theta ", "iota ",  "kappa\n", "{ return x; }\n"};
    s += words[(x >> 16) % 11];
    if ((x >> 8) % 7 == 0) s += std::to_string(x % 1000);
  }
  s.resize(n);
  return s;
}

// Random bytes from `seed`: data that does not shrink.
inline std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  return s;
}

template <class Bytes>
std::string inflateRaw(const Bytes& in, size_t outSize) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(outSize + 1, '\0');
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);  // the stream ends exactly at the end of the bytes
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// A report that keeps the warning lines alone, from any thread.
class NoProgressButWarnings : public ProgressReport {
 public:
  void total(uint64_t) override {}
  void bytes(uint64_t) override {}
  void restart() override {}
  void entry(std::string_view) override {}
  void warning(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Entry names from the central directory of an archive.
inline std::vector<std::string> centralNames(const std::string& zip) {
  std::vector<std::string> names;
  const size_t end = zip.size() - 22;
  size_t at = get32(zip, end + 16);
  for (int i = 0; i < get16(zip, end + 10); ++i) {
    const size_t n = get16(zip, at + 28), m = get16(zip, at + 30);
    names.push_back(zip.substr(at + 46, n));
    at += 46 + n + m;
  }
  return names;
}

}  // namespace dravo::unit
