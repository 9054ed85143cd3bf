#include <socketlib/tcp/TcpSocket2.h>
#include <socketlib/tcp/ListenSocket2.h>

#include <socketlib/module/SocketLibApp.h>

#include "support/LoopThread.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

using namespace testing_support;

namespace {

// Records what it receives and counts the pauses of its sends instead of sleeping them.
class Recorder : public CTcpSocket2 {
public:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        received.push_back({wDataType, std::vector<BYTE>(pData, pData + dwDataLen)});
        // Set after the push, so a thread that sees the new count also finds the message in the
        // vector.
        count = int(received.size());
        return 1;
    }
    std::vector<Message> received;
    std::atomic<int> count{0};
    int pauses = 0;
    bool realPauses = false;

protected:
    void AfterFullPacket() override
    {
        // Sending 3 * 1048576 + 5 bytes fills 1054 packets, so a real pause after each of them
        // would slow the fan-out test; only realPauses brings the base class's pause in.
        ++pauses;
        if (realPauses)
            CTcpSocket2::AfterFullPacket();
    }
};

// A client class of the host's whose SendData override the listener must use.
std::atomic<int> g_sendDataCalls{0};
// Counts destroyed HostClient objects over the whole process, so a test that checks it must first
// set it to 0.
std::atomic<int> g_destroyed{0};
class HostClient : public Recorder {
public:
    ~HostClient() override { ++g_destroyed; }
    int SendData(DWORD dwDataLen, BYTE* pData) override
    {
        ++g_sendDataCalls;
        return Recorder::SendData(dwDataLen, pData);
    }
};

using Server = testing_support::AcceptingServer<CListenSocket2, HostClient>;

bool Connect(CAsyncSocket& socket, UINT port)
{
    // Connect is tried only when Create has succeeded, since it needs a socket to work on.
    return socket.Create() && socket.Connect("127.0.0.1", port);
}

}  // namespace

TEST(PacketTcp, PausesFollowEveryFullPacketAndOnlyThose)
{
    // Without a socket each packet fails (-1), which also shows the failure count.
    struct Case {
        DWORD length;
        int pauses;
        int result;
    };
    // The result is minus the number of failed packets. 2 * 2984 + 32 bytes make two full packets
    // and one of 32, so three failures but two pauses. An exact multiple adds no empty packet at
    // its end, yet a message of 0 bytes still goes out as one packet.
    const Case cases[] = {
        {2 * 2984, 2, -2}, {2 * 2984 + 32, 2, -3}, {2984, 1, -1}, {2983, 0, -1}, {0, 0, -1}};
    for (const auto& c : cases) {
        Recorder socket;
        const auto data = Pattern(c.length, 1);
        EXPECT_EQ(socket.SendDataEx(c.length, data.data(), 7), c.result) << c.length;
        EXPECT_EQ(socket.pauses, c.pauses) << c.length;
    }
}

