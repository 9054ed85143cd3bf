// Queued sends of both TCP families: messages whole or dropped whole, many senders at once,
// a queue that stays within its limit, and what Close and a deleting handler do with it.

#include "LimitsSupport.h"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace limits_test;

namespace {

template <class Family>
class SendQueue : public ::testing::Test {
};

using Families = ::testing::Types<Framed, Packet>;
TYPED_TEST_SUITE(SendQueue, Families);

// The client end of a connection, on its own loop thread, with the listener's accepted end.
template <class Family>
struct Connected {
    explicit Connected(DWORD queueBytes)
    {
        server = StartServer<Family>(serverThread, port);
        client = OwnOnLoop(clientThread, clientThread.Call([&] {
            auto* c = new ViewerOf<Family>;
            c->SetSendQueue(queueBytes);
            EXPECT_TRUE(Family::Connect(*c, port));
            return c;
        }));
        EXPECT_TRUE(server->accepted.WaitFor(1));
        accepted = serverThread.Call([&] { return server->At(0); });
    }
    ~Connected()
    {
        clientThread.Call([&] { client.reset(); });
        serverThread.Call([&] { server.reset(); });
    }

    LoopThread serverThread;
    LoopThread clientThread;
    UINT port = 0;
    OnLoop<ServerOf<Family>> server;
    OnLoop<ViewerOf<Family>> client;
    ViewerOf<Family>* accepted = nullptr;
};

// Four threads send at once on one queued connection: every message arrives whole, and each
// thread's messages in the order it sent them (a packet message of several packets too,
// which a receiver would drop if another message's packets came between its own).
TYPED_TEST(SendQueue, SendsFromFourThreadsArriveWholeAndInEachThreadsOrder)
{
    using Family = TypeParam;
    Connected<Family> link(64u * 1024 * 1024);
    constexpr int kThreads = 4;
    constexpr int kEach = 28;
    const std::size_t sizes[] = {0, 1, 100, 2983, 2984, 7000, 65536};
    auto messageOf = [&](int thread, int i) {
        return Pattern(sizes[i % 7], static_cast<unsigned>(thread * 1000 + i));
    };
    std::vector<std::thread> senders;
    std::atomic<int> wrongResults{0};
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const Bytes m = messageOf(t, i);
                if (Family::Send(*link.client, m, static_cast<WORD>(t)) !=
                    static_cast<int>(m.size()))
                    ++wrongResults;
            }
        });
    for (auto& s : senders)
        s.join();
    EXPECT_EQ(wrongResults, 0);
    ASSERT_TRUE(link.accepted->messages.WaitFor(kThreads * kEach));
    int next[kThreads] = {};
    for (const Message& m : link.accepted->messages.Snapshot()) {
        ASSERT_LT(m.type, kThreads);
        const int i = next[m.type]++;
        ASSERT_TRUE(m.bytes == messageOf(m.type, i)) << "thread " << m.type << " message " << i;
    }
    EXPECT_TRUE(
        WaitOnLoop(link.clientThread, [&] { return link.client->GetSendQueueBytes() == 0; }));
    const S_SOCKSTATS sent = link.clientThread.Call([&] { return link.client->GetStats(); });
    EXPECT_EQ(sent.ullMsgSent, static_cast<ULONGLONG>(kThreads * kEach));
    EXPECT_EQ(sent.ullQueueDropped, 0u);
    EXPECT_GT(sent.ullQueuePeak, 0u);
    const S_SOCKSTATS got = link.serverThread.Call([&] { return link.accepted->GetStats(); });
    EXPECT_EQ(got.ullSplitDropped + got.ullBadPacket + got.ullRestarts, 0u);
}

