// One listener of each family with 1000 clients, spread over a few threads that each run a
// loop of their own: every client is accepted and listed, every client's message comes back
// to it intact from the server's echo, and a message sent to all clients reaches each one.

#include "TcpFamilies.h"

#include <gtest/gtest.h>

using testing_support::LoopThread;
using namespace fault_test;

namespace {

constexpr int kClients = 1000;
constexpr int kClientThreads = 4;
// Two descriptors for each connection in this process, and room for the loops and the rest.
constexpr rlim_t kDescriptorsNeeded = 2 * kClients + 256;

std::atomic<int> g_destroyed{0};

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

template <class ListenerBase, class Family>
void RunManyClients(bool packet)
{
    using Client = Counted<typename Family::Client>;
    using Listener = Server<ListenerBase, Client>;

    DescriptorLimit limit;
    if (limit.Hard() < kDescriptorsNeeded)
        GTEST_SKIP() << "the hard descriptor limit (" << limit.Hard() << ") is below "
                     << kDescriptorsNeeded;
    if (limit.Soft() < kDescriptorsNeeded) {
        ASSERT_TRUE(limit.SetSoft(kDescriptorsNeeded));
    }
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
    for (int t = 0; t < kClientThreads; ++t) {
        starters.emplace_back([&, t] {
            threads[t]->Call([&] {
                for (int i = t; i < kClients; i += kClientThreads) {
                    auto c = OwnOnLoop(*threads[t], new typename Family::Client);
                    if (!Family::Connect(*c, port))
                        break;
                    const Bytes m = MessageFor(i, packet);
                    if (Family::Send(*c, m, static_cast<WORD>(i)) != static_cast<int>(m.size()))
                        break;
                    clients[t].push_back(std::move(c));
                }
            });
        });
    }
    for (auto& s : starters)
        s.join();
    for (int t = 0; t < kClientThreads; ++t)
        ASSERT_EQ(clients[t].size(), static_cast<std::size_t>(kClients / kClientThreads))
            << "thread " << t << " could not connect or send all its clients";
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

    for (int t = 0; t < kClientThreads; ++t)
        threads[t]->Call([&] { clients[t].clear(); });
    serverThread.Call([&] { server.reset(); });
    EXPECT_EQ(g_destroyed, kClients) << "the listener deletes every client it listed";
}

TEST(ManyClients, AThousandOnOneFramedListener)
{
    RunManyClients<CListenSocket, FramedFamily>(false);
}

TEST(ManyClients, AThousandOnOnePacketListener)
{
    RunManyClients<CListenSocket2, PacketFamily>(true);
}

}  // namespace
