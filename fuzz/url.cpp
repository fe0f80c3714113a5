// URL references and absolute URLs, resolving one against another, and the host forms:
// IP addresses and CIDR ranges. Field 0 is the reference, field 1 the base.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "net/ip.h"
#include "net/url.h"

using namespace dravo;

namespace {

void writeOut(const net::Url& u) {
  (void)u.toString();
  (void)u.redacted();
  (void)u.hostPort();
  (void)u.effectivePort();
  (void)u.withoutFragment();
  // The form sent on the request line: a parsed URL never carries a line break there.
  const std::string wire = u.wireForm();
  DRAVO_FUZZ_CHECK(wire.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::fields(data, size);
  const std::string text = fuzz::field(f, 0);

  net::Url ref;
  if (!net::parseUrlReference(text, ref)) writeOut(ref);
  net::Url abs;
  if (!net::parseAbsoluteUrl(text, abs)) writeOut(abs);

  net::Url base;
  if (net::parseAbsoluteUrl(fuzz::field(f, 1), base)) (void)net::parseAbsoluteUrl("http://127.0.0.1:8081/a/b?q", base);
  if (!net::parseUrlReference(text, ref)) writeOut(net::resolveReference(base, ref));

  (void)net::isLoopbackHost(text);
  net::IpAddress ip, network;
  if (net::parseIp(text, ip)) (void)ip.isLoopback();
  int bits = 0;
  if (net::parseCidr(text, network, bits) && net::parseIp(fuzz::field(f, 1), ip)) {
    (void)net::cidrContains(network, bits, ip);
  }
  return 0;
}
