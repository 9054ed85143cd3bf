#include <socketlib/module/SocketLibApp.h>

#include "TestEndpoints.h"
#include "support/NamespaceBridge.h"
#include "support/Netns.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace mcast_test;

constexpr DWORD D = PACK_MAX_DATA;
constexpr int kHosts = 3;

using testing_support::Shell;

// Three namespaces, each with one interface on a bridge in this test's own namespace:
// 10.77.0.1 to 10.77.0.3, the multicast range routed to that interface.
class ThreeHostBridge : public testing_support::NamespaceBridge {
public:
    ThreeHostBridge() : NamespaceBridge({"slu", "10.77.0", kHosts}) {}
    ~ThreeHostBridge()
    {
        if (m_nft)
            Shell("nft delete table bridge " + Tag());
    }

    // Drops, on the bridge, the packets of data type `type` with index `index` to `port`.
    bool DropPacket(WORD port, WORD type, WORD index)
    {
        const std::string table = "bridge " + Tag();
        if (!m_nft) {
            m_nft = Shell("nft add table " + table) &&
                    Shell("nft add chain " + table +
                          " drops '{ type filter hook forward priority 0; }'");
            if (!m_nft)
                return false;
        }
        // Little-endian fields of the packet header, read as big-endian 16-bit words: the data
        // type at byte 2 and the index at byte 6 behind the 8-byte UDP header.
        char rule[256];
        std::snprintf(rule, sizeof rule,
                      "udp dport %u @th,80,16 0x%02x%02x @th,112,16 0x%02x%02x drop", port,
                      type & 0xFF, type >> 8, index & 0xFF, index >> 8);
        return Shell("nft add rule " + table + " drops " + rule);
    }

private:
    bool m_nft = false;
};

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_OR_SKIP(Shell("command -v ip"), "the ip command (iproute2) is not installed");
        m_bridge = std::make_unique<ThreeHostBridge>();
        REQUIRE_OR_SKIP(m_bridge->Ok(),
                        "cannot build namespaces and a bridge (needs root and iproute2)");
    }

    // One receiver of each kind in every namespace, the sender's own included.
    void OpenReceivers()
    {
        for (int i = 0; i < kHosts; ++i) {
            m_bridge->RunIn(i, [&] {
                const DWORD local = Ip(m_bridge->Address(i).c_str());
                ASSERT_EQ(m_packet[i].Init(port, TestGroup(), UDP_RECV_ONLY, local), 1);
                m_packet[i].LargeReceiveBuffer();
                ASSERT_EQ(m_framed[i].Init(framedPort, TestGroup(), UDP_RECV_ONLY, local), 1);
            });
        }
    }

    const WORD port = UnusedUdpPort();
    const WORD framedPort = UnusedUdpPort();
    std::unique_ptr<ThreeHostBridge> m_bridge;
    PacketEndpoint m_packet[kHosts];
    FramedEndpoint m_framed[kHosts];
};