// A peer that never reads: queued sends keep returning at once, a message that does not fit
// is dropped whole, the queue never passes its limit; Close then sends nothing more, drops
// what is queued and counts it, a send after it is dropped whole, and the peer reads only
// whole messages.
TYPED_TEST(SendQueue, CloseWithAFullQueueDropsAndCountsWhatWasQueued)
{
    using Family = TypeParam;
    constexpr DWORD kLimit = 1u << 20;
    AcceptedRawPeer<Family> link([](ViewerOf<Family>& c) { c.SetSendQueue(kLimit); });
    ASSERT_NE(link.viewer, nullptr);
    auto* viewer = link.viewer;
    const Bytes message = Pattern(60000, 5);
    const Bytes wire = Family::Encode(message, 2);
    link.serverThread.Call([&] {
        int queued = 0;
        int dropped = 0;
        // Bounded: the kernel's buffers and the queue take a few MiB; a thousand sends pass
        // that, and each returns at once.
        for (int i = 0; i < 1000; ++i) {
            const int r = Family::Send(*viewer, message, 2);
            if (r == static_cast<int>(message.size()))
                ++queued;
            else if (r == Family::kDropped)
                ++dropped;
            else
                ADD_FAILURE() << "send " << i << " returned " << r;
            EXPECT_LE(viewer->GetSendQueueBytes(), kLimit);
        }
        EXPECT_GT(dropped, 0);
        EXPECT_GT(viewer->GetSendQueueBytes(), kLimit - wire.size());
        const S_SOCKSTATS before = viewer->GetStats();
        EXPECT_EQ(before.ullQueueDropped, static_cast<ULONGLONG>(dropped));
        EXPECT_LE(before.ullQueuePeak, kLimit);
        EXPECT_GT(before.ullQueuePeak, kLimit - wire.size());

        viewer->Close();
        EXPECT_EQ(viewer->GetSendQueueBytes(), 0u);
        const S_SOCKSTATS after = viewer->GetStats();
        // Every message is sent whole, dropped at the send, or dropped by the close.
        EXPECT_EQ(after.ullMsgSent + after.ullQueueDropped,
                  static_cast<ULONGLONG>(queued + dropped));
        EXPECT_GT(after.ullQueueDropped, before.ullQueueDropped);
        EXPECT_EQ(after.ullMsgSent, before.ullMsgSent);
        // A send after the close is dropped whole, as a send to any ended connection.
        EXPECT_EQ(Family::Send(*viewer, message, 2), Family::kDropped);
        EXPECT_EQ(viewer->GetStats().ullQueueDropped, after.ullQueueDropped + 1);
    });
    // What reached the peer is whole messages; the one being written when the queue was
    // closed may be cut (the connection ends there, as any close ends it).
    const Bytes got = link.peer.ReadToEnd();
    std::size_t at = 0;
    for (; at + wire.size() <= got.size(); at += wire.size())
        ASSERT_TRUE(std::equal(wire.begin(), wire.end(), got.begin() + at)) << "at " << at;
    EXPECT_TRUE(std::equal(got.begin() + at, got.end(), wire.begin()));
}

