// A listener of each family fanning messages out to ten viewers, one of which never reads.
// With send queues the stalled viewer stalls only itself; without them, as the design has
// it, it holds up the listener until it goes.

#include "LimitsSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

using namespace limits_test;

namespace {

template <class Family>
class FanOut : public ::testing::Test {
};

using Families = ::testing::Types<Framed, Packet>;
TYPED_TEST_SUITE(FanOut, Families);

constexpr int kViewers = 10;
constexpr int kStalledAt = 4;  // where the stalled viewer sits makes no difference

// Each family's message: a frame that fills buffers soon, a packet message of one packet
// (so that the fan-out is not paced).
template <class Family>
std::size_t MessageSize();
template <>
std::size_t MessageSize<Framed>()
{
    return 65536;
}
template <>
std::size_t MessageSize<Packet>()
{
    return 2900;
}

// Message number `seq`: a fixed pattern with the number, and its complement, in front.
class Numbered {
public:
    explicit Numbered(std::size_t size) : m_base(Pattern(size, 7)) {}
    Bytes& Make(DWORD seq)
    {
        PutLE32(m_base.data(), seq);
        PutLE32(m_base.data() + 4, ~seq);
        return m_base;
    }
    // The number of a message, or -1 when it is not one of these, whole.
    long long Check(DWORD len, const BYTE* p) const
    {
        if (len != m_base.size())
            return -1;
        const Bytes head(p, p + 8);
        const DWORD seq = GetLE32(head, 0);
        if (GetLE32(head, 4) != ~seq || std::memcmp(p + 8, m_base.data() + 8, len - 8) != 0)
            return -1;
        return seq;
    }

private:
    Bytes m_base;
};

// Ten viewers of one listener: nine of the family's clients on a loop thread of their own,
// which check every message on arrival, and a plain peer that never reads at kStalledAt.
template <class Family>
struct Audience {
    explicit Audience(std::function<void(ViewerOf<Family>&)> prepare)
        : numbered(MessageSize<Family>()),
          checker(MessageSize<Family>())
    {
        server = StartServer<Family>(serverThread, port, std::move(prepare));
        for (int i = 0; i < kViewers; ++i) {
            if (i == kStalledAt) {
                EXPECT_TRUE(stalled.Connect(port));
            } else {
                const std::size_t k = healthy.size();
                healthy.push_back(OwnOnLoop(clientThread, clientThread.Call([&] {
                    auto* c = new ViewerOf<Family>;
                    c->onData = [this, k](ViewerOf<Family>&, DWORD len, const BYTE* p, WORD) {
                        // Every message, whole and in order: each next number.
                        if (checker.Check(len, p) != received[k].load())
                            ++wrong;
                        ++received[k];
                    };
                    EXPECT_TRUE(Family::Connect(*c, port));
                    return c;
                })));
            }
            EXPECT_TRUE(server->accepted.WaitFor(i + 1));
        }
        serverThread.Call([&] {
            for (int i = 0; i < kViewers; ++i)
                listed[i] = server->At(i);
        });
    }
    ~Audience()
    {
        clientThread.Call([&] { healthy.clear(); });
        serverThread.Call([&] { server.reset(); });
    }
    bool AllReceived(long long n) const
    {
        for (int i = 0; i < kViewers - 1; ++i)
            if (received[i].load() < n)
                return false;
        return true;
    }

