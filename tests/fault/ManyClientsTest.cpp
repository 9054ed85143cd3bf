// One listener of each family with 1000 clients, spread over a few threads that each run a
// loop of their own: every client is accepted and listed, every client's message comes back
// to it intact from the server's echo, and a message sent to all clients reaches each one.
// And 1000 connections opened at once to each kind of listening socket, while its thread
// is busy: every handshake completes in the kernel's queue, and the loop then accepts all.

#include "TcpFixtures.h"

#include <gtest/gtest.h>

using testing_support::LoopThread;
using namespace fault_test;

namespace {

constexpr int kClients = 1000;
constexpr int kClientThreads = 4;
// Two descriptors for each connection in this process, and room for the loops and the rest.
constexpr rlim_t kDescriptorsNeeded = 2 * kClients + 256;

std::atomic<int> g_destroyed{0};

// Raises the soft descriptor limit to what kClients connections need in this process;
// skips the test when the hard limit is below it.
void RaiseForAllClients(DescriptorLimit& limit)
{
    if (limit.Hard() < kDescriptorsNeeded)
        GTEST_SKIP() << "the hard descriptor limit (" << limit.Hard() << ") is below "
                     << kDescriptorsNeeded;
    if (limit.Soft() < kDescriptorsNeeded) {
        ASSERT_TRUE(limit.SetSoft(kDescriptorsNeeded));
    }
}

template <class Client>
class Counted : public Client {
public:
    ~Counted() override { ++g_destroyed; }
};

// A message of its own for every client: its size varies (packet clients get a few split
// messages too, which costs their server's echo a 5 ms pause per full packet).
Bytes MessageFor(int client, bool packet)
{
    const std::size_t size = packet && client % 100 == 0 ? 2984 + 11 : (client * 37u) % 2900u;
    return Pattern(size, static_cast<unsigned>(client));
}

template <class Family>
void RunManyClients(bool packet)
{
    using Client = Counted<typename Family::Client>;
    using Listener = Server<typename Family::ListenBase, Client>;

    DescriptorLimit limit;
    RaiseForAllClients(limit);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())
        return;
    g_destroyed = 0;

    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListenerOf<Listener>(serverThread, port, 1024);
    ASSERT_TRUE(server);
    serverThread.Call([&] { return server->echo = true; });

    std::vector<std::unique_ptr<LoopThread>> threads;
    std::vector<std::vector<OnLoop<typename Family::Client>>> clients(kClientThreads);
    for (int t = 0; t < kClientThreads; ++t)
        threads.push_back(std::make_unique<LoopThread>());

    // Each thread connects its share of the clients and sends each one's message; the
    // threads work at the same time.
    std::vector<std::thread> starters;
    std::vector<int> errors(kClientThreads, 0);
    for (int t = 0; t < kClientThreads; ++t) {
        starters.emplace_back([&, t] {
            threads[t]->Call([&] {
                for (int i = t; i < kClients; i += kClientThreads) {
                    auto c = OwnOnLoop(*threads[t], new typename Family::Client);
                    const Bytes m = MessageFor(i, packet);
                    if (!Family::Connect(*c, port) ||
                        Family::Send(*c, m, static_cast<WORD>(i)) != static_cast<int>(m.size())) {
                        errors[t] = WSAGetLastError();
                        break;
                    }
                    clients[t].push_back(std::move(c));
                }
            });
        });
    }
    for (auto& s : starters)
        s.join();
    for (int t = 0; t < kClientThreads; ++t)
        ASSERT_EQ(clients[t].size(), static_cast<std::size_t>(kClients / kClientThreads))
            << "thread " << t << " could not connect or send all its clients (error " << errors[t]
            << ")";
    ASSERT_TRUE(server->accepted.WaitFor(kClients)) << server->accepted;

    // Every client gets its own message back.
    for (int t = 0; t < kClientThreads; ++t) {
        for (std::size_t k = 0; k < clients[t].size(); ++k) {
            auto& c = *clients[t][k];
            const int i = t + static_cast<int>(k) * kClientThreads;
            ASSERT_TRUE(c.count.WaitUntil(AtLeast(1))) << "client " << i;
            EXPECT_EQ(c.Snapshot(),
                      (std::vector<Message>{{static_cast<WORD>(i), MessageFor(i, packet)}}))
                << "client " << i;
        }
    }

    // One message to all of them, from the server's thread.
    Bytes all = Pattern(2000, 4242);
    EXPECT_EQ(serverThread.Call([&] {
        return server->SendDataAllClient(static_cast<DWORD>(all.size()), all.data());
    }),
              static_cast<int>(all.size()));
    for (int t = 0; t < kClientThreads; ++t) {
        for (auto& c : clients[t]) {
            ASSERT_TRUE(c->count.WaitUntil(AtLeast(2)));
            EXPECT_TRUE(c->Snapshot().back() == (Message{0, all}));
        }
    }
    EXPECT_EQ(server->failedAccepts, 0);

    // The server's side closes first, so that the connections wait out TIME_WAIT on the
    // listener's one port: a thousand client ports left in TIME_WAIT for a minute by each
    // run would crowd out the ephemeral ports that binds to port 0 need, in every suite on
    // this machine.
    serverThread.Call([&] { server.reset(); });
    EXPECT_EQ(g_destroyed, kClients) << "the listener deletes every client it listed";
    for (int t = 0; t < kClientThreads; ++t)
        threads[t]->Call([&] { clients[t].clear(); });
}

