// A connect to an address that drops every SYN (an nftables rule in the test's own network
// namespace) fails after the connect time limit with WSAETIMEDOUT, and the same object then
// connects elsewhere.

#include "TcpFixtures.h"

#include "support/NamespaceBridge.h"
#include "support/Netns.h"

#include <gtest/gtest.h>

#include <string>

using namespace fault_test;

namespace {

// Drops the SYNs that this namespace sends to `port`; the rule goes with the object.
class SynDrop {
public:
    explicit SynDrop(UINT port)
        : m_ok(testing_support::Shell("nft add table inet " + kTable) &&
               testing_support::Shell("nft add chain inet " + kTable +
                                      " out '{ type filter hook output priority 0; }'") &&
               testing_support::Shell("nft add rule inet " + kTable + " out tcp dport " +
                                      std::to_string(port) + " tcp flags syn drop"))
    {
    }
    ~SynDrop() { testing_support::Shell("nft delete table inet " + kTable); }
    bool Ok() const { return m_ok; }

private:
    const std::string kTable = "socketlib_syn_drop";
    bool m_ok;
};

TEST(ConnectTimeout, AConnectThatGetsNoAnswerFailsAfterItsLimitAndTheObjectConnectsAgain)
{
    REQUIRE_OWN_NAMESPACE();
    LoopThread serverThread;
    UINT open = 0;
    auto framedServer = StartListener<FramedFamily>(serverThread, open);
    UINT openPacket = 0;
    auto packetServer = StartListener<PacketFamily>(serverThread, openPacket);
    ASSERT_TRUE(framedServer && packetServer);
    const UINT dropped = testing_support::UnusedPort();
    SynDrop rule(dropped);
    REQUIRE_OR_SKIP(rule.Ok(),
                    "needs nft (nftables) and the right to change this namespace's rules");

    {
        CTcpSocket client;
        client.SetConnectTimeout(300);
        EXPECT_EQ(client.Init(dropped, nullptr, "127.0.0.1"), 0);
        EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
        EXPECT_EQ(client.m_hSocket, INVALID_SOCKET);
        EXPECT_EQ(client.Init(open, nullptr, "127.0.0.1"), 1);
        EXPECT_TRUE(framedServer->accepted.WaitFor(1));
    }
    {
        CTcpSocket2 client;
        client.SetConnectTimeout(300);
        ASSERT_TRUE(client.Create());
        EXPECT_FALSE(client.Connect("127.0.0.1", dropped));
        EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
        client.Close();
        ASSERT_TRUE(client.Create());
        EXPECT_TRUE(client.Connect("127.0.0.1", openPacket));
        EXPECT_TRUE(packetServer->accepted.WaitFor(1));
    }
    serverThread.Call([&] {
        framedServer.reset();
        packetServer.reset();
    });
}

}  // namespace
