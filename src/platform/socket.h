#pragma once
// What the network layer asks of a connected TCP socket that the HTTP library reads and
// closes: the bytes that have arrived on it and not been read yet, how many bytes it has
// received in all, and its closing. POSIX half: recv(2) without waiting and the kernel's
// TCP_INFO. Windows half: recv on a non-blocking socket and SIO_TCP_INFO.
#include <cstddef>
#include <cstdint>
#include <string>

namespace dravo::platform {

// A descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = uintptr_t;

// Appends to out what has arrived on the socket and was not read yet, up to limit bytes,
// without waiting. Data that came before the peer reset the connection is still there
// where the system keeps it (Linux does).
void readWhatArrived(SocketHandle s, std::string& out, size_t limit);

// A count that grows whenever payload arrives on the connection, and not for the peer's
// closing alone (Linux: the segments that carried data; Windows: the bytes); false where
// the system does not tell. Only its growth means something.
bool payloadArrivals(SocketHandle s, uint64_t& out);

// Closes the socket. Returns 0, or the system's code.
int closeSocket(SocketHandle s);

}  // namespace dravo::platform
