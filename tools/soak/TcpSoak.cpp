#include "TcpSoak.h"

#include <socketlib/platform/EventLoopThread.h>

#include <tools/common/TcpFamilies.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace soak {

namespace {

using socketlib::kAllNotifications;
// Longest wait for one echo: an 8 MiB packet message takes about 14 s each way.
constexpr std::chrono::seconds kEchoDeadline(120);

// The broadcast's messages: for framed TCP small enough for a steady rate, many to a tick;
// for packet TCP one packet each, so that no pause slows the broadcast.
struct FramedFamily : tools::FramedTcp {
    static constexpr std::size_t kBroadcastSize = 8192;
};
struct PacketFamily : tools::PacketTcp {
    static constexpr std::size_t kBroadcastSize = 2900;
};

// A listed client of the listener: sends every message back with its own data type.
template <class Family>
class EchoClient : public Family::Connection {
public:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        // The result is not checked here: an echo that fails to go out shows up at the worker,
        // which finds no echo.
        Family::Send(*this, dwDataLen, pData, wDataType);
        return 1;
    }
};

template <class Family>
class EchoListener : public Family::Listener {
public:
    explicit EchoListener(bool removeClosed) : m_bRemoveClosed(removeClosed) {}
    void OnAccept(int) override
    {
        // It holds no pointer to its clients, so the closed ones may go.
        if (m_bRemoveClosed)
            this->RemoveClosedClients();
        auto* client = new EchoClient<Family>;
        this->HandleAccept(client);
        // An invalid handle after HandleAccept means that the client was not taken. One that was
        // taken is in the listener's list and must not be deleted here.
        if (client->m_hSocket == INVALID_SOCKET) {
            delete client;  // not accepted: still ours
            ++failedAccepts;
        } else {
            ++accepted;
        }
        // Published as an atomic so that ListedClients need not touch the list from another
        // thread. It is refreshed only on an accept, so clients that closed since then are still
        // counted.
        listed = static_cast<int>(this->m_listClients.GetCount());
    }
    std::atomic<int> listed{0};
    std::atomic<int> accepted{0};
    std::atomic<int> failedAccepts{0};

private:
    const bool m_bRemoveClosed;
};

// The connecting side: keeps the last message that came back.
template <class Family>
class Peer : public Family::Connection {
public:
    // The worker that owns the peer also runs its loop, so these fields need no lock. The bytes
    // are copied because the worker compares them after this call has returned.
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        got.assign(pData, pData + dwDataLen);
        gotType = wDataType;
        ++arrivals;
        return 1;
    }
    void OnClose(int) override { closed = true; }

    Bytes got;
    WORD gotType = 0;
    int arrivals = 0;
    bool closed = false;
};

// The broadcast: a listener whose clients have a send queue and a send time limit fans a
// numbered message stream out to viewers, one of which stops reading for a while, again and
// again. The healthy viewers must get every message, in order; the stalled one whole
// messages in order, missing exactly as many as its queue counted dropped, and its stalls
// must have caused drops (else the stall tested nothing). Viewers run on threads of their
// own; the listener on the soak's server thread.
constexpr int kHealthyViewers = 3;
constexpr std::size_t kViewerQueue = 1u << 20;
constexpr DWORD kViewerSendTimeoutMs = 20000;  // longer than a stall: the viewer stays
constexpr auto kStallFor = std::chrono::seconds(2);
// A stall lasts at least kStallFor and until its queue has dropped a message, however fast
// the machine broadcasts, but never longer than this.
constexpr auto kLongestStall = std::chrono::seconds(10);
constexpr auto kReadFor = std::chrono::seconds(3);
constexpr int kBurst = 4;  // messages broadcast every tick
constexpr auto kTick = std::chrono::milliseconds(2);

// Broadcast message `number`: its number in the first 8 bytes, then bytes of its own.
template <class Family>
Bytes BroadcastMessage(std::uint64_t seed, std::uint64_t number)
{
    Bytes b = MakePayload(Family::kBroadcastSize, seed ^ number);
    std::memcpy(b.data(), &number, sizeof number);
    return b;
}

template <class Family>
class Broadcaster : public Family::Listener {
public:
    void OnAccept(int) override
    {
        auto* client = new typename Family::Connection;
        client->SetSendQueue(kViewerQueue);
        client->SetSendTimeout(kViewerSendTimeoutMs);
        this->HandleAccept(client);
        if (client->m_hSocket == INVALID_SOCKET) {
            delete client;  // not accepted: still ours
            return;
        }
        CString address;
        UINT port = 0;
        // A peer gone already is no viewer's: the viewer finds no client, an error.
        if (client->GetPeerName(address, port))
            m_peerPorts.emplace_back(client, port);
    }
    // The counts of the client whose peer is on `port`; false when there is none. The
    // listener's thread.
    bool ClientStats(UINT port, S_SOCKSTATS& stats) const
    {
        for (const auto& [client, peerPort] : m_peerPorts)
            if (peerPort == port) {
                stats = client->GetStats();
                return true;
            }
        return false;
    }

private:
    // Each listed client and its peer's port when it was accepted (ended clients stay
    // listed, so the pointers stay good).
    std::vector<std::pair<typename Family::Connection*, UINT>> m_peerPorts;
};

