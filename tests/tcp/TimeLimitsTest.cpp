// The send and receive time limits of both TCP families, and what an ended connection
// leaves: one OnClose with WSAETIMEDOUT on the connection's thread, its descriptor given
// back, and the counts.

#include "LimitsSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace limits_test;

namespace {

using std::chrono::milliseconds;

template <class Family>
class TimeLimits : public ::testing::Test {
};

using Families = ::testing::Types<Framed, Packet>;
TYPED_TEST_SUITE(TimeLimits, Families);

// A message that each family sends without pauses: a packet message shorter than one full
// packet, a frame large enough to fill the buffers soon.
template <class Family>
std::size_t FillerSize();
template <>
std::size_t FillerSize<Framed>()
{
    return 65536;
}
template <>
std::size_t FillerSize<Packet>()
{
    return 2000;
}

// A blocking send to a peer that never reads: the send that finds no room for the send time
// limit returns what it sent, the connection ends with one OnClose(WSAETIMEDOUT) on its own
// thread, its descriptor goes, and later sends fail at once. The peer then reads what did
// go out: every message whole, then the cut one's bytes.
TYPED_TEST(TimeLimits, BlockingSendWithoutProgressEndsTheConnection)
{
    using Family = TypeParam;
    AcceptedRawPeer<Family> link([](ViewerOf<Family>& c) { c.SetSendTimeout(300); });
    ASSERT_NE(link.viewer, nullptr);
    auto* viewer = link.viewer;
    RawPeer& peer = link.peer;
    LoopThread& serverThread = link.serverThread;

    const Bytes message = Pattern(FillerSize<Family>(), 3);
    const int whole = static_cast<int>(message.size());
    std::vector<int> results;
    Observed<bool> done(false);
    // Bounded: if the limit never struck, the peer's close below unblocks the send.
    std::thread sender([&] {
        for (int i = 0; i < 100000; ++i) {
            results.push_back(Family::Send(*viewer, message, 5));
            if (results.back() != whole)
                break;
        }
        done = true;
    });
    const bool returned = done.WaitFor(true);
    if (!returned)
        peer.Close();
    sender.join();
    ASSERT_TRUE(returned) << "the blocked send never returned";

    const int cut = results.back();
    EXPECT_NE(cut, whole);
    ASSERT_TRUE(viewer->closes.WaitUntil([](const std::vector<int>& c) { return !c.empty(); }));
    EXPECT_EQ(viewer->closes.load(), std::vector<int>{WSAETIMEDOUT});
    EXPECT_TRUE(WaitOnLoop(serverThread, [&] { return viewer->m_hSocket == INVALID_SOCKET; }));
    const S_SOCKSTATS stats = serverThread.Call([&] { return viewer->GetStats(); });
    EXPECT_EQ(stats.ullSendStalled, 1u);
    EXPECT_EQ(stats.ullReceiveStalled, 0u);
    EXPECT_EQ(stats.ullMsgSent, results.size() - 1);
    EXPECT_EQ(Family::Send(*viewer, message, 5), Family::kDropped < 0 ? -1 : 0);

    const Bytes got = peer.ReadToEnd();
    const Bytes one = Family::Encode(message, 5);
    const std::size_t wholeBytes = (results.size() - 1) * one.size();
    ASSERT_GE(got.size(), wholeBytes);
    for (std::size_t i = 0; i + one.size() <= wholeBytes; i += one.size())
        ASSERT_TRUE(std::equal(one.begin(), one.end(), got.begin() + i)) << "message at " << i;
    const std::size_t tail = got.size() - wholeBytes;
    EXPECT_LT(tail, one.size());
    EXPECT_TRUE(std::equal(got.begin() + wholeBytes, got.end(), one.begin()));
    // A frame cut short reports its message bytes sent, once its header went.
    if (Family::kDropped == 0 && cut > 0) {
        EXPECT_EQ(tail, static_cast<std::size_t>(DATAHEAD_SIZE + cut));
    }
}

// Three peers at once against a receive time limit: one sends 3 header bytes and stops (it
// is ended), one sends a long message's first bytes and then one byte at a time, each well
// within the limit, for longer than the limit (it stays and its message arrives), and one
// sends nothing (it is idle, not stalled, and stays).
TYPED_TEST(TimeLimits, ReceiveLimitEndsOnlyAConnectionStalledInsideAMessage)
{
    using Family = TypeParam;
    constexpr DWORD kLimitMs = 1500;
    constexpr int kStepMs = 100;
    constexpr int kTrickled = 20;  // 2 s of single bytes: past the limit
    LoopThread serverThread;
    UINT port = 0;
    auto server = StartServer<Family>(serverThread, port,
                                      [](ViewerOf<Family>& c) { c.SetReceiveTimeout(kLimitMs); });
    RawPeer idle, stalled, trickle;
    ASSERT_TRUE(idle.Connect(port));
    ASSERT_TRUE(server->accepted.WaitFor(1));
    ASSERT_TRUE(stalled.Connect(port));
    ASSERT_TRUE(server->accepted.WaitFor(2));
    ASSERT_TRUE(trickle.Connect(port));
    ASSERT_TRUE(server->accepted.WaitFor(3));
    ViewerOf<Family>* viewers[3];
    serverThread.Call([&] {
        for (int i = 0; i < 3; ++i)
            viewers[i] = server->At(i);
    });

    const Bytes message = Pattern(1048576, 9);
    const Bytes wire = Family::Encode(message, 11);
    ASSERT_TRUE(stalled.Write(wire, 0, 3));
    // 20 bytes: inside the first packet, or a frame's header and 12 bytes of its message.
    std::size_t at = 20;
    ASSERT_TRUE(trickle.Write(wire, 0, at));
    for (int i = 0; i < kTrickled; ++i, ++at) {
        // The stimulus: a byte every fifteenth of the limit.
        std::this_thread::sleep_for(milliseconds(kStepMs));
        ASSERT_TRUE(trickle.Write(wire, at, 1));
    }
    ASSERT_TRUE(trickle.Write(wire, at, wire.size() - at));
    ASSERT_TRUE(viewers[2]->messages.WaitFor(1));
    EXPECT_TRUE(viewers[2]->messages.Snapshot()[0] == (Message{11, message}));

    ASSERT_TRUE(viewers[1]->closes.WaitUntil([](const std::vector<int>& c) { return !c.empty(); }));
    EXPECT_EQ(viewers[1]->closes.load(), std::vector<int>{WSAETIMEDOUT});
    // The idle peer connected before the stalled one sent: it has been silent for longer
    // than the limit by now.
    serverThread.Call([&] {
        EXPECT_EQ(viewers[1]->m_hSocket, INVALID_SOCKET);
        EXPECT_NE(viewers[0]->m_hSocket, INVALID_SOCKET) << "the idle connection was ended";
        EXPECT_NE(viewers[2]->m_hSocket, INVALID_SOCKET) << "the trickling connection was ended";
        const S_SOCKSTATS total = server->GetStats();
        EXPECT_EQ(total.ullReceiveStalled, 1u);
        EXPECT_EQ(total.ullSendStalled, 0u);
        EXPECT_EQ(viewers[1]->GetStats().ullReceiveStalled, 1u);
    });
    EXPECT_EQ(viewers[0]->Closes(), 0u);
    EXPECT_EQ(viewers[2]->Closes(), 0u);
    serverThread.Call([&] { server.reset(); });
}

}  // namespace
