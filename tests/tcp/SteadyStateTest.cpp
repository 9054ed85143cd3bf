// A connection that goes idle after every message gives its receive buffer back after each
// read and takes one again at the next, from its thread's cache: over 1,000 such reads the
// receiving thread allocates nothing at all (its loop, the reader and the socket layer
// included), and between reads the connection holds no buffer. Nor does a connection hold
// send state before its first send.

#include "support/AllocCount.h"
#include "support/RawTcp.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

using testing_support::Bytes;
using testing_support::Counter;
using testing_support::LoopThread;
using testing_support::RawPeer;
using testing_support::TestTcp;

constexpr int kWarmUp = 10;
constexpr int kReads = 1000;

// Counts its messages and, on its own thread, the allocations of that thread between the
// warm-up and the end; it allocates nothing itself.
template <class Base>
class CountingReceiver : public Base {
public:
    int HandleData(DWORD, BYTE* pData, WORD) override
    {
        // The buffer is there while the handler runs, the message in it.
        if (this->m_pRecvBuf == nullptr || pData <= this->m_pRecvBuf)
            m_bBufferMissing = true;
        ++m_nSeen;
        if (m_nSeen == kWarmUp)
            m_nBefore = testing_support::ThreadAllocations();
        if (m_nSeen == kWarmUp + kReads)
            m_nAfter = testing_support::ThreadAllocations();
        delivered = m_nSeen;
        return 1;
    }
    bool HoldsBuffer() const { return this->m_pRecvBuf != nullptr; }

    Counter delivered{0};
    int m_nSeen = 0;
    std::uint64_t m_nBefore = 0;
    std::uint64_t m_nAfter = 0;
    bool m_bBufferMissing = false;
};

// `message` of data type 7, again and again, to a connection of the family.
template <class Family>
void ExpectReadsAllocateNothing(const Bytes& message)
{
    using Client = CountingReceiver<typename Family::Connection>;
    using Server = testing_support::AcceptingServer<typename Family::Listener, Client>;
    const Bytes wire = Family::Encode(message, 7);
    LoopThread thread;
    UINT port = 0;
    auto server = testing_support::StartListenerOf<Server>(thread, port);
    ASSERT_TRUE(server);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(server->accepted.WaitFor(1));
    Client* client = thread.Call([&] { return server->At(0); });

    // One message at a time: each arrives in a read of its own, after which nothing is held.
    for (int i = 1; i <= kWarmUp + kReads; ++i) {
        ASSERT_TRUE(peer.Send(wire));
        ASSERT_TRUE(client->delivered.WaitFor(i)) << "message " << i;
    }
    const auto seen = thread.Call([&] {
        return std::make_tuple(client->m_nAfter - client->m_nBefore, client->HoldsBuffer(),
                               client->m_bBufferMissing);
    });
    EXPECT_EQ(std::get<0>(seen), 0u) << "allocations on the receiving thread";
    EXPECT_FALSE(std::get<1>(seen)) << "an idle connection holds its buffer";
    EXPECT_FALSE(std::get<2>(seen)) << "a handler did not see the buffer";
}

TEST(SteadyState, FramedReadsAllocateNothing)
{
    ExpectReadsAllocateNothing<TestTcp<tools::FramedTcp>>(testing_support::Pattern(100, 1));
}

TEST(SteadyState, PacketReadsAllocateNothing)
{
    ExpectReadsAllocateNothing<TestTcp<tools::PacketTcp>>(testing_support::Pattern(100, 2));
}

// Counts the heap allocations made inside each of its read notifications, on its thread.
template <class Base>
class ReadAllocations : public Base {
public:
    void OnReceive(int nErrorCode) override
    {
        const std::uint64_t before = testing_support::ThreadAllocations();
        Base::OnReceive(nErrorCode);
        inReads += testing_support::ThreadAllocations() - before;
    }
    int HandleData(DWORD, BYTE*, WORD) override
    {
        ++delivered;
        return 1;
    }

    std::uint64_t inReads = 0;
    Counter delivered{0};
};

// A connection holds no send state until it sends: making one allocates the object alone,
// reading allocates nothing (its first read included, once the thread's cache holds a
// buffer), and its first blocking send allocates the state, once; the sends after it
// allocate nothing.
template <class Family>
void ExpectSendStateOnlyOnceSent(const Bytes& message)
{
    using Client = ReadAllocations<typename Family::Connection>;
    using Server = testing_support::AcceptingServer<typename Family::Listener, Client>;
    const std::uint64_t beforeMade = testing_support::ThreadAllocations();
    auto made = std::make_unique<typename Family::Connection>();
    EXPECT_EQ(testing_support::ThreadAllocations() - beforeMade, 1u) << "beyond the object";
    made.reset();

    // What the peers send fits one packet: a split message would take a reassembly buffer.
    const Bytes hello = Family::Encode(testing_support::Pattern(100, 1), 1);
    const Bytes wire = Family::Encode(message, 7);
    LoopThread thread;
    UINT port = 0;
    auto server = testing_support::StartListenerOf<Server>(thread, port);
    ASSERT_TRUE(server);
    // The first connection's read leaves a buffer in the thread's cache for the second's.
    RawPeer peers[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peers[i].Connect(port));
        ASSERT_TRUE(server->accepted.WaitFor(i + 1));
        Client* client = thread.Call([&] { return server->At(i); });
        for (int m = 1; m <= 3; ++m) {
            ASSERT_TRUE(peers[i].Send(hello));
            ASSERT_TRUE(client->delivered.WaitFor(m));
        }
    }
    Client* second = thread.Call([&] { return server->At(1); });
    EXPECT_EQ(thread.Call([&] { return second->inReads; }), 0u) << "allocations in its reads";

    // Sent from this thread, as a host's sending thread would.
    std::uint64_t perSend[3] = {};
    for (std::uint64_t& n : perSend) {
        const std::uint64_t before = testing_support::ThreadAllocations();
        ASSERT_EQ(Family::Send(*second, message, 7), static_cast<int>(message.size()));
        n = testing_support::ThreadAllocations() - before;
    }
    EXPECT_EQ(perSend[0], 1u) << "the first send makes the send state";
    EXPECT_EQ(perSend[1], 0u);
    EXPECT_EQ(perSend[2], 0u);
    Bytes got(wire.size());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peers[1].ReceiveExactly(got.data(), got.size())) << "send " << i;
        EXPECT_EQ(got, wire) << "send " << i;
    }
    thread.Call([&] { server.reset(); });
}

TEST(SteadyState, AFramedConnectionHoldsNoSendStateUntilItSends)
{
    ExpectSendStateOnlyOnceSent<TestTcp<tools::FramedTcp>>(testing_support::Pattern(100, 3));
}

TEST(SteadyState, APacketConnectionHoldsNoSendStateUntilItSends)
{
    // Sent in two packets, with the pause between them.
    ExpectSendStateOnlyOnceSent<TestTcp<tools::PacketTcp>>(testing_support::Pattern(4000, 4));
}

}  // namespace