    LoopThread serverThread;
    LoopThread clientThread;
    UINT port = 0;
    OnLoop<ServerOf<Family>> server;
    std::vector<OnLoop<ViewerOf<Family>>> healthy;
    RawPeer stalled;
    ViewerOf<Family>* listed[kViewers] = {};
    Numbered numbered;
    Numbered checker;
    std::atomic<long long> received[kViewers - 1] = {};
    std::atomic<int> wrong{0};
};

// With client limits (a send queue for each viewer), the listener's sends never block: the
// nine that read get every message in order, the stalled one's queue stays within its limit
// and counts its drops, and meanwhile the listener accepts a new viewer, which gets the
// limits too, and runs a handler for another.
TYPED_TEST(FanOut, WithQueuesAStalledViewerStallsOnlyItself)
{
    using Family = TypeParam;
    constexpr DWORD kLimit = 1u << 20;
    Audience<Family> audience(nullptr);
    // Set once the viewers are listed: it reaches them, and the viewer accepted later.
    audience.serverThread.Call([&] { audience.server->SetClientLimits(kLimit, 0, 0); });
    auto* stalled = audience.listed[kStalledAt];
    auto* other = audience.listed[0];
    RawPeer late;
    std::atomic<bool> lateConnected{false};
    Observed<bool> dropping(false);
    std::thread meanwhile([&] {
        // Once the stalled viewer is dropping, the fan-out is in full flow.
        if (!dropping.WaitFor(true))
            return;
        lateConnected = late.Connect(audience.port);
        audience.clientThread.Call([&] {
            Bytes hello = Pattern(10);
            Family::Send(*audience.healthy[0], hello, 9);
        });
    });
    long long sent = 0;
    audience.serverThread.Call([&] {
        auto& server = *audience.server;
        auto healthyQueued = [&] {
            DWORD most = 0;
            for (auto* v : audience.listed)
                if (v != stalled)
                    most = std::max(most, v->GetSendQueueBytes());
            return most;
        };
        // A broadcaster's pace: the next message once the readers' queues are low. The waits
        // turn this thread's loop, so it serves accepts and reads meanwhile.
        auto sendOne = [&] {
            ASSERT_TRUE(PumpUntil([&] { return healthyQueued() < kLimit / 4; }));
            Family::SendAll(server, audience.numbered.Make(static_cast<DWORD>(sent++)));
            ASSERT_LE(stalled->GetSendQueueBytes(), kLimit);
        };
        // Bounded: the kernel's buffers and the queue take a few MiB.
        while (stalled->GetStats().ullQueueDropped == 0 && sent < 20000)
            sendOne();
        ASSERT_GT(stalled->GetStats().ullQueueDropped, 0u);
        dropping = true;
        // Still inside the fan-out: a new viewer is accepted and a handler runs.
        ASSERT_TRUE(PumpUntil([&] { return server.accepted == kViewers + 1; }));
        EXPECT_TRUE(PumpUntil([&] { return other->messages.Count() == 1; }));
        // The new viewer never reads either: it got the limits, so it drops too, and
        // holds up no one.
        auto* lateViewer = server.At(kViewers);
        const long long before = sent;
        while (lateViewer->GetStats().ullQueueDropped == 0 && sent < before + 20000)
            sendOne();
        EXPECT_GT(lateViewer->GetStats().ullQueueDropped, 0u);
    });
    meanwhile.join();
    EXPECT_TRUE(lateConnected);
    ASSERT_TRUE(WaitOnLoop(audience.clientThread, [&] { return audience.AllReceived(sent); }));
    EXPECT_EQ(audience.wrong, 0);
    audience.serverThread.Call([&] {
        const S_SOCKSTATS s = stalled->GetStats();
        EXPECT_LE(s.ullQueuePeak, kLimit);
        // Every message went, was dropped, or waits in the queue (at most a limit's worth).
        const ULONGLONG settled = s.ullMsgSent + s.ullQueueDropped;
        EXPECT_LE(settled, static_cast<ULONGLONG>(sent));
        EXPECT_LE(static_cast<ULONGLONG>(sent) - settled, kLimit / MessageSize<Family>() + 1);
        EXPECT_NE(stalled->m_hSocket, INVALID_SOCKET);
        // The listener's totals: drops summed, the peak the largest of any client's.
        const S_SOCKSTATS total = audience.server->GetStats();
        const S_SOCKSTATS lateStats = audience.server->At(kViewers)->GetStats();
        EXPECT_EQ(total.ullQueueDropped, s.ullQueueDropped + lateStats.ullQueueDropped);
        EXPECT_EQ(total.ullQueuePeak, std::max(s.ullQueuePeak, lateStats.ullQueuePeak));
    });
}

// Without queues, as the design has it, the stalled viewer holds up the listener: its send
// blocks, no new viewer is accepted and the viewers behind it get nothing more, until the
// stalled viewer goes. Then everything carries on and every reader gets every message.
TYPED_TEST(FanOut, WithoutQueuesAStalledViewerHoldsUpTheListenerUntilItGoes)
{
    using Family = TypeParam;
    Audience<Family> audience(nullptr);
    // Far more than the kernel's buffers towards the stalled viewer can hold.
    const long long total = static_cast<long long>(24u * 1024 * 1024 / MessageSize<Family>());
    Observed<bool> done(false);
    std::thread fanOut([&] {
        audience.serverThread.Call([&] {
            for (long long i = 0; i < total; ++i)
                Family::SendAll(*audience.server, audience.numbered.Make(static_cast<DWORD>(i)));
        });
        done = true;
    });
    // The fan-out is under way and then blocks on the stalled viewer, whose buffers cannot
    // hold it all; a new viewer's connection waits in the backlog meanwhile.
    ASSERT_TRUE(WaitOnLoop(audience.clientThread, [&] { return audience.AllReceived(1); }));
    RawPeer late;
    ASSERT_TRUE(late.Connect(audience.port));
    EXPECT_EQ(audience.server->accepted, kViewers);
    EXPECT_FALSE(done);
    audience.stalled.Close();
    fanOut.join();
    EXPECT_TRUE(audience.server->accepted.WaitFor(kViewers + 1));
    ASSERT_TRUE(WaitOnLoop(audience.clientThread, [&] { return audience.AllReceived(total); }));
    EXPECT_EQ(audience.wrong, 0);
}

}  // namespace
