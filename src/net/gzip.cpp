#include "net/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace dravo::net {

struct GzipDecoder::State {
  z_stream z{};
  bool open = false;      // inflate initialised
  bool inMember = false;  // between a member's magic bytes and its end
  std::string magic;      // first bytes of the next member, held until both are here

  // Inflates from data until it is used up or the member ends; used tells how much was
  // taken.
  Status inflateSome(std::string_view data, const Sink& out, size_t& used) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
      unsigned char buf[64 * 1024];
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_DATA_ERROR) {
        const std::string msg = z.msg ? z.msg : "invalid data";
        return fail(msg == "incorrect data check" ? "gzip: invalid checksum" : "gzip: " + msg);
      }
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("gzip: invalid data");
      if (z.avail_out < sizeof buf) out(std::string_view(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out));
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    used = data.size() - z.avail_in;
    if (rc == Z_STREAM_END) inMember = false;
    return std::nullopt;
  }
};

GzipDecoder::GzipDecoder() : s_(std::make_unique<State>()) {}

GzipDecoder::~GzipDecoder() {
  if (s_->open) inflateEnd(&s_->z);
}

Status GzipDecoder::feed(std::string_view in, const Sink& out) {
  State& s = *s_;
  while (!in.empty()) {
    size_t used = 0;
    if (!s.inMember) {
      // The magic bytes are checked here, so a reply that is not gzip at all fails with
      // a plain reason.
      const size_t take = std::min(in.size(), 2 - s.magic.size());
      s.magic.append(in.substr(0, take));
      in.remove_prefix(take);
      if (s.magic.size() < 2) return std::nullopt;
      if (uint8_t(s.magic[0]) != 0x1f || uint8_t(s.magic[1]) != 0x8b) return fail("gzip: invalid header");
      if (!s.open) {
        if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) return fail("gzip: out of memory");
        s.open = true;
      } else {
        inflateReset(&s.z);
      }
      s.inMember = true;
      const std::string magic = std::move(s.magic);
      s.magic.clear();
      if (auto err = s.inflateSome(magic, out, used)) return err;
      continue;
    }
    if (auto err = s.inflateSome(in, out, used)) return err;
    in.remove_prefix(used);
  }
  return std::nullopt;
}

Status GzipDecoder::finish() {
  if (s_->inMember || !s_->magic.empty()) return fail("unexpected EOF");
  return std::nullopt;
}

}  // namespace dravo::net