// A viewer: checks each message against its number (the first 8 bytes), counting the
// numbers it missed since the first it got; one out of order or not whole is an error.
template <class Family>
class Viewer : public Family::Connection {
public:
    Viewer(KindStats& stats, std::uint64_t seed) : m_stats(stats), m_seed(seed) {}
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD) override
    {
        std::uint64_t number = 0;
        if (dwDataLen != Family::kBroadcastSize) {
            m_stats.Error("viewer: a message of " + std::to_string(dwDataLen) + " bytes");
            return 1;
        }
        std::memcpy(&number, pData, sizeof number);
        const Bytes expected = BroadcastMessage<Family>(m_seed, number);
        if (std::memcmp(expected.data(), pData, dwDataLen) != 0) {
            m_stats.Error("viewer: message " + std::to_string(number) + " differs");
        } else if (m_started && number < next) {
            m_stats.Error("viewer: message " + std::to_string(number) + " out of order");
        } else {
            if (m_started)
                missed += number - next;
            m_started = true;
            next = number + 1;
        }
        return 1;
    }
    void OnClose(int) override { closed = true; }

    std::uint64_t next = 0;  // the number expected next
    std::uint64_t missed = 0;
    bool closed = false;

private:
    KindStats& m_stats;
    std::uint64_t m_seed;
    bool m_started = false;
};

// What a viewer saw, for the check at the end.
struct ViewerResult {
    UINT port = 0;  // its local port: its client's peer port at the listener
    bool stalls = false;
    int stalled = 0;  // stalls it made
    std::uint64_t missed = 0;
    bool reachedEnd = false;  // it got the last message broadcast
};

template <class Family>
class FamilySoak final : public TcpSoak {
public:
    FamilySoak(const TcpOptions& options, KindStats& stats) : m_options(options), m_stats(stats) {}
    // The workers end first, then the listeners go on the server's thread, while m_server still
    // exists.
    ~FamilySoak() override
    {
        Join();
        CloseListener(true);
        CloseListener(false);
    }

    void Start() override
    {
        for (int i = 0; i < 2; ++i) {
            m_server.Call([this, i] {
                auto& listener = m_listeners[i];
                listener = std::make_unique<EchoListener<Family>>(/*removeClosed=*/i == 0);
                if (listener->Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1") &&
                    listener->Listen(128)) {
                    CString address;
                    listener->GetSockName(address, m_ports[i]);
                }
            });
            if (m_ports[i] == 0) {
                m_stats.Error("a listener could not be opened");
                return;
            }
        }
        m_start = std::chrono::steady_clock::now();
        const int workers = m_options.steadyWorkers + m_options.churnWorkers;
        for (int i = 0; i < workers; ++i)
            m_workers.emplace_back([this, i] { Work(i, i >= m_options.steadyWorkers); });
        StartBroadcast();
    }

    void Join() override
    {
        for (auto& w : m_workers)
            w.join();
        JoinBroadcast();
        // A listener's totals hold the counts of every client it accepted, deleted ones too.
        if (!m_workers.empty())
            m_server.Call([this] {
                for (const auto& listener : m_listeners)
                    m_stats.Count(listener->GetStats());
            });
        m_workers.clear();
    }

    // Gives 0 for a listener that was not opened or is already closed.
    int ListedClients(bool kept) const override
    {
        const auto& listener = m_listeners[kept ? 1 : 0];
        return listener ? listener->listed.load() : 0;
    }
    int AcceptedClients(bool kept) const override
    {
        const auto& listener = m_listeners[kept ? 1 : 0];
        return listener ? listener->accepted.load() : 0;
    }

    // Destroys the listener on the thread that made it; for an empty slot it does nothing.
    void CloseListener(bool kept) override
    {
        m_server.Call([this, kept] { m_listeners[kept ? 1 : 0].reset(); });
    }

private:
    void StartBroadcast()
    {
        m_server.Call([this] {
            m_broadcaster = std::make_unique<Broadcaster<Family>>();
            if (m_broadcaster->Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1") &&
                m_broadcaster->Listen(16)) {
                CString address;
                m_broadcaster->GetSockName(address, m_broadcastPort);
            }
        });
        if (m_broadcastPort == 0) {
            m_stats.Error("the broadcast listener could not be opened");
            return;
        }
        m_viewers.resize(kHealthyViewers + 1);
        for (int i = 0; i <= kHealthyViewers; ++i)
            m_workers.emplace_back(
                [this, i] { View(m_viewers[static_cast<std::size_t>(i)], i == 0); });
        m_broadcastThread = std::thread([this] { Broadcast(); });
    }

