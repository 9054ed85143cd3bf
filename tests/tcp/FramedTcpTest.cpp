/*
 * Runs the framed TCP sockets over loopback: client sockets live on the test's own thread, while
 * listeners and the sockets they accept live on a LoopThread. Server objects are created,
 * inspected and destroyed through serverThread.Call, so the work runs on the thread whose loop
 * dispatches their events. The client side only progresses while the test turns its own loop,
 * which is why waits for client messages go through PumpUntil. The tests cover sending without a
 * socket, connecting again after a refusal, echoing, deletion inside a handler, fan-out, the
 * accept queue and who deletes accepted clients.
 */
#include <socketlib/tcp/TcpSocket.h>
#include <socketlib/tcp/ListenSocket.h>

#include "support/LoopThread.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Records every message it receives.
class RecordingSocket : public CTcpSocket {
public:
    explicit RecordingSocket(int bServer = 0) : CTcpSocket(bServer) {}
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        // The bytes are copied so that a test can compare them after the handler has returned. An
        // empty message makes an empty vector and still counts as one.
        received.push_back({wDataType, std::vector<BYTE>(pData, pData + dwDataLen)});
        // Set after the push, so a waiter that sees count n finds received[n - 1] in place.
        count = int(received.size());
        return 1;
    }
    void OnClose(int) override { closed = true; }
    std::vector<Message> received;
    std::atomic<int> count{0};
    std::atomic<bool> closed{false};
};

// Echoes every message with its own type.
class EchoSocket : public CTcpSocket {
public:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        SendData(dwDataLen, pData, wDataType);
        return 1;
    }
};

// Counts destructor runs of listed clients.
std::atomic<int> g_destroyed{0};
// Used as the accepted type, it shows how many server-side objects the listener deletes. The
// counter is global because it has to be read after the objects are gone.
class CountedClient : public RecordingSocket {
public:
    ~CountedClient() override { ++g_destroyed; }
};

template <class T>
using Server = testing_support::AcceptingServer<CListenSocket, T>;

using testing_support::UnusedPort;

}  // namespace

TEST(FramedTcp, SendWithoutSocketReturnsZero)
{
    CTcpSocket socket;
    const BYTE data[3] = {1, 2, 3};
    EXPECT_EQ(socket.SendData(3, data, 1), 0);
    // An empty message gives 0 here, and also when it is sent successfully (the size 0 cases of
    // the echo test), so for length 0 the result alone does not show whether a frame went out.
    EXPECT_EQ(socket.SendData(0, nullptr, 1), 0);
}

TEST(FramedTcp, RefusedConnectLeavesNoSocketAndCanBeRetried)
{
    LoopThread serverThread;
    // Nothing listens on this port yet, so the first Init is refused; the server then opens the
    // same port for the second try.
    const UINT port = UnusedPort();
    RecordingSocket client;
    EXPECT_EQ(client.Init(port, nullptr, "127.0.0.1"), 0);
    EXPECT_EQ(client.m_hSocket, INVALID_SOCKET);

    auto server = serverThread.Call([port] {
        auto s = std::make_unique<CTcpSocket>(1);
        EXPECT_EQ(s->Init(port, "127.0.0.1", nullptr), 1);
        return s;
    });
    // The same client object is used again, so the refused attempt must have left nothing behind
    // that blocks a new socket.
    EXPECT_EQ(client.Init(port, nullptr, "127.0.0.1"), 1);
    EXPECT_NE(client.m_hSocket, INVALID_SOCKET);
    serverThread.Call([&server] { server.reset(); });
}

TEST(FramedTcp, InitUsesAnExistingSocketAndClientCreateIgnoresItsArguments)
{
    CTcpSocket listener(1);
    // Port 0 lets the system choose a free port, which PortOf then reads back.
    ASSERT_EQ(listener.Create(0, "127.0.0.1"), 1);
    const UINT port = PortOf(listener);
    const SOCKET before = listener.m_hSocket;
    // A second Init must not create another socket: the given port is not used.
    EXPECT_EQ(listener.Init(port == 1 ? 2 : 1, "127.0.0.1", nullptr), 1);
    EXPECT_EQ(listener.m_hSocket, before);
    EXPECT_EQ(PortOf(listener), port);

    CTcpSocket client(0);
    // The port is the one the listener already holds, so binding to it is not what gives the
    // client its own nonzero port below.
    ASSERT_EQ(client.Create(port, "192.0.2.1"), 1);  // would fail if the address were used
    EXPECT_NE(PortOf(client), 0u);
}

