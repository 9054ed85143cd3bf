// A listed client that is deleted (by its own handler, by the host, or while the listener
// walks its list) leaves its listener's list: no freed pointer stays listed, the others keep
// their order, sends to all and the listener's destructor touch only live clients (run
// under AddressSanitizer too), and the listener's totals keep what the deleted client did.

#include "TcpFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>

using namespace fault_test;

namespace {

// The data type that asks a listed client to delete itself from its HandleData.
constexpr WORD kDeleteYourself = 0x7E11;

Counter g_destroyed{0};

// A listed client of the family that counts its destruction and deletes itself when asked:
// in HandleData at a message of type kDeleteYourself, in OnClose when deleteOnClose is set.
// onDestroy, when set, runs first in its destructor (on the listener's thread).
template <class Family>
class Deletable : public Family::Client {
public:
    ~Deletable() override
    {
        if (onDestroy)
            onDestroy();
        ++g_destroyed;
    }
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        if (wDataType != kDeleteYourself)
            return Family::Client::HandleData(dwDataLen, pData, wDataType);
        delete this;
        return 1;
    }
    void OnClose(int nErrorCode) override
    {
        if (deleteOnClose)
            delete this;
        else
            Family::Client::OnClose(nErrorCode);
    }

    bool deleteOnClose = false;
    std::function<void()> onDestroy;
};

// A listener of the family on a loop thread of its own with `count` raw peers, each of
// whose connections it has accepted and listed in the peers' order; every peer has sent one
// message, which its listed client has received. `prepare` sets up each client before its
// accept.
template <class Family, class Client = Deletable<Family>>
struct ListedPeers {
    using Listener = Server<typename Family::ListenBase, Client>;

    ListedPeers(int count, std::function<void(Client&)> prepare = nullptr) : peers(count)
    {
        g_destroyed = 0;
        server = StartListenerOf<Listener>(serverThread, port);
        if (!server)
            return;
        serverThread.Call([&] { server->prepare = prepare; });
        for (int i = 0; i < count; ++i) {
            if (!peers[i].Connect(port) || !server->accepted.WaitFor(i + 1))
                return;
            if (!peers[i].Send(Family::Encode(Pattern(100 + 10 * i, i), 1)))
                return;
        }
        ready = WaitOnLoop(serverThread, [&] {
            return server->GetStats().ullMsgRecv == static_cast<ULONGLONG>(count);
        });
        serverThread.Call([&] {
            for (int i = 0; i < count; ++i)
                accepted.push_back(server->At(i));
        });
    }

    // The listed clients, as indexes into the clients first accepted, in the list's order
    // (-1: another one).
    std::vector<int> Listed()
    {
        return serverThread.Call([&] {
            std::vector<int> order;
            POSITION pos = server->m_listClients.GetHeadPosition();
            while (pos) {
                const void* listed = server->m_listClients.GetNext(pos);
                const auto at = std::find(accepted.begin(), accepted.end(), listed);
                order.push_back(at == accepted.end() ? -1
                                                     : static_cast<int>(at - accepted.begin()));
            }
            return order;
        });
    }
    S_SOCKSTATS Stats()
    {
        return serverThread.Call([&] { return server->GetStats(); });
    }
    // Sends one message to every listed client; the listener's result.
    int SendToAll(const Bytes& message)
    {
        return serverThread.Call([&] {
            return server->SendDataAllClient(static_cast<DWORD>(message.size()),
                                             const_cast<BYTE*>(message.data()));
        });
    }
    // The peer reads exactly the family's encoding of message with data type 0.
    bool PeerGets(int i, const Bytes& message)
    {
        const Bytes expected = Family::Encode(message, 0);
        Bytes got(expected.size());
        return peers[i].ReceiveExactly(got.data(), got.size()) && got == expected;
    }
    // The peer's connection has been closed by the listener's side: its next read, within
    // the deadline, finds the end of the stream.
    bool PeerSeesEnd(int i)
    {
        pollfd p{peers[i].Fd(), POLLIN, 0};
        BYTE b = 0;
        return poll(&p, 1, static_cast<int>(kDeadline.count())) == 1 &&
               recv(peers[i].Fd(), &b, 1, 0) == 0;
    }

    LoopThread serverThread;
    UINT port = 0;
    std::vector<RawPeer> peers;
    OnLoop<Listener> server;
    std::vector<Client*> accepted;  // in the peers' order
    bool ready = false;
};

enum class DeletedBy { ItsHandleData, ItsOnClose, TheHost };

std::string Name(DeletedBy by)
{
    switch (by) {
    case DeletedBy::ItsHandleData: return "ItsHandleData";
    case DeletedBy::ItsOnClose: return "ItsOnClose";
    case DeletedBy::TheHost: return "TheHost";
    }
    return "";
}

template <class Family>
class ListedClients : public ::testing::Test {
};
using Families = ::testing::Types<FramedFamily, PacketFamily>;
TYPED_TEST_SUITE(ListedClients, Families);