// A viewer that falls behind a burst sent from another thread and then reads at a trickle:
// every send returns at once, and the viewer's whole stream, parsed afterwards, is the messages that
// were not dropped, each whole and in the order sent; the gaps are exactly the drops that
// were counted.
TYPED_TEST(SendQueue, ATrickleReaderGetsWholeMessagesWithGapsOnlyWhereDropsWereCounted)
{
    using Family = TypeParam;
    constexpr DWORD kLimit = 1u << 20;
    constexpr int kMessages = 800;
    AcceptedRawPeer<Family> link([](ViewerOf<Family>& c) { c.SetSendQueue(kLimit); });
    ASSERT_NE(link.viewer, nullptr);
    auto* viewer = link.viewer;
    RawPeer& peer = link.peer;

    // Made before the burst, which then does nothing but send: under a sanitizer on a busy
    // machine, making 24 MB of pattern inside it took most of the burst's deadline.
    std::vector<Bytes> messages;
    for (int i = 0; i < kMessages; ++i)
        messages.push_back(Pattern(30000, static_cast<unsigned>(i)));
    std::vector<int> results;
    Observed<bool> sent(false);
    std::thread burst([&] {
        for (int i = 0; i < kMessages; ++i)
            results.push_back(Family::Send(*viewer, messages[i], static_cast<WORD>(i)));
        sent = true;
    });
    // The viewer reads nothing until the burst is over (far more than the kernel's buffers
    // and the queue hold, so the queue must drop), then at a trickle: a small read at a
    // time, with a pause between reads, until the queue has drained.
    ASSERT_TRUE(sent.WaitFor(true));
    Bytes got;
    BYTE buf[16384];
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (viewer->GetSendQueueBytes() != 0 && std::chrono::steady_clock::now() < end) {
        peer.ReadSome(got, buf, sizeof buf);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    burst.join();
    ASSERT_EQ(viewer->GetSendQueueBytes(), 0u);
    link.serverThread.Call([&] { viewer->Close(); });
    const Bytes rest = peer.ReadToEnd();
    got.insert(got.end(), rest.begin(), rest.end());

    Bytes expected;
    int dropped = 0;
    for (int i = 0; i < kMessages; ++i) {
        const Bytes& m = messages[i];
        if (results[i] == Family::kDropped) {
            ++dropped;
            continue;
        }
        ASSERT_EQ(results[i], static_cast<int>(m.size())) << "send " << i;
        const Bytes wire = Family::Encode(m, static_cast<WORD>(i));
        expected.insert(expected.end(), wire.begin(), wire.end());
    }
    EXPECT_GT(dropped, 0);
    EXPECT_TRUE(got == expected) << got.size() << " bytes read, " << expected.size() << " expected";
    const S_SOCKSTATS stats = link.serverThread.Call([&] { return viewer->GetStats(); });
    EXPECT_EQ(stats.ullQueueDropped, static_cast<ULONGLONG>(dropped));
    EXPECT_EQ(stats.ullMsgSent, static_cast<ULONGLONG>(kMessages - dropped));
    EXPECT_LE(stats.ullQueuePeak, kLimit);
}

// Sixteen messages of 64 KiB, more than a connection with small buffers at both ends holds:
// most of them stay queued until the peer reads.
constexpr int kSmallBuffer = 4096;
struct HalfCloseRound {
    std::vector<Bytes> messages;
    Bytes wire;  // all of them as they go on the wire
};
template <class Family>
HalfCloseRound MakeHalfCloseRound()
{
    HalfCloseRound r;
    for (int i = 0; i < 16; ++i) {
        r.messages.push_back(Pattern(65536, static_cast<unsigned>(i)));
        const Bytes w = Family::Encode(r.messages.back(), static_cast<WORD>(i));
        r.wire.insert(r.wire.end(), w.begin(), w.end());
    }
    return r;
}
template <class Family>
int SendRound(ViewerOf<Family>& viewer, const HalfCloseRound& r)
{
    int queued = 0;
    for (std::size_t i = 0; i < r.messages.size(); ++i)
        if (Family::Send(viewer, r.messages[i], static_cast<WORD>(i)) ==
            static_cast<int>(r.messages[i].size()))
            ++queued;
    return queued;
}

// A queued connection with small buffers at both ends, to which the round was sent, whose
// raw peer has read nothing and then ended its sending side; ready once every message of the
// round was queued and OnClose has come.
template <class Family>
struct QueuedAtHalfClose {
    QueuedAtHalfClose()
        : link([](ViewerOf<Family>& c) { c.SetSendQueue(4u << 20); }, kSmallBuffer),
          round(MakeHalfCloseRound<Family>()),
          viewer(link.viewer)
    {
        if (!viewer)
            return;
        link.serverThread.Call([&] {
            SetBuffer(viewer->m_hSocket, SO_SNDBUF, kSmallBuffer);
            queued = SendRound<Family>(*viewer, round);
        });
        EXPECT_EQ(queued, 16);
        ready = queued == 16 && link.peer.ShutDownSending() &&
                viewer->closes.WaitUntil([](const std::vector<int>& c) { return !c.empty(); });
    }

    AcceptedRawPeer<Family> link;
    const HalfCloseRound round;
    ViewerOf<Family>* const viewer;
    int queued = 0;
    bool ready = false;
};

// The peer ends its sending side (as a client does at the end of its input) while most of
// what was sent to it is still queued: OnClose comes once, with 0, and the queue is still
// written, every message whole, before the connection is closed and gives back its socket.
// A send after the peer's end is refused, as to any ended connection.
TYPED_TEST(SendQueue, WhatIsQueuedWhenThePeerEndsItsSendingSideIsSentBeforeTheClose)
{
    using Family = TypeParam;
    QueuedAtHalfClose<Family> f;
    ASSERT_TRUE(f.ready);
    auto* viewer = f.viewer;
    const HalfCloseRound& round = f.round;
    auto& link = f.link;
    link.serverThread.Call([&] {
        // The peer has read nothing yet.
        EXPECT_GT(viewer->GetSendQueueBytes(), 0u);
        EXPECT_EQ(Family::Send(*viewer, round.messages[0], 99), Family::kDropped);
    });
    const Bytes got = link.peer.ReadToEnd();
    EXPECT_TRUE(got == round.wire)
        << got.size() << " bytes read, " << round.wire.size() << " expected";
    link.serverThread.Call([&] {
        EXPECT_EQ(viewer->m_hSocket, INVALID_SOCKET);
        const S_SOCKSTATS stats = viewer->GetStats();
        EXPECT_EQ(stats.ullMsgSent, 16u);
        EXPECT_EQ(stats.ullQueueDropped, 1u);  // the send after the end
        EXPECT_EQ(stats.ullSendStalled, 0u);
    });
    EXPECT_EQ(viewer->closes.load(), std::vector<int>{0});
}

// What a host queues in its OnClose at the peer's end goes out too, but a peer that never
// reads it holds the connection only for the send time limit: then the connection is
// closed, what is left is dropped and counted, and OnClose does not come again.
TYPED_TEST(SendQueue, ADrainThatThePeerNeverReadsEndsAtTheSendTimeLimit)
{
    using Family = TypeParam;
    const HalfCloseRound round = MakeHalfCloseRound<Family>();
    Observed<int> queued(-1);
    AcceptedRawPeer<Family> link(
        [&](ViewerOf<Family>& c) {
            c.SetSendQueue(4u << 20);
            c.SetSendTimeout(300);
            c.onClose = [&](ViewerOf<Family>& v) { queued = SendRound<Family>(v, round); };
        },
        kSmallBuffer);
    ASSERT_NE(link.viewer, nullptr);
    auto* viewer = link.viewer;
    link.serverThread.Call([&] { SetBuffer(viewer->m_hSocket, SO_SNDBUF, kSmallBuffer); });
    ASSERT_TRUE(link.peer.ShutDownSending());
    ASSERT_TRUE(queued.WaitUntil([](int n) { return n >= 0; }));
    EXPECT_EQ(queued.load(), 16);
    ASSERT_TRUE(WaitOnLoop(link.serverThread, [&] { return viewer->m_hSocket == INVALID_SOCKET; }));
    link.serverThread.Call([&] {
        const S_SOCKSTATS stats = viewer->GetStats();
        EXPECT_EQ(stats.ullSendStalled, 1u);
        EXPECT_GT(stats.ullQueueDropped, 0u);
        EXPECT_EQ(stats.ullMsgSent + stats.ullQueueDropped, 16u);
    });
    EXPECT_EQ(viewer->closes.load(), std::vector<int>{0});
    // The peer reads a part of the stream, cut where the close came.
    const Bytes got = link.peer.ReadToEnd();
    EXPECT_LT(got.size(), round.wire.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), round.wire.begin()));
}

