#include <socketlib/udp/UdpSocket.h>

#include "TestEndpoints.h"
#include "support/AllocCount.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace mcast_test;

// Smaller than the receive buffer, larger than everything else an endpoint is made of.
constexpr std::size_t kRefusedFrom = 32 * 1024;

struct ModeCase {
    const char* name;
    int mode;
    int opens;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class WithoutItsReceiveBuffer : public ::testing::TestWithParam<ModeCase> {};

// An endpoint made when its receive buffer could not be had opens to send only: a receive
// thread with nowhere to read would spin until Close.
TEST_P(WithoutItsReceiveBuffer, AnEndpointOpensToSendOnly)
{
    const ModeCase& c = GetParam();
    std::unique_ptr<FramedEndpoint> e;
    {
        testing_support::RefusedAllocations outOfMemory(kRefusedFrom);
        e = std::make_unique<FramedEndpoint>();
    }
    ASSERT_EQ(e->m_pRecvBuf, nullptr);
    const WORD port = UnusedUdpPort();
    ASSERT_EQ(e->Init(port, TestGroup(), c.mode, kLoopback), c.opens);
    if (c.opens) {
        const Bytes message(100, 0x5A);
        EXPECT_EQ(e->SendData(DWORD(message.size()), message.data(), 7), int(message.size()));
    } else {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(e->m_socket, INVALID_SOCKET);
        EXPECT_EQ(e->m_hRecvThread, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, WithoutItsReceiveBuffer,
                         ::testing::Values(ModeCase{"RecvOnly", UDP_RECV_ONLY, 0},
                                           ModeCase{"SendRecv", UDP_SEND_RECV, 0},
                                           ModeCase{"SendOnly", UDP_SEND_ONLY, 1}),
                         [](const ::testing::TestParamInfo<ModeCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
