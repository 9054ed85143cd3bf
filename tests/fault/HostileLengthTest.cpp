// Peers that lie about lengths. A frame header that claims more than the reader may hold is
// refused before anything grows for it, and the stream is taken up again at the next frame;
// a header that claims a large frame and then drips its bytes one at a time makes the
// reader's buffer follow the bytes that have arrived (plus one growth step), never the
// claim. A packet whose length field breaks the packet limits opens no reassembly.

#include "TcpFixtures.h"

#include <gtest/gtest.h>

#include <memory>

using testing_support::LoopThread;
using namespace fault_test;

namespace {

// A framed connection that shows its reader's buffer and what it holds; loop thread only.
class FramedProbe : public Receiver<CTcpSocket> {
public:
    std::size_t Capacity() const { return BufferCapacity(); }
    int Held() const { return m_nRecvLen; }
};

class PacketProbe : public Receiver<CTcpSocket2> {
public:
    bool Reassembling() const { return m_pMsgBuf != nullptr; }
};

// The first buffer; a connection that holds no bytes has given it back (capacity 0), so
// "nothing grew" reads as a capacity of at most this.
constexpr std::size_t kFirstBuffer = 8192;
constexpr std::size_t kRead = 4096;

// Waits until every byte that `peer` sent has been read by the connection: the two
// sockets' queues tell, which nothing in this process announces.
template <class Probe>
bool AllRead(RawPeer& peer, LoopThread& thread, Probe* probe)
{
    return PollUntil([&] {
        return Unsent(peer.Fd()) == 0 && thread.Call([&] { return Unread(probe->m_hSocket); }) == 0;
    });
}

// A framed listener on a loop thread of its own, one raw peer connected to it, and the
// connection it accepted, whose longest frame Open sets to dwLimit (0: the default).
struct FramedLink : AcceptedPeer<CListenSocket, FramedProbe> {
    bool Open(DWORD dwLimit = 0)
    {
        if (!client)
            return false;
        if (dwLimit != 0)
            OnServer([&] { client->SetMaxFrameLength(dwLimit); });
        return true;
    }
    std::size_t Capacity()
    {
        return OnServer([&] { return client->Capacity(); });
    }
    bool AllArrived() { return AllRead(peer, serverThread, client); }
};

struct HostileCase {
    const char* name;
    DWORD claimed;
    DWORD limit;  // the host's longest frame; 0: the default
};

class HostileFrameLength : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFrameLength, IsRefusedWithoutGrowingAndTheNextFrameArrives)
{
    const HostileCase c = GetParam();
    FramedLink link;
    ASSERT_TRUE(link.Open(c.limit));

    // The lying header, and more bytes behind it than a first read takes, none of which
    // a later read could take for a header.
    ASSERT_TRUE(link.peer.Send(FrameBytes(HeaderFreePattern(3 * kRead, 1), 5, c.claimed)));
    ASSERT_TRUE(link.AllArrived());
    EXPECT_LE(link.Capacity(), kFirstBuffer);
    EXPECT_EQ(link.client->count, 0);

    // The next frame begins a read of its own and is delivered whole.
    const Bytes good = Pattern(20000, 2);
    ASSERT_TRUE(link.peer.Send(FrameBytes(good, 6)));
    ASSERT_TRUE(link.client->count.WaitFor(1));
    EXPECT_EQ(link.client->Snapshot(), (std::vector<Message>{{6, good}}));
    EXPECT_LE(link.Capacity(), 8 + good.size() + kRead);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, HostileFrameLength,
    ::testing::Values(HostileCase{"AllOnes", 0xFFFFFFFFu, 0},
                      HostileCase{"TwoToThe31", 0x80000000u, 0},
                      HostileCase{"OneAboveTheDefaultLimit", 64u * 1024 * 1024 + 1, 0},
                      HostileCase{"OneAboveTheHostsLimit", 1024 * 1024 + 1, 1024 * 1024}),
    [](const ::testing::TestParamInfo<HostileCase>& p) { return std::string(p.param.name); });