// The middle one of three listed clients is deleted, each way in turn: the other two stay
// listed in order, a send to all reaches them alone, the totals keep the deleted client's
// counts, and the listener's destructor deletes the two that are left.
TYPED_TEST(ListedClients, ADeletedClientLeavesTheListAndTheOthersKeepTheirOrder)
{
    for (const DeletedBy by :
         {DeletedBy::ItsHandleData, DeletedBy::ItsOnClose, DeletedBy::TheHost}) {
        SCOPED_TRACE(Name(by));
        ListedPeers<TypeParam> f(3, [](Deletable<TypeParam>& c) { c.deleteOnClose = true; });
        ASSERT_TRUE(f.ready);
        const S_SOCKSTATS before = f.Stats();

        switch (by) {
        case DeletedBy::ItsHandleData:
            ASSERT_TRUE(f.peers[1].Send(TypeParam::Encode(Bytes(), kDeleteYourself)));
            break;
        case DeletedBy::ItsOnClose: f.peers[1].Close(); break;
        case DeletedBy::TheHost: f.serverThread.Call([&] { delete f.server->At(1); }); break;
        }
        ASSERT_TRUE(g_destroyed.WaitFor(1));
        EXPECT_EQ(f.Listed(), (std::vector<int>{0, 2}));
        if (by != DeletedBy::ItsOnClose) {
            EXPECT_TRUE(f.PeerSeesEnd(1));
        }

        const S_SOCKSTATS after = f.Stats();
        EXPECT_EQ(after.ullAccepted, 3u);
        EXPECT_EQ(after.ullEnded, 1u);
        EXPECT_EQ(after.ullBytesRecv, before.ullBytesRecv);
        EXPECT_EQ(after.ullMsgRecv, before.ullMsgRecv + (by == DeletedBy::ItsHandleData ? 1 : 0));

        const Bytes all = Pattern(5000, 9);
        EXPECT_EQ(f.SendToAll(all), static_cast<int>(all.size()));
        EXPECT_TRUE(f.PeerGets(0, all));
        EXPECT_TRUE(f.PeerGets(2, all));
        EXPECT_EQ(f.Stats().ullMsgSent, before.ullMsgSent + 2);

        f.serverThread.Call([&] { f.server.reset(); });
        EXPECT_EQ(g_destroyed, 3) << "every client destroyed once";
    }
}

// RemoveClosedClients deletes an ended client whose destructor deletes the client after it
// in the list (one the walk has not reached yet): the walk goes on past it, the one left
// open stays listed, and every client is destroyed once.
TYPED_TEST(ListedClients, AClientDeletedWhileClosedClientsAreRemovedIsSkipped)
{
    ListedPeers<TypeParam> f(4);
    ASSERT_TRUE(f.ready);
    f.serverThread.Call([&] {
        Deletable<TypeParam>* third = f.server->At(2);
        f.server->At(1)->onDestroy = [third] { delete third; };
    });
    f.peers[0].Close();
    f.peers[1].Close();
    ASSERT_TRUE(WaitOnLoop(f.serverThread, [&] {
        return f.server->At(0)->m_hSocket == INVALID_SOCKET &&
               f.server->At(1)->m_hSocket == INVALID_SOCKET;
    }));
    EXPECT_EQ(f.serverThread.Call([&] { return f.server->RemoveClosedClients(); }), 2);
    EXPECT_EQ(g_destroyed, 3);
    EXPECT_EQ(f.Listed(), (std::vector<int>{3}));
    EXPECT_TRUE(f.PeerSeesEnd(2));
    EXPECT_EQ(f.Stats().ullEnded, 3u);
    f.serverThread.Call([&] { f.server.reset(); });
    EXPECT_EQ(g_destroyed, 4);
}