TEST_F(BridgeTest, EveryMessageReachesEachNamespaceOnce)
{
    OpenReceivers();
    PacketEndpoint tx;
    FramedEndpoint framedTx;
    m_bridge->RunIn(0, [&] {
        const DWORD local = Ip(m_bridge->Address(0).c_str());
        ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, local), 1);
        ASSERT_EQ(framedTx.Init(framedPort, TestGroup(), UDP_SEND_ONLY, local), 1);
    });
    ASSERT_NE(tx.m_socket, INVALID_SOCKET);

    std::vector<Bytes> packetMsgs, framedMsgs;
    for (WORD i = 0; i < 24; ++i) {
        packetMsgs.push_back(Pattern((i % 3 == 0) ? 100u * i : 2500u * i + 1, i));
        ASSERT_EQ(tx.SendDataEx(static_cast<DWORD>(packetMsgs.back().size()),
                                packetMsgs.back().data(), i),
                  static_cast<int>(packetMsgs.back().size()));
        framedMsgs.push_back(
            Pattern(2700u * i + 3, i + 100u));  // up to 62 KB: fragmented datagrams
        ASSERT_EQ(framedTx.SendData(static_cast<DWORD>(framedMsgs.back().size()),
                                    framedMsgs.back().data(), i),
                  static_cast<int>(framedMsgs.back().size()));
        // UDP has no flow control: one message at a time, so that a busy machine's receive
        // buffers never overflow and every loss the test sees is the library's.
        for (int h = 0; h < kHosts; ++h) {
            ASSERT_TRUE(m_packet[h].got.WaitFor(packetMsgs.size())) << "packet, namespace " << h;
            ASSERT_TRUE(m_framed[h].got.WaitFor(framedMsgs.size())) << "framed, namespace " << h;
        }
    }
    for (int h = 0; h < kHosts; ++h) {
        ASSERT_TRUE(m_packet[h].got.WaitFor(packetMsgs.size())) << "packet, namespace " << h;
        ASSERT_TRUE(m_framed[h].got.WaitFor(framedMsgs.size())) << "framed, namespace " << h;
        const auto packets = m_packet[h].got.Snapshot();
        const auto framed = m_framed[h].got.Snapshot();
        ASSERT_EQ(packets.size(), packetMsgs.size());
        ASSERT_EQ(framed.size(), framedMsgs.size());
        for (std::size_t i = 0; i < packetMsgs.size(); ++i) {
            EXPECT_EQ(packets[i].type, i);
            EXPECT_TRUE(packets[i].bytes == packetMsgs[i]) << h << "/" << i;
            EXPECT_EQ(packets[i].fromIP, Ip(m_bridge->Address(0).c_str()));
            EXPECT_EQ(framed[i].type, i);
            EXPECT_TRUE(framed[i].bytes == framedMsgs[i]) << h << "/" << i;
        }
        // The packets carry the library's address, not the interface that they left by.
        for (const auto& head : m_packet[h].heads.Snapshot())
            EXPECT_EQ(GetLE32(head.bytes, 12), theApp.m_dwLocalIP);
    }
}

// Packets dropped on the bridge: the receivers behind it drop each message that lost a packet,
// counted once, and get the whole one; the receiver on the sender's own host, which the bridge
// does not carry, gets all.
TEST_F(BridgeTest, LostPacketsOnTheBridgeDropTheirMessages)
{
    REQUIRE_OR_SKIP(Shell("command -v nft"), "the nft command (nftables) is not installed");
    ASSERT_TRUE(m_bridge->DropPacket(port, 0x11, 2));  // a middle packet
    ASSERT_TRUE(m_bridge->DropPacket(port, 0x12, 1));  // a first packet
    ASSERT_TRUE(m_bridge->DropPacket(port, 0x13, 3));  // a last packet
    OpenReceivers();
    PacketEndpoint tx;
    m_bridge->RunIn(0, [&] {
        ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, Ip(m_bridge->Address(0).c_str())), 1);
    });
    const Bytes msg = Pattern(2 * D + 500, 1);
    for (int type : {0x11, 0x12, 0x13, 0x14})
        ASSERT_EQ(
            tx.SendDataEx(static_cast<DWORD>(msg.size()), msg.data(), static_cast<WORD>(type)),
            static_cast<int>(msg.size()));

    ASSERT_TRUE(m_packet[0].got.WaitFor(4));
    for (const auto& m : m_packet[0].got.Snapshot())
        EXPECT_TRUE(m.bytes == msg) << m.type;
    for (int h = 1; h < kHosts; ++h) {
        ASSERT_TRUE(m_packet[h].got.WaitForType(0x14)) << h;
        const auto got = m_packet[h].got.Snapshot();
        ASSERT_EQ(got.size(), 1u) << h;
        EXPECT_EQ(got[0].type, 0x14);
        EXPECT_TRUE(got[0].bytes == msg);
        EXPECT_EQ(m_packet[h].GetStats().ullSplitDropped, 3u) << h;
    }
}

}  // namespace