TEST(ManyClients, AThousandOnOneFramedListener) { RunManyClients<FramedFamily>(false); }

TEST(ManyClients, AThousandOnOnePacketListener) { RunManyClients<PacketFamily>(true); }

// ---- Accept bursts -------------------------------------------------------------------------

// The system's largest accept queue (net.core.somaxconn), 0 when it cannot be read.
int SystemLargestBacklog()
{
    int most = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%d", &most) != 1)
            most = 0;
        std::fclose(f);
    }
    return most;
}

// Connections to a loopback port, all started at once without waiting (non-blocking
// connects); they complete in the kernel, whether or not anyone accepts them yet.
class ConnectBurst {
public:
    ~ConnectBurst()
    {
        for (const int fd : m_fds)
            close(fd);
    }
    // Starts count connections; false when one cannot be started.
    bool Start(UINT port, int count)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            m_fds.push_back(fd);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
                ++m_connected;
            else if (errno == EINPROGRESS)
                m_pending.push_back(pollfd{fd, POLLOUT, 0});
            else
                return false;
        }
        return true;
    }
    // Waits on the connections still being made until every one has completed its
    // handshake, one has failed, or the deadline has passed; true when all are connected.
    bool WaitAllConnected(std::chrono::milliseconds deadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!m_pending.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 ||
                poll(m_pending.data(), m_pending.size(), static_cast<int>(left.count())) < 0)
                return false;
            for (std::size_t i = 0; i < m_pending.size();) {
                if (m_pending[i].revents == 0) {
                    ++i;
                    continue;
                }
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(m_pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0)
                    return false;
                ++m_connected;
                m_pending[i] = m_pending.back();
                m_pending.pop_back();
            }
        }
        return true;
    }
    int Connected() const { return m_connected; }

private:
    std::vector<int> m_fds;
    std::vector<pollfd> m_pending;
    int m_connected = 0;
};

// A framed listening socket opened through Init, as a host without a client list opens
// one; its OnAccept keeps every connection it accepts (destroyed with it, on its thread).
class ServerModeSocket : public CTcpSocket {
public:
    ServerModeSocket() : CTcpSocket(1) {}
    void OnAccept(int) override
    {
        auto connection = std::make_unique<CTcpSocket>();
        if (!Accept(*connection))
            return;
        m_connections.push_back(std::move(connection));
        accepted = static_cast<int>(m_connections.size());
    }
    Counter accepted{0};

private:
    std::vector<std::unique_ptr<CTcpSocket>> m_connections;
};

// Each kind of listening socket, opened as a host opens it: Listen with no backlog given,
// or Init.
struct FramedListener {
    using Listener = FramedFamily::Listener;
    static bool Open(Listener& l)
    {
        return l.Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1") && l.Listen();
    }
};
struct PacketListener {
    using Listener = PacketFamily::Listener;
    static bool Open(Listener& l)
    {
        return l.Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1") && l.Listen();
    }
};
struct FramedServerMode {
    using Listener = ServerModeSocket;
    static bool Open(Listener& l) { return l.Init(0, "127.0.0.1", nullptr) == 1; }
};

template <class Kind>
class AcceptBurst : public ::testing::Test {
};
using ListenerKinds = ::testing::Types<FramedListener, PacketListener, FramedServerMode>;
TYPED_TEST_SUITE(AcceptBurst, ListenerKinds);

// The listener's thread is held while all the connections are made, so that they can only
// wait in the kernel's accept queue: with the system's largest backlog every handshake
// completes there (a queue of 5 holds 6, and the other peers' SYNs are dropped and retried
// for minutes). Once the thread is free, its loop accepts every one.
TYPED_TEST(AcceptBurst, AThousandConnectionsAtOnceWaitInTheQueueAndAreAllAccepted)
{
    using Listener = typename TypeParam::Listener;
    DescriptorLimit limit;
    RaiseForAllClients(limit);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())
        return;
    const int largest = SystemLargestBacklog();
    if (largest < kClients)
        GTEST_SKIP() << "the system's largest backlog (net.core.somaxconn: " << largest
                     << ") is below " << kClients;

    LoopThread serverThread;
    auto server = OwnOnLoop(serverThread, serverThread.Call([]() -> Listener* {
        auto l = std::make_unique<Listener>();
        return TypeParam::Open(*l) ? l.release() : nullptr;
    }));
    ASSERT_TRUE(server);
    const UINT port = PortOf(*server);
    testing_support::HeldLoop hold(serverThread);
    ASSERT_TRUE(hold.Held());

    ConnectBurst burst;
    ASSERT_TRUE(burst.Start(port, kClients)) << std::strerror(errno);
    EXPECT_TRUE(burst.WaitAllConnected(2 * kDeadline))
        << burst.Connected() << " of " << kClients << " handshakes completed";
    EXPECT_EQ(server->accepted, 0) << "the listener's thread was held";

    hold.Release();
    EXPECT_TRUE(server->accepted.WaitFor(kClients, 2 * kDeadline)) << server->accepted;
    // The accepted side closes first, as above: TIME_WAIT stays on the listener's port.
    server.reset();
}

}  // namespace