// A peer that ends its sending side and then goes altogether, its unread bytes making its
// close a reset, ends the drain: the connection is closed, what is left is dropped and
// counted, and OnClose does not come again.
TYPED_TEST(SendQueue, APeerThatGoesWhileTheQueueDrainsEndsTheDrain)
{
    QueuedAtHalfClose<TypeParam> f;
    ASSERT_TRUE(f.ready);
    f.link.peer.Close();
    ASSERT_TRUE(
        WaitOnLoop(f.link.serverThread, [&] { return f.viewer->m_hSocket == INVALID_SOCKET; }));
    const S_SOCKSTATS stats = f.link.serverThread.Call([&] { return f.viewer->GetStats(); });
    EXPECT_GT(stats.ullQueueDropped, 0u);
    EXPECT_EQ(stats.ullMsgSent + stats.ullQueueDropped, 16u);
    EXPECT_EQ(stats.ullSendStalled, 0u);
    EXPECT_EQ(f.viewer->closes.load(), std::vector<int>{0});
}

// A handler that deletes its own socket while the queue is full: the delete is prompt, the
// queue goes with the socket (AddressSanitizer finds any leak), and the thread carries on.
TYPED_TEST(SendQueue, DeletingTheSocketInsideHandleDataWithAFullQueue)
{
    using Family = TypeParam;
    class Deleting : public Family::Connection {
    public:
        explicit Deleting(Counter& done) : m_done(done) {}
        int HandleData(DWORD, BYTE*, WORD) override
        {
            const Bytes message = Pattern(60000, 5);
            for (int i = 0; i < 1000; ++i)
                Family::Send(*this, message, 2);
            full = this->GetStats().ullQueueDropped > 0;
            m_done = full ? 1 : -1;
            delete this;
            return 1;
        }
        bool full = false;

    private:
        Counter& m_done;
    };
    class Acceptor : public CSocket {
    public:
        void OnAccept(int) override
        {
            auto* s = new Deleting(done);
            s->SetSendQueue(1u << 20);
            if (!Accept(*s))
                delete s;
        }
        Counter done{0};
    };
    LoopThread serverThread;
    UINT port = 0;
    auto acceptor = StartListenerOf<Acceptor>(serverThread, port);
    ASSERT_TRUE(acceptor);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    const Bytes hello = Family::Encode(Pattern(10), 1);
    ASSERT_TRUE(peer.Write(hello, 0, hello.size()));
    ASSERT_TRUE(acceptor->done.WaitUntil([](int d) { return d != 0; }));
    EXPECT_EQ(acceptor->done, 1) << "the queue never filled";
    // The socket is gone with its queue: the peer sees the connection end.
    peer.ReadToEnd();
    serverThread.Call([&] { acceptor.reset(); });
}

}  // namespace
