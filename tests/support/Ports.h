#pragma once

// Ports for the tests, always ephemeral: the port a socket got, and ports that no socket
// holds now (bound once by the system, then released).

#include <socketlib/platform/AsyncSocket.h>

#include <gtest/gtest.h>

#if defined(_WIN32)
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace testing_support {

inline UINT PortOf(CAsyncSocket& socket)
{
    CString address;
    UINT port = 0;
    EXPECT_TRUE(socket.GetSockName(address, port));
    return port;
}

// A TCP port on 127.0.0.1 on which nobody listens.
inline UINT UnusedPort()
{
    CAsyncSocket probe;
    EXPECT_TRUE(probe.Create(0, SOCK_STREAM, socketlib::kAllNotifications, "127.0.0.1"));
    return PortOf(probe);
}

// A UDP port that no socket of this network namespace uses now. Plain calls: the multicast
// tests ask for one on threads that have no notification loop, and before the library
// starts.
inline WORD UnusedUdpPort()
{
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    const bool open = s != INVALID_SOCKET;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof sa;
    WORD port = 0;
    if (open && bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
#if defined(_WIN32)
    if (open)
        closesocket(s);
#else
    if (open)
        close(s);
#endif
    return port;
}

}  // namespace testing_support