TEST(FramedTcp, EchoesMessagesOfEverySizeByteForByte)
{
    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListenerOf<Server<EchoSocket>>(serverThread, port);
    ASSERT_TRUE(server);
    RecordingSocket client;
    ASSERT_EQ(client.Init(port, nullptr, "127.0.0.1"), 1);

    // The sizes sit around boundaries: with the 8-byte header, 4088 bytes make a frame of exactly
    // 4096 and 4089 one of 4097; 1048576 and 1048577 do the same for 1 MiB of data. The types all
    // differ, so an echo with the wrong type shows. The empty message at the end checks that the
    // stream is still aligned after the largest one.
    const std::vector<std::pair<size_t, WORD>> cases = {
        {0, 0},    {1, 1},     {4088, 65535}, {4089, 2},    {4090, 3},
        {8192, 4}, {65536, 5}, {1048576, 6},  {1048577, 7}, {5 * 1048576 + 3, 8},
        {0, 9}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto data = Pattern(cases[i].first, unsigned(i));
        EXPECT_EQ(client.SendData(DWORD(data.size()), data.data(), cases[i].second),
                  int(data.size()));
        // Waiting for each echo before the next send keeps a single message under way, so
        // received[i] belongs to case i.
        ASSERT_TRUE(PumpUntil([&] { return client.count == int(i + 1); })) << "message " << i;
        EXPECT_EQ(client.received[i].type, cases[i].second);
        EXPECT_TRUE(client.received[i].bytes == data) << "message " << i;
    }
    serverThread.Call([&server] { server.reset(); });
}

TEST(FramedTcp, HandlerMayDeleteItsOwnSocketWithFramesStillHeld)
{
    // Two empty frames of type 1 and 2 in one read; the handler deletes the socket at the first.
    const BYTE frames[16] = {0x22, 0x03, 1, 0, 0, 0, 0, 0, 0x22, 0x03, 2, 0, 0, 0, 0, 0};
    // One delivery, not two: once the handler has deleted the socket, the receiving code must not
    // touch the object again, even though the second frame has already been read.
    EXPECT_EQ(testing_support::DeliveriesAfterSelfDelete<CTcpSocket>(frames, 16), 1);
}

TEST(FramedTcp, AfterPeerClosesSendDataEventuallyRefusesTheHeader)
{
    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListenerOf<Server<RecordingSocket>>(serverThread, port);
    ASSERT_TRUE(server);
    RecordingSocket client;
    ASSERT_EQ(client.Init(port, nullptr, "127.0.0.1"), 1);
    // The connection must be accepted before the server goes, since it is the deletion of the
    // accepted socket that closes the client's peer.
    ASSERT_TRUE(PumpUntil([&] { return server->accepted == 1; }));
    serverThread.Call([&server] { server.reset(); });  // deletes the accepted client too

    ASSERT_TRUE(PumpUntil([&] { return client.closed.load(); }));
    const BYTE data[100] = {};
    // Starts nonzero so that the loop runs. The first sends after the peer's close may still be
    // taken by the system, and an error shows only once the peer's reset has come back, hence up
    // to 100 tries.
    int result = 1;
    for (int i = 0; i < 100 && result != 0; ++i)
        result = client.SendData(sizeof data, data, 1);
    EXPECT_EQ(result, 0);
}

TEST(FramedListen, FanOutInAcceptOrderAndResultOfTheLastClient)
{
    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListenerOf<Server<RecordingSocket>>(serverThread, port);
    ASSERT_TRUE(server);

    std::vector<std::unique_ptr<RecordingSocket>> clients;
    std::vector<UINT> clientPorts;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RecordingSocket>());
        ASSERT_EQ(clients.back()->Init(port, nullptr, "127.0.0.1"), 1);
        clientPorts.push_back(PortOf(*clients.back()));
        // Waiting for each accept before the next connect fixes the accept order, so clientPorts
        // can be compared with the list.
        ASSERT_TRUE(PumpUntil([&] { return server->accepted == i + 1; }));
    }
    // The list holds the clients in the order in which they were accepted.
    const auto listedPeers = serverThread.Call([&] {
        std::vector<UINT> peers;
        POSITION pos = server->m_listClients.GetHeadPosition();
        while (pos) {
            CString address;
            UINT peerPort = 0;
            // The peer port seen by an accepted socket is its client's local port, which ties the
            // list entry to that client.
            static_cast<CTcpSocket*>(server->m_listClients.GetNext(pos))
                ->GetPeerName(address, peerPort);
            peers.push_back(peerPort);
        }
        return peers;
    });
    EXPECT_EQ(listedPeers, clientPorts);

    const auto data = Pattern(70000, 3);
    EXPECT_EQ(serverThread.Call(
                  [&] { return server->SendDataAllClient(DWORD(data.size()), data.data()); }),
              int(data.size()));
    for (auto& c : clients) {
        ASSERT_TRUE(PumpUntil([&] { return c->count == 1; }));
        // No type was passed to SendDataAllClient, so the messages carry type 0.
        EXPECT_EQ(c->received[0].type, 0);
        EXPECT_TRUE(c->received[0].bytes == data);
    }

    // The third client's send fails: the first two still get the message, the result is 0.
    const int result = serverThread.Call([&] {
        POSITION pos = server->m_listClients.GetHeadPosition();
        CTcpSocket* last = nullptr;
        while (pos)
            last = static_cast<CTcpSocket*>(server->m_listClients.GetNext(pos));
        // Closing the socket does not take it off the list, so the fan-out still reaches it last
        // and returns its 0, although the two sends before it succeed.
        last->Close();
        return server->SendDataAllClient(DWORD(data.size()), data.data());
    });
    EXPECT_EQ(result, 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(PumpUntil([&] { return clients[i]->count == 2; }));

    // SendDataTo reaches a socket that was never listed.
    auto unlisted = std::make_unique<RecordingSocket>();
    ASSERT_EQ(unlisted->Init(port, nullptr, "127.0.0.1"), 1);
    ASSERT_TRUE(PumpUntil([&] { return server->accepted == 4; }));
    // The target is the head of the list, the accepted side of clients[0]. That client's count
    // goes to 3: two fan-outs and this message.
    EXPECT_EQ(serverThread.Call([&] {
        POSITION pos = server->m_listClients.GetHeadPosition();
        void* first = server->m_listClients.GetNext(pos);
        return server->SendDataTo(first, 5, data.data());
    }),
              5);
    ASSERT_TRUE(PumpUntil([&] { return clients[0]->count == 3; }));
    serverThread.Call([&server] { server.reset(); });
}