    // Broadcasts kBurst messages every tick until the end.
    void Broadcast()
    {
        std::uint64_t number = 0;
        for (auto tick = std::chrono::steady_clock::now(); tick < m_options.end; tick += kTick) {
            m_server.Call([&] {
                for (int i = 0; i < kBurst; ++i) {
                    Bytes message = BroadcastMessage<Family>(m_options.seed, number++);
                    m_broadcaster->SendDataAllClient(static_cast<DWORD>(message.size()),
                                                     message.data());
                }
            });
            std::this_thread::sleep_until(tick + kTick);
        }
        m_broadcast = number;
    }

    // One viewer; the stalling one stops reading for kStallFor after every kReadFor, up to
    // a little before the end, so that it has caught up when the broadcast ends.
    void View(ViewerResult& result, bool stalls)
    {
        using Clock = std::chrono::steady_clock;
        auto& loop = socketlib::EventLoop::Current();
        Viewer<Family> viewer(m_stats, m_options.seed);
        result.stalls = stalls;
        if (!Family::Open(viewer, "127.0.0.1", m_broadcastPort)) {
            m_stats.Error("viewer: connect failed");
            return;
        }
        CString address;
        viewer.GetSockName(address, result.port);
        const auto lastStall = m_options.end - kLongestStall - 2 * kReadFor;
        auto readUntil = Clock::now() + kReadFor;
        while (Clock::now() < m_options.end && !viewer.closed) {
            if (stalls && Clock::now() >= readUntil && Clock::now() < lastStall) {
                Stall(result.port);
                ++result.stalled;
                readUntil = Clock::now() + kReadFor;
            }
            loop.RunOnce(10);
        }
        // Once the broadcast has ended, what is still queued comes.
        const auto deadline = m_options.end + std::chrono::seconds(60);
        while (!viewer.closed && Clock::now() < deadline &&
               (m_broadcast == 0 || viewer.next < m_broadcast))
            loop.RunOnce(10);
        if (viewer.closed)
            m_stats.Error("viewer: its connection ended");
        result.missed = viewer.missed;
        result.reachedEnd = m_broadcast != 0 && viewer.next == m_broadcast;
    }