TEST(PacketTcp, PacketsLeaveByteExactWithTheLocalAddress)
{
    CSocket listener;
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    Recorder sender;
    ASSERT_TRUE(Connect(sender, PortOf(listener)));
    CSocket peer;
    ASSERT_TRUE(PumpUntil([&] { return listener.Accept(peer) != 0; }));

    const BYTE five[5] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(sender.SendDataEx(5, five, 7), 5);
    // A null data pointer with length 10 puts ten zero bytes on the wire, as the end of the
    // expected bytes shows.
    EXPECT_EQ(sender.SendData2(10, nullptr, 9, 0, 1, 1), 10);

    const DWORD ip = theApp.m_dwLocalIP;
    const BYTE* ipBytes = reinterpret_cast<const BYTE*>(&ip);
    // Numbers are little-endian: 0x22 in two bytes, the type 7 in two, then 1 and 1, then the
    // length 5 in four. The local address follows as it lies in memory, then the payload. The two
    // packets come to 16 + 5 + 16 + 10 = 47 bytes.
    std::vector<BYTE> expected = {0x22, 0x00, 0x07, 0x00, 0x01, 0x00,
                                  0x01, 0x00, 0x05, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), ipBytes, ipBytes + 4);
    expected.insert(expected.end(), five, five + 5);
    const std::vector<BYTE> second = {0x22, 0x00, 0x09, 0x00, 0x01, 0x00,
                                      0x01, 0x00, 0x0A, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), ipBytes, ipBytes + 4);
    expected.insert(expected.end(), 10, 0);

    std::vector<BYTE> got;
    // TCP keeps no packet borders, so the reads are joined until the full length is there; a read
    // may bring both packets or part of one.
    ASSERT_TRUE(PumpUntil([&] {
        BYTE buf[256];
        const int n = peer.Receive(buf, sizeof buf);
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);
}

TEST(PacketTcp, HandlerMayDeleteItsOwnSocketWithPacketsStillHeld)
{
    // Two empty single-packet messages in one read; the handler deletes the socket at the first.
    BYTE packets[32] = {0x22, 0, 1, 0, 1, 0, 1, 0};
    // The second packet starts at byte 16, right behind the first header, because both lengths are
    // 0. Its type is 2, and it must not be delivered once the socket is gone.
    packets[16] = 0x22;
    packets[18] = 2;
    packets[20] = 1;
    packets[22] = 1;
    EXPECT_EQ(testing_support::DeliveriesAfterSelfDelete<CTcpSocket2>(packets, 32), 1);
}

TEST(PacketListen, FanOutOfEverySizeThroughTheHostsSendData)
{
    LoopThread serverThread;
    UINT port = 0;
    g_sendDataCalls = 0;
    g_destroyed = 0;
    auto server = StartListenerOf<Server>(serverThread, port);
    ASSERT_TRUE(server);

    std::vector<std::unique_ptr<Recorder>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Recorder>());
        ASSERT_TRUE(Connect(*clients.back(), port));
        ASSERT_TRUE(PumpUntil([&] { return server->accepted == i + 1; }));
    }
    // The big messages go unpaced; the pacing itself is counted above.
    const std::vector<size_t> sizes = {
        0, 1, 2983, 2984, 2985, 2 * 2984 + 32, 65536, 3 * 1048576 + 5};
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto data = Pattern(sizes[i], unsigned(i));
        EXPECT_EQ(serverThread.Call(
                      [&] { return server->SendDataAllClient(DWORD(data.size()), data.data()); }),
                  int(data.size()));
        for (auto& c : clients) {
            ASSERT_TRUE(PumpUntil([&] { return c->count == int(i + 1); })) << sizes[i];
            EXPECT_EQ(c->received[i].type, 0);
            EXPECT_TRUE(c->received[i].bytes == data) << sizes[i];
        }
    }
    EXPECT_EQ(g_sendDataCalls, int(3 * sizes.size()));

    // The first two clients fail, the last succeeds: the result is the last one's.
    auto data = Pattern(100, 9);
    EXPECT_EQ(serverThread.Call([&] {
        server->At(0)->Close();
        server->At(1)->Close();
        return server->SendDataAllClient(100, data.data());
    }),
              100);
    ASSERT_TRUE(PumpUntil([&] { return clients[2]->count == int(sizes.size() + 1); }));

    // SendDataTo reaches a client that was never listed, through its own SendData.
    EXPECT_EQ(serverThread.Call([&] {
        HostClient unlisted;
        return server->SendDataTo(&unlisted, 100, data.data());
    }),
              -1);
    EXPECT_EQ(g_destroyed, 1);
    serverThread.Call([&server] { server.reset(); });
    EXPECT_EQ(g_destroyed, 4);
}

TEST(PacketTcp, SplitMessageWithRealPacing)
{
    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListenerOf<Server>(serverThread, port);
    ASSERT_TRUE(server);
    Recorder client;
    ASSERT_TRUE(Connect(client, port));
    ASSERT_TRUE(PumpUntil([&] { return server->accepted == 1; }));
    const auto data = Pattern(2 * 2984 + 32, 4);
    const int pauses = serverThread.Call([&] {
        HostClient* c = server->At(0);
        c->realPauses = true;
        EXPECT_EQ(c->SendDataEx(DWORD(data.size()), data.data(), 0x0102), int(data.size()));
        return c->pauses;
    });
    EXPECT_EQ(pauses, 2);
    ASSERT_TRUE(PumpUntil([&] { return client.count == 1; }));
    EXPECT_EQ(client.received[0].type, 0x0102);
    EXPECT_TRUE(client.received[0].bytes == data);
    serverThread.Call([&server] { server.reset(); });
}

// The host's limit on message length: a message over it is dropped and counted, the next one
// delivered.
TEST(PacketTcp, MessagesOverTheHostsLimitAreDropped)
{
    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListenerOf<Server>(serverThread, port);
    ASSERT_TRUE(server);
    Recorder client;
    EXPECT_EQ(client.GetMaxMessageLength(), 64u * 1024 * 1024);
    client.SetMaxMessageLength(2 * 2984);
    EXPECT_EQ(client.GetMaxMessageLength(), 2u * 2984);
    ASSERT_TRUE(Connect(client, port));
    ASSERT_TRUE(PumpUntil([&] { return server->accepted == 1; }));
    const auto over = Pattern(2 * 2984 + 1, 5), at = Pattern(2 * 2984, 6);
    serverThread.Call([&] {
        HostClient* c = server->At(0);
        EXPECT_EQ(c->SendDataEx(DWORD(over.size()), over.data(), 1), int(over.size()));
        EXPECT_EQ(c->SendDataEx(DWORD(at.size()), at.data(), 2), int(at.size()));
    });
    ASSERT_TRUE(PumpUntil([&] { return client.count == 1; }));
    EXPECT_EQ(client.received[0].type, 2);
    EXPECT_TRUE(client.received[0].bytes == at);
    EXPECT_EQ(client.GetStats().ullFrameTooLong, 1u);
    EXPECT_EQ(client.GetStats().ullBytesDropped, over.size());
    serverThread.Call([&server] { server.reset(); });
}
