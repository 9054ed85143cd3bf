// A server that runs for weeks while its clients come and go: 2,000 clients connect,
// exchange a message and disconnect (most reset, some close in order), under a descriptor
// limit of 256. Every connection is
// accepted and served, the process ends with no more descriptors than it began with plus
// the listening socket, and every client object is still listed, holding nothing of its
// connection; a host that removes its closed clients ends with none listed.

#include "TcpFixtures.h"

#include <gtest/gtest.h>

using namespace fault_test;

namespace {

constexpr int kClients = 2000;
// Clients connected at once: two descriptors each in this process, well inside the limit
// while the ones before them are given back.
constexpr int kBatch = 50;
constexpr rlim_t kDescriptorLimit = 256;

std::atomic<int> g_destroyed{0};

template <class Base>
class ChurnClient : public Receiver<Base> {
public:
    ~ChurnClient() override { ++g_destroyed; }
};

// Echoes every message; with removeClosed it deletes its closed clients at every accept,
// as a host that keeps no pointer to them would.
template <class ListenerBase, class Client>
class ChurnServer : public Server<ListenerBase, Client> {
public:
    void OnAccept(int nErrorCode) override
    {
        Server<ListenerBase, Client>::OnAccept(nErrorCode);
        if (removeClosed)
            removed += this->RemoveClosedClients();
    }
    // Listed clients that have no socket left; on the server's thread.
    int ListedWithoutSocket()
    {
        int n = 0;
        POSITION pos = this->m_listClients.GetHeadPosition();
        while (pos)
            n +=
                static_cast<Client*>(this->m_listClients.GetNext(pos))->m_hSocket == INVALID_SOCKET;
        return n;
    }

    bool removeClosed = false;
    std::atomic<int> removed{0};
};

// Mostly small messages; every 100th client sends a packet client's split message.
Bytes MessageFor(int client)
{
    return Pattern(client % 100 == 0 ? 2984 + 500 : (client * 53u) % 2000u, client);
}

template <class Family>
void RunChurn(bool removeClosed)
{
    using Client = ChurnClient<typename Family::Connection>;
    using Listener = ChurnServer<typename Family::ListenBase, Client>;

    DescriptorLimit limit;
    if (limit.Hard() < kDescriptorLimit)
        GTEST_SKIP() << "the hard descriptor limit (" << limit.Hard() << ") is below "
                     << kDescriptorLimit;
    ASSERT_TRUE(limit.SetSoft(kDescriptorLimit));
    g_destroyed = 0;

    LoopThread serverThread;
    socketlib::EventLoop::Current();  // the clients' loop, on this thread
    const int descriptorsBefore = OpenDescriptors();

    UINT port = 0;
    auto server = StartListenerOf<Listener>(serverThread, port, 128);
    ASSERT_TRUE(server);
    serverThread.Call([&] {
        server->echo = true;
        server->removeClosed = removeClosed;
        return 0;
    });

    // Listed clients that have ended, removed ones included; on the server's thread.
    auto ended = [&] { return server->ListedWithoutSocket() + server->removed.load(); };
    for (int first = 0; first < kClients; first += kBatch) {
        std::vector<std::unique_ptr<typename Family::Client>> clients;
        for (int i = first; i < first + kBatch; ++i) {
            clients.push_back(std::make_unique<typename Family::Client>());
            ASSERT_TRUE(Family::Connect(*clients.back(), port))
                << "client " << i << " could not connect";
            const Bytes m = MessageFor(i);
            ASSERT_EQ(Family::Send(*clients.back(), m, static_cast<WORD>(i)),
                      static_cast<int>(m.size()));
        }
        for (int i = first; i < first + kBatch; ++i) {
            auto& c = *clients[static_cast<std::size_t>(i - first)];
            ASSERT_TRUE(PumpUntil([&] { return c.count >= 1; }, kDeadline))
                << "no echo for client " << i;
            EXPECT_EQ(c.Snapshot(), (std::vector<Message>{{static_cast<WORD>(i), MessageFor(i)}}))
                << "client " << i;
        }
        // Most clients go with a reset: an orderly close leaves each one's port waiting for
        // a minute, and thousands of those would starve other tests on this machine of
        // ports. Every tenth closes in order.
        for (int i = first; i < first + kBatch; ++i) {
            if (i % 10 != 0) {
                const linger reset{1, 0};
                setsockopt(clients[static_cast<std::size_t>(i - first)]->m_hSocket, SOL_SOCKET,
                           SO_LINGER, &reset, sizeof reset);
            }
        }
        clients.clear();
        // The server has given back what the batch's connections held.
        ASSERT_TRUE(WaitOnLoop(serverThread, [&] { return ended() == first + kBatch; }))
            << serverThread.Call(ended) << " of " << first + kBatch
            << " clients ended on the server";
    }

    EXPECT_EQ(server->acceptCalls, kClients);
    EXPECT_EQ(server->failedAccepts, 0);
    EXPECT_LE(OpenDescriptors(), descriptorsBefore + 1) << "only the listening socket is left";
    const int listed = serverThread.Call([&] {
        if (removeClosed)
            server->removed += server->RemoveClosedClients();  // the last batch's clients
        return server->m_listClients.GetCount();
    });
    if (removeClosed) {
        EXPECT_EQ(listed, 0);
        EXPECT_EQ(server->removed, kClients);
        EXPECT_EQ(g_destroyed, kClients);
    } else {
        EXPECT_EQ(listed, kClients) << "every client stays listed";
        EXPECT_EQ(g_destroyed, 0);
    }
    serverThread.Call([&] { server.reset(); });
    EXPECT_EQ(g_destroyed, kClients);
}

struct ChurnCase {
    const char* name;
    bool packet;
    bool removeClosed;
};

class ClientChurn : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(ClientChurn, TwoThousandClientsUnderADescriptorLimitOf256)
{
    const ChurnCase c = GetParam();
    if (c.packet)
        RunChurn<PacketFamily>(c.removeClosed);
    else
        RunChurn<FramedFamily>(c.removeClosed);
}

INSTANTIATE_TEST_SUITE_P(Families, ClientChurn,
                         ::testing::Values(ChurnCase{"FramedKept", false, false},
                                           ChurnCase{"FramedRemoved", false, true},
                                           ChurnCase{"PacketKept", true, false},
                                           ChurnCase{"PacketRemoved", true, true}),
                         [](const ::testing::TestParamInfo<ChurnCase>& p) { return p.param.name; });

}  // namespace
