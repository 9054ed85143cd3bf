// A connection makes its send state (queue, time limits) at its first send or first limit,
// not when it is made: an accepted connection that has only read sends its first messages
// in every mode and from any thread, and one that never sent still gets its write
// notifications and closes as before.

#include "LimitsSupport.h"

#include <thread>

using namespace limits_test;

namespace {

template <class Family>
class FirstSend : public ::testing::Test {
};

using Families = ::testing::Types<Framed, Packet>;
TYPED_TEST_SUITE(FirstSend, Families);

// An accepted connection that counts its write notifications.
template <class Family>
class Notified : public ViewerOf<Family> {
public:
    void OnSend(int nErrorCode) override
    {
        ++writable;
        ViewerOf<Family>::OnSend(nErrorCode);
    }
    Counter writable{0};
};

enum class Mode { Blocking, Queued };
enum class From { ItsOwnThread, AnotherThread };

// The first two sends of a connection that has only read: both arrive whole and in order,
// sent blocking or queued (the limit set just before, as a host would on a connection it
// starts to feed), from the connection's thread or another. A message of several packets
// too, whose pauses and queue steps the state carries.
TYPED_TEST(FirstSend, AConnectionThatHasOnlyReadSendsInEveryMode)
{
    using Family = TypeParam;
    struct Case {
        Mode mode;
        From from;
    };
    const Case cases[] = {{Mode::Blocking, From::ItsOwnThread},
                          {Mode::Blocking, From::AnotherThread},
                          {Mode::Queued, From::ItsOwnThread},
                          {Mode::Queued, From::AnotherThread}};
    const Bytes hello = Family::Encode(Pattern(10, 1), 1);
    const Bytes first = Pattern(7000, 2);
    const Bytes second = Pattern(100, 3);
    Bytes wire = Family::Encode(first, 4);
    const Bytes secondWire = Family::Encode(second, 5);
    wire.insert(wire.end(), secondWire.begin(), secondWire.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "queued " << (c.mode == Mode::Queued)
                                        << ", other thread " << (c.from == From::AnotherThread));
        AcceptedRawPeer<Family> link(nullptr);
        ASSERT_NE(link.viewer, nullptr);
        auto* viewer = link.viewer;
        ASSERT_TRUE(link.peer.Write(hello, 0, hello.size()));
        ASSERT_TRUE(viewer->messages.WaitFor(1));
        const auto sendBoth = [&] {
            if (c.mode == Mode::Queued)
                viewer->SetSendQueue(1u << 20);
            const int nFirst = Family::Send(*viewer, first, 4);
            return std::make_pair(nFirst, Family::Send(*viewer, second, 5));
        };
        std::pair<int, int> results;
        if (c.from == From::ItsOwnThread)
            results = link.serverThread.Call(sendBoth);
        else
            std::thread([&] { results = sendBoth(); }).join();
        EXPECT_EQ(results.first, static_cast<int>(first.size()));
        EXPECT_EQ(results.second, static_cast<int>(second.size()));
        ASSERT_TRUE(PollUntil([&] { return viewer->GetSendQueueBytes() == 0; }));
        const S_SOCKSTATS stats = link.serverThread.Call([&] {
            const S_SOCKSTATS s = viewer->GetStats();
            viewer->Close();
            return s;
        });
        EXPECT_EQ(stats.ullMsgSent, 2u);
        // The mode the sends ran in: a queued message raises the queue's peak on its way.
        EXPECT_EQ(stats.ullQueuePeak != 0, c.mode == Mode::Queued);
        EXPECT_EQ(link.peer.ReadToEnd(), wire);
    }
}

// A connection that never sent has no send state; its write notification after the accept
// still reaches the host, and when its peer closes, it closes at once (nothing queued to
// wait for) with OnClose once.
TYPED_TEST(FirstSend, AConnectionThatNeverSentIsNotifiedAndClosesAsBefore)
{
    using Family = TypeParam;
    using Client = Notified<Family>;
    LoopThread serverThread;
    UINT port = 0;
    auto server =
        StartListenerOf<AcceptingServer<typename Family::Listener, Client>>(serverThread, port);
    ASSERT_TRUE(server);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(server->accepted.WaitFor(1));
    Client* client = serverThread.Call([&] { return server->At(0); });
    EXPECT_TRUE(client->writable.WaitUntil(AtLeast(1))) << "no write notification after the accept";
    peer.Close();
    ASSERT_TRUE(PollUntil([&] { return client->Closes() == 1; }));
    EXPECT_EQ(serverThread.Call([&] { return client->m_hSocket; }), INVALID_SOCKET);
    EXPECT_EQ(client->GetSendQueueBytes(), 0u);
    serverThread.Call([&] { server.reset(); });
}

}  // namespace
