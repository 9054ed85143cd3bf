#pragma once

// The BSD socket interface as both systems declare it, for the platform files that call it
// directly: the portable ones (SocketCalls.cpp) and the backends. The calls take the same
// arguments on both, bar casts that a portable call makes explicit: Winsock takes option
// values as char* and lengths as int, which socklen_t is there. Internal to the platform
// layer.

#include <socketlib/platform/Types.h>

#if defined(_WIN32)
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <netdb.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

#include <cstring>
#include <vector>

namespace socketlib {
namespace platform {

// The IPv4 socket address of ipNet (network byte order) and portHost (host byte order).
inline sockaddr_in IPv4SocketAddress(DWORD ipNet, WORD portHost)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ipNet;
    sa.sin_port = htons(portHost);
    return sa;
}

// setsockopt, with a failure in the calling thread's last error. Any thread.
bool SetOption(SOCKET s, int level, int name, const void* value, int len);
// The same for an option whose value is an int (flags, sizes, the time-to-live).
bool SetIntOption(SOCKET s, int level, int name, int value);

// Appends the IPv4 addresses of a host-name look-up's result to `addresses`, in its order.
void AppendIPv4Addresses(const hostent& entry, std::vector<DWORD>& addresses);

}  // namespace platform
}  // namespace socketlib