// A client listed by one listener and handed to another's HandleAccept is refused there,
// though a connection waits, and stays its first listener's; handed to its own listener
// again once its connection has ended, it takes the next connection and keeps its place.
TYPED_TEST(ListedClients, AListedClientIsListedOnce)
{
    ListedPeers<TypeParam> f(2);
    ASSERT_TRUE(f.ready);
    f.peers[0].Close();
    ASSERT_TRUE(
        WaitOnLoop(f.serverThread, [&] { return f.server->At(0)->m_hSocket == INVALID_SOCKET; }));

    // A plain listener, which accepts nothing by itself, on the same thread: its clients
    // would live there too.
    using OtherListener = typename TypeParam::ListenBase;
    auto other = OwnOnLoop(f.serverThread, f.serverThread.Call([&] {
        auto l = std::make_unique<OtherListener>();
        EXPECT_TRUE(l->Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1"));
        EXPECT_TRUE(l->Listen());
        return l.release();
    }));
    RawPeer toOther;
    ASSERT_TRUE(toOther.Connect(PortOf(*other)));
    f.serverThread.Call([&] {
        auto* ended = f.server->At(0);
        other->HandleAccept(ended);
        EXPECT_EQ(ended->m_hSocket, INVALID_SOCKET);
        EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
        EXPECT_EQ(other->m_listClients.GetCount(), 0);
        EXPECT_EQ(other->GetStats().ullAcceptFailed, 1u);
    });
    other.reset();  // deletes nothing of the first listener's
    EXPECT_EQ(g_destroyed, 0);

    // Connected while the listener's thread is busy here, so that this accept takes it.
    RawPeer third;
    f.serverThread.Call([&] {
        ASSERT_TRUE(third.Connect(f.port));
        auto* ended = f.server->At(0);
        f.server->HandleAccept(ended);
        EXPECT_NE(ended->m_hSocket, INVALID_SOCKET);
        EXPECT_EQ(f.server->At(0), ended);
        EXPECT_EQ(f.server->m_listClients.GetCount(), 2);
    });
    ASSERT_TRUE(third.Send(TypeParam::Encode(Pattern(10, 3), 1)));
    ASSERT_TRUE(WaitOnLoop(f.serverThread, [&] { return f.server->At(0)->count == 2; }));
    const int failedAccepts = f.server->failedAccepts;
    f.serverThread.Call([&] { f.server.reset(); });
    // The two listed, and any client for which the server's own OnAccept found no connection.
    EXPECT_EQ(g_destroyed, 2 + failedAccepts);
}

// Packet listeners send to all through each client's virtual SendData, which a host's
// override may use to delete a listed client in the middle of the walk: itself, the one
// after it or the one before it. The walk reaches every client still listed, once.
enum class SendDeletes { Itself, TheNext, ThePrevious };

class DeletingOnSend : public Deletable<PacketFamily> {
public:
    int SendData(DWORD dwDataLen, BYTE* pData) override
    {
        if (!victim)
            return Deletable<PacketFamily>::SendData(dwDataLen, pData);
        if (victim == this) {
            delete this;
            return -7;
        }
        delete victim;
        victim = nullptr;
        return Deletable<PacketFamily>::SendData(dwDataLen, pData);
    }
    CTcpSocket2* victim = nullptr;
};

// A client's send deletes the listener itself, and with it every listed client, the sender
// included: the walk ends there without touching the freed listener (run under
// AddressSanitizer), and the result is that last send's.
class DeletingTheListener : public Deletable<PacketFamily> {
public:
    int SendData(DWORD dwDataLen, BYTE* pData) override
    {
        if (!listener)
            return Deletable<PacketFamily>::SendData(dwDataLen, pData);
        delete listener;
        return -7;
    }
    CListenSocket2* listener = nullptr;
};

TEST(PacketClientList, AListenerDeletedInsideItsSendToAllEndsTheWalk)
{
    struct Case {
        int deleter;               // of the three listed clients, the one whose send deletes
        std::vector<int> reached;  // the peers that get the message
    };
    const Bytes all = Pattern(4000, 6);
    const Case cases[] = {{0, {}}, {1, {0}}, {2, {0, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deleter);
        ListedPeers<PacketFamily, DeletingTheListener> f(3);
        ASSERT_TRUE(f.ready);
        const int result = f.serverThread.Call([&] {
            auto* listener = f.server.release();
            listener->At(c.deleter)->listener = listener;
            return listener->SendDataAllClient(static_cast<DWORD>(all.size()),
                                               const_cast<BYTE*>(all.data()));
        });
        EXPECT_EQ(result, -7);
        EXPECT_EQ(g_destroyed, 3);
        for (int i = 0; i < 3; ++i) {
            if (std::find(c.reached.begin(), c.reached.end(), i) != c.reached.end()) {
                EXPECT_TRUE(f.PeerGets(i, all)) << "peer " << i;
            }
            EXPECT_TRUE(f.PeerSeesEnd(i)) << "peer " << i;
        }
    }
}

TEST(PacketClientList, AClientDeletedInsideASendToAllIsSkipped)
{
    struct Case {
        SendDeletes deletes;
        int victim;                // of the three listed clients, deleted by the second's send
        std::vector<int> reached;  // the peers that get the message
    };
    const Bytes all = Pattern(4000, 5);
    const Case cases[] = {
        {SendDeletes::Itself, 1, {0, 2}},
        {SendDeletes::TheNext, 2, {0, 1}},
        {SendDeletes::ThePrevious, 0, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.deletes));
        ListedPeers<PacketFamily, DeletingOnSend> f(3);
        ASSERT_TRUE(f.ready);
        f.serverThread.Call([&] { f.server->At(1)->victim = f.server->At(c.victim); });
        EXPECT_EQ(f.SendToAll(all), static_cast<int>(all.size()));
        EXPECT_EQ(g_destroyed, 1);
        std::vector<int> left;
        for (int i = 0; i < 3; ++i) {
            if (i != c.victim)
                left.push_back(i);
        }
        EXPECT_EQ(f.Listed(), left);
        for (int i : c.reached)
            EXPECT_TRUE(f.PeerGets(i, all)) << "peer " << i;
        EXPECT_TRUE(f.PeerSeesEnd(c.victim));
        f.serverThread.Call([&] { f.server.reset(); });
        EXPECT_EQ(g_destroyed, 3);
    }
}

}  // namespace
