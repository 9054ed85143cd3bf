/*
 * Runs echo traffic over TCP loopback connections: each worker thread sends a message, waits for
 * the same bytes and type to come back, and records the result in a KindStats. One template serves
 * both socket families through FramedFamily and PacketFamily. Two listeners live on the m_server
 * thread, one dropping its closed clients and one keeping them. Steady workers hold on to a
 * connection while it works; churn workers retire theirs after one to four messages. Start opens
 * the listeners before any worker runs, and Join must come before CloseListener, because it reads
 * the listeners' totals.
 */
#include "TcpSoak.h"

#include <socketlib/platform/EventLoopThread.h>

#include <socketlib/tcp/ListenSocket.h>
#include <socketlib/tcp/ListenSocket2.h>
#include <socketlib/tcp/TcpSocket.h>
#include <socketlib/tcp/TcpSocket2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace soak {

namespace {

using socketlib::kAllNotifications;
// Longest wait for one echo: an 8 MiB packet message takes about 14 s each way.
constexpr std::chrono::seconds kEchoDeadline(120);

// The templates below reach a family only through Client, Listener, Open and Send, which hide that
// one opens with a single Init and the other with Create and Connect.
struct FramedFamily {
    using Client = CTcpSocket;
    using Listener = CListenSocket;
    static bool Open(Client& c, UINT port) { return c.Init(port, nullptr, "127.0.0.1") == 1; }
    static int Send(Client& c, DWORD len, const BYTE* p, WORD type)
    {
        return c.SendData(len, p, type);
    }
};

struct PacketFamily {
    using Client = CTcpSocket2;
    using Listener = CListenSocket2;
    static bool Open(Client& c, UINT port) { return c.Create() && c.Connect("127.0.0.1", port); }
    static int Send(Client& c, DWORD len, const BYTE* p, WORD type)
    {
        return c.SendDataEx(len, p, type);
    }
};

// A listed client of the listener: sends every message back with its own data type.
template <class Family>
class EchoClient : public Family::Client {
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
class Peer : public Family::Client {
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
            // Made on the thread that later reads and destroys them. Call has to finish the work
            // before it returns, since m_ports[i] is read right after it.
            m_server.Call([this, i] {
                auto& listener = m_listeners[i];
                listener = std::make_unique<EchoListener<Family>>(/*removeClosed=*/i == 0);
                if (listener->Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1") &&
                    listener->Listen(128)) {
                    CString address;
                    listener->GetSockName(address, m_ports[i]);
                }
            });
            // The port stays 0 unless the listener was opened and its real port read back, so 0
            // marks the failure. No worker is started then.
            if (m_ports[i] == 0) {
                m_stats.Error("a listener could not be opened");
                return;
            }
        }
        // Set before the workers start, because the churn slots are measured from it.
        m_start = std::chrono::steady_clock::now();
        const int workers = m_options.steadyWorkers + m_options.churnWorkers;
        // The first indexes are steady: with 2 steady and 3 churn workers, 0 and 1 are steady and
        // 2 to 4 churn.
        for (int i = 0; i < workers; ++i)
            m_workers.emplace_back([this, i] { Work(i, i >= m_options.steadyWorkers); });
    }

    void Join() override
    {
        for (auto& w : m_workers)
            w.join();
        // A listener's totals hold the counts of every client it accepted, deleted ones too.
        if (!m_workers.empty())
            m_server.Call([this] {
                // The test on m_workers keeps a second Join, such as the destructor's, from adding
                // the totals again or reaching for listeners that are already closed.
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
        // This thread's own loop; the wait for the echo below has to run it, or the peer would not
        // be told of its data.
        auto& loop = socketlib::EventLoop::Current();
        std::mt19937_64 random(m_options.seed * 1000003u + static_cast<std::uint64_t>(index));
        std::unique_ptr<Peer<Family>> peer;
        // A steady worker keeps this port for all its connections; a churn worker gets a new one
        // with each slot.
        UINT port = m_ports[index % 2];
        int left = 0;  // messages the churned connection still exchanges
        std::uint64_t sequence = 0;
        while (std::chrono::steady_clock::now() < m_options.end) {
            if (!peer) {
                if (churn) {
                    std::chrono::steady_clock::time_point at;
                    if (!NextChurnSlot(at, port))
                        break;
                    // Sleeping until a slot beyond the end would hold up Join.
                    if (at > m_options.end)
                        break;
                    std::this_thread::sleep_until(at);
                    left = 1 + static_cast<int>(random() % 4);
                }
                peer = std::make_unique<Peer<Family>>();
                if (!Family::Open(*peer, port)) {
                    m_stats.Error("connect failed");
                    peer.reset();
                    // Keeps a refused connection from turning into a busy loop. A churn worker
                    // takes a fresh slot next, so the failed try still uses up one of maxChurned.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                ++m_stats.connections;
            }
            const std::size_t size = DrawSize(random, m_options.largest, m_options.mix);
            // Worker and message number occupy separate bits, so payload seeds differ across
            // workers: with seed 0, worker 2's third message gets 0x20000000003.
            const Bytes message = MakePayload(
                size, m_options.seed ^ (static_cast<std::uint64_t>(index) << 40) ^ ++sequence);
            const WORD type = static_cast<WORD>(random());
            // Read before the send, so that an echo handled during the send is noticed as well.
            const int arrivals = peer->arrivals;
            const int sent = Family::Send(*peer, static_cast<DWORD>(size), message.data(), type);
            bool ok = sent == static_cast<int>(size);
            if (!ok)
                m_stats.Error("send of " + std::to_string(size) + " bytes returned " +
                              std::to_string(sent));
            const auto deadline = std::chrono::steady_clock::now() + kEchoDeadline;
            // Ends at an arrival, a close or the deadline; a failed send skips the wait. A close
            // without an echo is then reported as no echo.
            while (ok && peer->arrivals == arrivals && !peer->closed &&
                   std::chrono::steady_clock::now() < deadline)
                loop.RunOnce(10);
            // The count is checked before the content, because the peer keeps only the last
            // message.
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
            // Assigning an empty vector releases the memory, where clear would keep room for the
            // largest message so far.
            peer->got = Bytes();
            // Any failure drops the connection, so a late echo cannot be taken for the answer to
            // the next message. A steady worker then connects anew at the top of the loop.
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
    // Shared by all churn workers, so the rate and maxChurned hold for them together, not for each
    // one.
    std::atomic<int> m_churned{0};
    std::vector<std::thread> m_workers;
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