// Connections made while the listener's thread is busy wait in the system's accept queue,
// which for a listener opened with Listen() is the system's largest: many more than the 6
// that a backlog of 5 holds complete their handshakes (each reported to its OnConnect), and
// the loop accepts them all once the thread is free.
TEST(FramedListen, ConnectionsWaitInTheLargestQueueWhileItsThreadIsBusy)
{
    constexpr int kConnections = 64;
    // Counts successful connects in a counter shared by the sockets. It holds only a reference, so
    // the counter must outlive them; the test declares it before the vector of clients.
    class Connecting : public CAsyncSocket {
    public:
        explicit Connecting(Counter& connected) : m_connected(connected) {}
        void OnConnect(int nErrorCode) override
        {
            if (nErrorCode == 0)
                ++m_connected;
        }

    private:
        Counter& m_connected;
    };

    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListenerOf<Server<RecordingSocket>>(serverThread, port, SOMAXCONN);
    ASSERT_TRUE(server);
    Counter connected{0};
    std::vector<std::unique_ptr<Connecting>> clients;
    {
        // The server's loop is held until the end of this block, so nothing can be accepted while
        // the clients connect.
        HeldLoop hold(serverThread);
        ASSERT_TRUE(hold.Held());
        for (int i = 0; i < kConnections; ++i) {
            clients.push_back(std::make_unique<Connecting>(connected));
            ASSERT_TRUE(clients.back()->Create());
            // A connect that finishes at once is counted here; one still in progress reports
            // WSAEWOULDBLOCK and is counted by OnConnect, which needs this thread's loop to turn.
            if (clients.back()->Connect("127.0.0.1", port))
                ++connected;
            else
                ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        }
        EXPECT_TRUE(PumpUntil([&] { return connected == kConnections; })) << connected;
        EXPECT_EQ(server->accepted, 0) << "the listener's thread was held";
    }
    // The hold has ended with the block above. The accepts happen on the server's thread, so this
    // wait need not turn the test's own loop.
    EXPECT_TRUE(server->accepted.WaitFor(kConnections)) << server->accepted;
    clients.clear();
    serverThread.Call([&server] { server.reset(); });
}

TEST(FramedListen, DestructionDeletesEveryListedClientAndFailedAcceptKeepsTheObject)
{
    LoopThread serverThread;
    UINT port = 0;
    // The counter is shared by the whole process, so it starts from zero here.
    g_destroyed = 0;
    auto server = StartListenerOf<Server<CountedClient>>(serverThread, port);
    ASSERT_TRUE(server);

    // No connection pending: the accept fails, nothing is listed or deleted.
    serverThread.Call([&] {
        CountedClient spare;
        // The failed accept must leave the object to its caller: spare is a local, so deleting it
        // inside HandleAccept would destroy it twice.
        server->HandleAccept(&spare);
        EXPECT_EQ(server->m_listClients.GetCount(), 0);
        EXPECT_EQ(spare.m_hSocket, INVALID_SOCKET);
    });
    EXPECT_EQ(g_destroyed, 1);  // the spare, by the test itself
    g_destroyed = 0;

    std::vector<std::unique_ptr<CTcpSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        // Plain CTcpSocket on this side, so that only the accepted objects add to g_destroyed.
        clients.push_back(std::make_unique<CTcpSocket>());
        ASSERT_EQ(clients.back()->Init(port, nullptr, "127.0.0.1"), 1);
        ASSERT_TRUE(PumpUntil([&] { return server->accepted == i + 1; }));
    }
    clients[0].reset();  // one peer has gone before the listener is destroyed
    serverThread.Call([&server] { server.reset(); });
    // Three accepted clients, three deletions, including the one whose peer left early. Call has
    // returned, so the listener's destructor has finished before the count is read.
    EXPECT_EQ(g_destroyed, 3);
}
