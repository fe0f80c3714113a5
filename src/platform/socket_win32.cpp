// SIO_TCP_INFO came with Windows 10 1703; the headers show it from that version on. On
// an older system the call fails and the count is not known.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include "platform/socket.h"

namespace dravo::platform {

void readWhatArrived(SocketHandle s, std::string& out, size_t limit) {
  const auto sock = static_cast<SOCKET>(s);
  u_long nonBlocking = 1;
  if (ioctlsocket(sock, FIONBIO, &nonBlocking) != 0) return;
  char buf[16384];
  while (limit > 0) {
    const int n = recv(sock, buf, static_cast<int>(limit < sizeof buf ? limit : sizeof buf), 0);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
    limit -= static_cast<size_t>(n);
  }
}

bool payloadArrivals(SocketHandle s, uint64_t& out) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
               nullptr) != 0) {
    return false;
  }
  out = info.BytesIn;
  return true;
}

int closeSocket(SocketHandle s) { return closesocket(static_cast<SOCKET>(s)) == 0 ? 0 : WSAGetLastError(); }

}  // namespace dravo::platform
