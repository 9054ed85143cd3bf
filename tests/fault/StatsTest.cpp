// The counts of TCP connections and listeners over real sockets: what a peer that sends
// garbage, a peer that leaves and a failed accept do to a listener's totals, and counts
// read from another thread while traffic flows (run under ThreadSanitizer too).

#include "TcpFixtures.h"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

using testing_support::LoopThread;
using namespace fault_test;

namespace {

// Bytes that break the family's reader once: a frame header with a bad magic number, or a
// packet header whose index is above its count. What follows the header is dropped with
// it, and holds no header that a read could start at.
Bytes Garbage(const FramedFamily&)
{
    Bytes frame = FrameBytes(HeaderFreePattern(10, 1), 1);
    frame[0] = 0x55;
    return frame;
}
Bytes Garbage(const PacketFamily&)
{
    return PacketBytes(HeaderFreePattern(10, 1).data(), 10, 1, 1, 2, 3, 10);
}
ULONGLONG GarbageCount(const FramedFamily&, const S_SOCKSTATS& s) { return s.ullRestarts; }
ULONGLONG GarbageCount(const PacketFamily&, const S_SOCKSTATS& s) { return s.ullBadPacket; }

template <class Family>
class TcpStats : public ::testing::Test {
};
using Families = ::testing::Types<FramedFamily, PacketFamily>;
TYPED_TEST_SUITE(TcpStats, Families);

TYPED_TEST(TcpStats, ListenerSumsItsClientsAndCountsAcceptsAndEnds)
{
    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListener<TypeParam>(serverThread, port);
    ASSERT_TRUE(server);
    auto stats = [&] { return serverThread.Call([&] { return server->GetStats(); }); };
    // The listener's totals change on its thread, as its clients read.
    auto statsReach = [&](auto holds) {
        return WaitOnLoop(serverThread, [&] { return holds(server->GetStats()); });
    };

    // No connection waits: the accept fails, and is counted.
    serverThread.Call([&] {
        typename TypeParam::Client spare;
        server->HandleAccept(&spare);
    });
    EXPECT_EQ(stats().ullAcceptFailed, 1u);

    RawPeer sender, leaver;
    ASSERT_TRUE(sender.Connect(port));
    ASSERT_TRUE(leaver.Connect(port));
    const Bytes messages = [] {
        Bytes all;
        for (unsigned i = 0; i < 3; ++i) {
            const Bytes one = TypeParam::Encode(Pattern(5000 * i, i), static_cast<WORD>(i));
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }();
    ASSERT_TRUE(sender.Send(messages));
    ASSERT_TRUE(statsReach([](const S_SOCKSTATS& s) { return s.ullMsgRecv == 3; }));
    ASSERT_TRUE(sender.Send(Garbage(TypeParam())));
    ASSERT_TRUE(statsReach([](const S_SOCKSTATS& s) { return GarbageCount(TypeParam(), s) == 1; }));
    leaver.Close();
    ASSERT_TRUE(statsReach([](const S_SOCKSTATS& s) { return s.ullEnded == 1; }));

    const S_SOCKSTATS total = stats();
    EXPECT_EQ(total.ullAccepted, 2u);
    EXPECT_EQ(total.ullAcceptFailed, 1u);
    EXPECT_EQ(total.ullBytesRecv, 15000u);
    // The garbage is the only drop.
    S_SOCKSTATS expected{};
    expected.ullAcceptFailed = 1;
    expected.ullBytesDropped = total.ullBytesDropped;
    (std::is_same_v<TypeParam, FramedFamily> ? expected.ullRestarts : expected.ullBadPacket) = 1;
    EXPECT_FALSE(socketlib::DropsMoved(expected, total));
    EXPECT_GT(total.ullBytesDropped, 0u);
    serverThread.Call([&server] { server.reset(); });
}

// Counts are read from a thread of their own while the loop thread writes them; every read
// sees counts that only grow, and the last one sees them all.
TYPED_TEST(TcpStats, CountsReadFromAnotherThreadWhileTrafficFlows)
{
    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListener<TypeParam>(serverThread, port);
    ASSERT_TRUE(server);
    LoopThread clientThread;
    auto client = OwnOnLoop(clientThread, clientThread.Call([&] {
        auto* c = new typename TypeParam::Client;
        EXPECT_TRUE(TypeParam::Connect(*c, port));
        return c;
    }));
    ASSERT_TRUE(server->accepted.WaitFor(1));
    typename TypeParam::Client* accepted = serverThread.Call([&] { return server->At(0); });

    constexpr int kMessages = 400;
    std::atomic<bool> done{false};
    Counter reads{0};
    std::atomic<bool> shrank{false};
    std::thread reader([&] {
        S_SOCKSTATS last{};
        while (!done) {
            const S_SOCKSTATS in = accepted->GetStats();
            const S_SOCKSTATS out = client->GetStats();
            if (in.ullMsgRecv < last.ullMsgRecv || in.ullBytesRecv < last.ullBytesRecv ||
                out.ullMsgSent < last.ullMsgSent)
                shrank = true;
            last.ullMsgRecv = in.ullMsgRecv;
            last.ullBytesRecv = in.ullBytesRecv;
            last.ullMsgSent = out.ullMsgSent;
            ++reads;
        }
    });
    // The traffic starts once the reader reads, however late a loaded machine runs it.
    ASSERT_TRUE(reads.WaitUntil(AtLeast(1)));
    const Bytes message = Pattern(1000, 7);
    clientThread.Call([&] {
        for (int i = 0; i < kMessages; ++i)
            EXPECT_EQ(TypeParam::Send(*client, message, 1), 1000);
    });
    ASSERT_TRUE(
        WaitOnLoop(serverThread, [&] { return accepted->GetStats().ullMsgRecv == kMessages; }));
    done = true;
    reader.join();
    EXPECT_FALSE(shrank);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(accepted->GetStats().ullBytesRecv, 1000u * kMessages);
    EXPECT_EQ(client->GetStats().ullMsgSent, static_cast<ULONGLONG>(kMessages));
    EXPECT_EQ(client->GetStats().ullBytesSent, 1000u * kMessages);
    clientThread.Call([&client] { client.reset(); });
    serverThread.Call([&server] { server.reset(); });
}

#ifndef NDEBUG
// A listener's totals walk its client list, which its own thread changes: a debug build
// stops a read from any other thread.
TYPED_TEST(TcpStats, ListenerTotalsOffItsThreadAbortInDebugBuilds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            LoopThread serverThread;
            UINT port = 0;
            auto server = StartListener<TypeParam>(serverThread, port);
            server->GetStats();
        },
        "CListenSocket2?::GetStats called on thread [0-9]+, but it must run on the thread of its loop");
}
#endif

}  // namespace
