#pragma once

// What the TCP endpoint tests share: recorded messages, test data, and the port a socket got.

#include <socketlib/platform/AsyncSocket.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace testing_support {

constexpr long kAllNotifications = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

struct Message {
    WORD type;
    std::vector<BYTE> bytes;
};

// Bytes that differ from message to message and do not repeat with a short period.
inline std::vector<BYTE> Pattern(std::size_t n, unsigned seed)
{
    std::vector<BYTE> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = BYTE((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return v;
}

inline UINT PortOf(CAsyncSocket& socket)
{
    CString address;
    UINT port = 0;
    EXPECT_TRUE(socket.GetSockName(address, port));
    return port;
}

}  // namespace testing_support