    // The stall itself: the viewer's thread reads nothing, looking now and then at what its
    // client at the listener has dropped.
    void Stall(UINT port)
    {
        const auto dropped = [&] {
            S_SOCKSTATS counts{};
            m_server.Call([&] { return m_broadcaster->ClientStats(port, counts); });
            return counts.ullQueueDropped;
        };
        const auto start = std::chrono::steady_clock::now();
        const ULONGLONG before = dropped();
        std::this_thread::sleep_until(start + kStallFor);
        while (dropped() == before && std::chrono::steady_clock::now() < start + kLongestStall)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    void JoinBroadcast()
    {
        if (m_broadcastThread.joinable())
            m_broadcastThread.join();
        if (!m_broadcaster)
            return;
        for (const ViewerResult& v : m_viewers) {
            S_SOCKSTATS counts{};
            const bool listed =
                m_server.Call([&] { return m_broadcaster->ClientStats(v.port, counts); });
            const char* who = v.stalls ? "stalled viewer" : "viewer";
            std::printf(
                "  %-14s %s: %d stalls, %llu missed, %llu counted dropped, queue peak %llu\n",
                m_stats.name, who, v.stalled, static_cast<unsigned long long>(v.missed),
                static_cast<unsigned long long>(counts.ullQueueDropped),
                static_cast<unsigned long long>(counts.ullQueuePeak));
            if (!listed)
                m_stats.Error(std::string(who) + ": no client of the broadcast is its peer");
            else if (v.missed != counts.ullQueueDropped)
                m_stats.Error(std::string(who) + ": missed " + std::to_string(v.missed) +
                              " messages, its queue counted " +
                              std::to_string(counts.ullQueueDropped));
            if (!v.stalls && v.missed != 0)
                m_stats.Error("a viewer that reads missed messages");
            if (v.stalls && v.stalled > 0 && v.missed == 0)
                m_stats.Error("the stalled viewer missed nothing: its queue never filled");
            if (counts.ullQueuePeak > kViewerQueue)
                m_stats.Error(std::string(who) + ": its queue passed its limit");
            if (!v.reachedEnd)
                m_stats.Error(std::string(who) + ": did not get the last message");
        }
        m_server.Call([this] { m_broadcaster.reset(); });
    }

    // The slot of the next churned connection: a time before which it does not connect,
    // or false when the run has had all it may.
    // The port that connection k goes to: the churned ones alternate between the two
    // listeners.
    bool NextChurnSlot(std::chrono::steady_clock::time_point& at, UINT& port)
    {
        // The atomic increment gives each caller its own k, so no two workers share a slot.
        const int k = m_churned++;
        if (k >= m_options.maxChurned)
            return false;
        // Spreads the connections evenly over time: at 50 per second, k = 100 gives 2,000,000
        // microseconds, two seconds after m_start. The rate must not be zero.
        at = m_start +
             std::chrono::microseconds(static_cast<long long>(k * 1e6 / m_options.churnPerSecond));
        port = m_ports[k % 2];
        return true;
    }

    void Work(int index, bool churn)
    {
        auto& loop = socketlib::EventLoop::Current();
        std::mt19937_64 random(m_options.seed * 1000003u + static_cast<std::uint64_t>(index));
        std::unique_ptr<Peer<Family>> peer;
        UINT port = m_ports[index % 2];
        int left = 0;  // messages the churned connection still exchanges
        std::uint64_t sequence = 0;
        while (std::chrono::steady_clock::now() < m_options.end) {
            if (!peer) {
                if (churn) {
                    std::chrono::steady_clock::time_point at;
                    if (!NextChurnSlot(at, port))
                        break;
                    if (at > m_options.end)
                        break;
                    std::this_thread::sleep_until(at);
                    left = 1 + static_cast<int>(random() % 4);
                }
                peer = std::make_unique<Peer<Family>>();
                if (!Family::Open(*peer, "127.0.0.1", port)) {
                    m_stats.Error("connect failed");
                    peer.reset();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                ++m_stats.connections;
            }
            const std::size_t size = DrawSize(random, m_options.largest, m_options.mix);
            const Bytes message = MakePayload(
                size, m_options.seed ^ (static_cast<std::uint64_t>(index) << 40) ^ ++sequence);
            const WORD type = static_cast<WORD>(random());
            const int arrivals = peer->arrivals;
            const int sent = Family::Send(*peer, static_cast<DWORD>(size), message.data(), type);
            bool ok = sent == static_cast<int>(size);
            if (!ok)
                m_stats.Error("send of " + std::to_string(size) + " bytes returned " +
                              std::to_string(sent));
            const auto deadline = std::chrono::steady_clock::now() + kEchoDeadline;
            while (ok && peer->arrivals == arrivals && !peer->closed &&
                   std::chrono::steady_clock::now() < deadline)
                loop.RunOnce(10);
            if (ok && peer->arrivals != arrivals + 1) {
                m_stats.Error(peer->arrivals == arrivals
                                  ? "no echo of " + std::to_string(size) + " bytes"
                                  : "more than one echo");
                ok = false;
            } else if (ok && (peer->gotType != type || peer->got != message)) {
                m_stats.Error("echo of " + std::to_string(size) + " bytes differs");
                ok = false;
            }
            if (ok)
                m_stats.Delivered(size);
            peer->got = Bytes();
            if (!ok || (churn && --left == 0))
                Retire(peer);
        }
        Retire(peer);
    }

    // Counts a connection that is done with, then destroys it.
    void Retire(std::unique_ptr<Peer<Family>>& peer)
    {
        if (peer)
            m_stats.Count(peer->GetStats());
        peer.reset();
    }

    const TcpOptions m_options;
    KindStats& m_stats;
    socketlib::EventLoopThread m_server;
    // [0] removes its closed clients, [1] keeps them.
    std::unique_ptr<EchoListener<Family>> m_listeners[2];
    UINT m_ports[2] = {0, 0};
    std::chrono::steady_clock::time_point m_start;
    std::atomic<int> m_churned{0};
    std::vector<std::thread> m_workers;
    // The broadcast.
    std::unique_ptr<Broadcaster<Family>> m_broadcaster;
    UINT m_broadcastPort = 0;
    std::vector<ViewerResult> m_viewers;
    std::thread m_broadcastThread;
    std::atomic<std::uint64_t> m_broadcast{0};  // messages broadcast, once the broadcast is over
};

}  // namespace

std::unique_ptr<TcpSoak> MakeFramedTcpSoak(const TcpOptions& options, KindStats& stats)
{
    return std::make_unique<FamilySoak<FramedFamily>>(options, stats);
}

std::unique_ptr<TcpSoak> MakePacketTcpSoak(const TcpOptions& options, KindStats& stats)
{
    return std::make_unique<FamilySoak<PacketFamily>>(options, stats);
}

}  // namespace soak