TEST(HostileDrip, TheBufferFollowsTheBytesThatArrivedNotTheClaim)
{
    constexpr std::size_t kClaim = 8u << 20;
    constexpr std::size_t kDrip = 100000;
    FramedLink link;
    ASSERT_TRUE(link.Open());
    LoopThread& serverThread = link.serverThread;
    RawPeer& peer = link.peer;
    FramedProbe* probe = link.client;

    const Bytes message = Pattern(kClaim, 3);
    const Bytes frame = FrameBytes(message, 0x4242);
    std::size_t sent = 0;
    std::size_t largest = 0;
    while (sent < 8 + kDrip) {
        ASSERT_TRUE(peer.Send(frame.data() + sent, 1));
        ++sent;
        if (sent % 5000 == 0 || sent == 8) {
            ASSERT_TRUE(AllRead(peer, serverThread, probe));
            const auto state = serverThread.Call([&] {
                return std::make_pair(probe->Capacity(), static_cast<std::size_t>(probe->Held()));
            });
            EXPECT_EQ(state.second, sent);
            // What has arrived, doubled at most by one growth step, and one read behind it.
            EXPECT_LE(state.first, std::max(kFirstBuffer, 2 * sent + kRead))
                << "after " << sent << " bytes";
            largest = std::max(largest, state.first);
        }
    }
    EXPECT_EQ(probe->count, 0);
    EXPECT_LT(largest, kClaim / 8);

    // The rest in bulk: the frame is delivered whole, in a buffer of about its own size.
    ASSERT_TRUE(peer.Send(frame.data() + sent, frame.size() - sent));
    ASSERT_TRUE(probe->count.WaitFor(1));
    EXPECT_TRUE(probe->Snapshot().at(0) == (Message{0x4242, message}));
    EXPECT_LE(serverThread.Call([&] { return probe->Capacity(); }), frame.size() + kRead);
}

// A claim of 4 GiB with the host's limit raised as far as it goes, then a slow drip: the
// reader never takes such a frame, so nothing grows at any point, and the next frame sent
// after the drip is delivered.
TEST(HostileDrip, AFourGibibyteClaimGrowsNothing)
{
    constexpr std::size_t kDrip = 20000;
    FramedLink link;
    ASSERT_TRUE(link.Open(0xFFFFFFFFu));

    // The dripped bytes hold no header: the reader drops them as they come.
    const Bytes frame = FrameBytes(HeaderFreePattern(kDrip, 5), 9, 0xFFFFFFFFu);
    for (std::size_t sent = 0; sent < frame.size(); ++sent) {
        ASSERT_TRUE(link.peer.Send(frame.data() + sent, 1));
        if ((sent + 1) % 2000 == 0 || sent + 1 == 8) {
            ASSERT_TRUE(link.AllArrived());
            EXPECT_LE(link.Capacity(), kFirstBuffer) << "after " << sent + 1 << " bytes";
        }
    }
    ASSERT_TRUE(link.AllArrived());
    EXPECT_EQ(link.client->count, 0);
    // Depending on how the drip was read, up to a header's worth of it may still be held,
    // waiting for the magic check. Made a whole header, it is dropped like any stray bytes:
    // it begins with a dripped byte, which is never the magic's first.
    const int held = link.serverThread.Call([&] { return link.client->Held(); });
    ASSERT_LT(held, 8);
    if (held > 0) {
        ASSERT_TRUE(link.peer.Send(Bytes(8 - static_cast<std::size_t>(held), 0)));
        ASSERT_TRUE(link.AllArrived());
        EXPECT_EQ(link.serverThread.Call([&] { return link.client->Held(); }), 0);
    }

    const Bytes good = Pattern(3000, 6);
    ASSERT_TRUE(link.peer.Send(FrameBytes(good, 7)));
    ASSERT_TRUE(link.client->count.WaitFor(1));
    EXPECT_EQ(link.client->Snapshot(), (std::vector<Message>{{7, good}}));
    EXPECT_LE(link.Capacity(), kFirstBuffer);
}

TEST(HostilePacketLength, OpensNoReassemblyAndTheStreamIsTakenUpAgain)
{
    AcceptedPeer<CListenSocket2, PacketProbe> link;
    ASSERT_TRUE(link.client);
    LoopThread& serverThread = link.serverThread;
    RawPeer& peer = link.peer;
    PacketProbe* probe = link.client;

    const Bytes junk = HeaderFreePattern(2000, 4);
    int delivered = 0;
    for (DWORD claimed : {0xFFFFFFFFu, 0x80000000u, 2985u}) {
        // A packet 1 of a split message whose length field lies.
        ASSERT_TRUE(peer.Send(
            PacketBytes(junk.data(), static_cast<DWORD>(junk.size()), 1, 1, 3, 1, claimed)));
        ASSERT_TRUE(AllRead(peer, serverThread, probe));
        EXPECT_FALSE(serverThread.Call([&] { return probe->Reassembling(); })) << claimed;
        EXPECT_EQ(probe->count, delivered);
        // The next message begins a read of its own and is delivered whole.
        const Bytes good = Pattern(3 * 2984 + 1, claimed);
        ASSERT_TRUE(peer.Send(PacketMessageBytes(good, 7)));
        ++delivered;
        ASSERT_TRUE(probe->count.WaitFor(delivered)) << claimed;
        EXPECT_TRUE(probe->Snapshot().back() == (Message{7, good})) << claimed;
    }
}

}  // namespace
