#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket.h"

namespace dravo::platform {

void readWhatArrived(SocketHandle s, std::string& out, size_t limit) {
  char buf[16384];
  const int fd = static_cast<int>(s);
  while (limit > 0) {
    const ssize_t n = ::recv(fd, buf, limit < sizeof buf ? limit : sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
    limit -= static_cast<size_t>(n);
  }
}

bool payloadArrivals(SocketHandle s, uint64_t& out) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // The field came with Linux 4.6; an older kernel fills less. (The byte count would not
  // do: the peer's closing counts one in it.)
  if (len < offsetof(struct tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) return false;
  out = info.tcpi_data_segs_in;
  return true;
}

int closeSocket(SocketHandle s) { return ::close(static_cast<int>(s)) == 0 ? 0 : errno; }

}  // namespace dravo::platform
