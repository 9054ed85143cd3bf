#pragma once

// Ports for the tests, always ephemeral: the port a socket got, and ports that no socket
// holds now (bound once by the system, then released); and a multicast group for each test.

#include <socketlib/platform/AsyncSocket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

// A multicast group of the administratively scoped range 239/8 for the running test, `n`
// telling up to four groups of one test apart: drawn from a hash of the test's full name,
// so that tests that share a namespace (a program run by hand in one) meet in groups of
// their own, and a test meets the same group in every run. In network order, as inet_addr
// gives it.
inline DWORD TestGroup(unsigned n = 0)
{
    std::string name = "outside a test";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (const char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    const std::uint32_t low = ((h & 0x3Fu) << 2) | (n & 3u);
    return htonl((239u << 24) | (((h >> 16) & 0xFFu) << 16) | (((h >> 8) & 0xFFu) << 8) | low);
}

// TestGroup as dotted text.
inline std::string TestGroupText(unsigned n = 0)
{
    const std::uint32_t group = ntohl(TestGroup(n));
    return std::to_string(group >> 24) + "." + std::to_string((group >> 16) & 0xFF) + "." +
           std::to_string((group >> 8) & 0xFF) + "." + std::to_string(group & 0xFF);
}

}  // namespace testing_support
