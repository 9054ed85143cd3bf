// What a TCP connection of either family gives back when it ends. Once the peer has closed
// or reset it and OnClose has returned, its descriptor and every receive buffer go, whether
// a listener lists it or not, and a host's own Close gives back the same. Sends to it fail
// at once and never reach the connection that takes its descriptor next; a send blocked on
// another thread returns. OnClose runs once, before the release, and may close or delete
// the object itself.

#include "TcpFixtures.h"

#include <gtest/gtest.h>

using namespace fault_test;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

enum class Kind { Framed, Packet };

// A receiving connection whose reader state the test can see (on its thread).
template <class Base>
class Inspected;

template <>
class Inspected<CTcpSocket> : public Receiver<CTcpSocket> {
public:
    bool HoldsBuffers() const { return m_pRecvBuf != nullptr || BufferCapacity() != 0; }
    // An 8 MiB frame of which all but its last byte has arrived: the reader has grown to
    // hold it.
    static Bytes Unfinished() { return Cut(FrameBytes(Pattern(8 * kMiB, 1), 3)); }
    bool HoldsUnfinished() const { return BufferCapacity() >= 8 * kMiB; }
    // Makes the socket without connecting it; Init then connects it.
    bool MakeSocket() { return Create(0, nullptr) == 1; }
    bool ConnectMade(UINT port) { return Init(port, nullptr, "127.0.0.1") == 1; }
    static constexpr int Refused(int /*packets*/) { return 0; }

private:
    static Bytes Cut(Bytes b)
    {
        b.pop_back();
        return b;
    }
};

template <>
class Inspected<CTcpSocket2> : public Receiver<CTcpSocket2> {
public:
    bool HoldsBuffers() const { return m_pRecvBuf != nullptr || m_pMsgBuf != nullptr; }
    // Two packets of a three-packet message: the reader collects it in a buffer of its own.
    static Bytes Unfinished()
    {
        Bytes b = PacketMessageBytes(Pattern(2 * kPackData + 100, 1), 3);
        b.resize(2 * (16 + kPackData));
        return b;
    }
    bool HoldsUnfinished() const { return m_pMsgBuf != nullptr; }
    bool MakeSocket() { return Create() != 0; }
    bool ConnectMade(UINT port) { return Connect("127.0.0.1", port) != 0; }
    // Each packet of a send to an ended connection counts -1.
    static constexpr int Refused(int packets) { return -packets; }
};

template <class Family>
using Conn = Inspected<typename Family::Connection>;

bool SendRaw(int fd, const Bytes& bytes) { return SendAll(fd, bytes.data(), bytes.size()); }

// Waits until the connection on `owner`'s thread has given back its socket and buffers.
template <class Connection>
::testing::AssertionResult GivenBack(LoopThread& owner, Connection* c)
{
    if (!WaitOnLoop(owner, [&] { return c->m_hSocket == INVALID_SOCKET && !c->HoldsBuffers(); }))
        return ::testing::AssertionFailure() << "the connection still holds its socket or buffers";
    return ::testing::AssertionSuccess();
}

template <class Family, class Client = Conn<Family>>
using OneListedClient = AcceptedPeer<typename Family::ListenBase, Client>;

// ---- Buffers -----------------------------------------------------------------------------

enum class Ending { PeerCloses, PeerResets, HostCloses };

const char* Name(Ending e)
{
    switch (e) {
    case Ending::PeerCloses: return "PeerCloses";
    case Ending::PeerResets: return "PeerResets";
    case Ending::HostCloses: return "HostCloses";
    }
    return "";
}

// A listed client holding a large unfinished message: whichever way its connection ends,
// it gives back its socket and buffers and stays listed in its place.
template <class Family>
void RunListedEnding(Ending ending)
{
    OneListedClient<Family> f;
    ASSERT_TRUE(f.client);
    ASSERT_TRUE(f.peer.Send(Conn<Family>::Unfinished()));
    ASSERT_TRUE(WaitOnLoop(f.serverThread, [&] { return f.client->HoldsUnfinished(); }));
    if (ending == Ending::PeerCloses)
        f.peer.Close();
    else if (ending == Ending::PeerResets)
        f.peer.Reset();
    else
        f.OnServer([&] {
            f.client->Close();
            return 0;
        });

    EXPECT_TRUE(GivenBack(f.serverThread, f.client));
    EXPECT_EQ(f.client->closes, ending == Ending::HostCloses ? 0 : 1);
    EXPECT_EQ(f.client->count, 0) << "the unfinished message is never delivered";
    EXPECT_TRUE(f.OnServer([&] {
        return f.server->m_listClients.GetCount() == 1 && f.server->At(0) == f.client;
    })) << "the client stays listed in its place";
}

// A connection that no listener lists gives back the same when its peer goes, and opens
// again afterwards: its reader takes a buffer again and receives.
template <class Family>
void RunPlainEnding()
{
    LoopThread clientThread;
    RawListener listener;
    ASSERT_TRUE(listener.Ok());
    auto c = OwnOnLoop(clientThread, clientThread.Call([&] {
        auto* made = new Conn<Family>;
        EXPECT_TRUE(Family::Connect(*made, listener.Port()));
        return made;
    }));
    int raw = listener.Accept();
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(SendRaw(raw, Conn<Family>::Unfinished()));
    ASSERT_TRUE(WaitOnLoop(clientThread, [&] { return c->HoldsUnfinished(); }));
    close(raw);
    EXPECT_TRUE(GivenBack(clientThread, c.get()));
    EXPECT_EQ(c->closes, 1);

    ASSERT_TRUE(clientThread.Call([&] { return Family::Connect(*c, listener.Port()); }));
    raw = listener.Accept();
    ASSERT_GE(raw, 0);
    const Bytes m = Pattern(5000, 2);
    ASSERT_TRUE(SendRaw(raw, Family::Encode(m, 4)));
    ASSERT_TRUE(c->count.WaitFor(1));
    EXPECT_EQ(c->Snapshot(), (std::vector<Message>{{4, m}}));
    close(raw);
    EXPECT_TRUE(GivenBack(clientThread, c.get()));
    EXPECT_EQ(c->closes, 2);
}

class EndedConnection : public ::testing::TestWithParam<std::tuple<Kind, Ending>> {};

TEST_P(EndedConnection, AListedClientGivesBackItsSocketAndBuffersAndStaysListed)
{
    const auto [kind, ending] = GetParam();
    if (kind == Kind::Framed)
        RunListedEnding<FramedFamily>(ending);
    else
        RunListedEnding<PacketFamily>(ending);
}

INSTANTIATE_TEST_SUITE_P(Endings, EndedConnection,
                         ::testing::Combine(::testing::Values(Kind::Framed, Kind::Packet),
                                            ::testing::Values(Ending::PeerCloses,
                                                              Ending::PeerResets,
                                                              Ending::HostCloses)),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, Ending>>& p) {
                             return std::string(std::get<0>(p.param) == Kind::Framed ? "Framed"
                                                                                     : "Packet") +
                                    Name(std::get<1>(p.param));
                         });

TEST(EndedPlainConnection, FramedGivesBackAndOpensAgain) { RunPlainEnding<FramedFamily>(); }
TEST(EndedPlainConnection, PacketGivesBackAndOpensAgain) { RunPlainEnding<PacketFamily>(); }

// ---- Sends -------------------------------------------------------------------------------

// The next connection takes the ended client's descriptor number. Sends to the ended client
// fail at once, from its thread and from another, and only what is meant for the new
// connection reaches it.
template <class Family>
void RunSendsAfterTheEnd()
{
    OneListedClient<Family> f;
    ASSERT_TRUE(f.client);
    auto* ended = f.client;
    const int endedFd = f.OnServer([&] { return static_cast<int>(ended->m_hSocket); });

    // The next peer's own socket exists before the descriptor is given back, and the first
    // peer keeps its own (it only ends its sending side), so that the server's next accept
    // is what takes the lowest free descriptor.
    Conn<Family> next;
    ASSERT_TRUE(next.MakeSocket());
    shutdown(f.peer.Fd(), SHUT_WR);
    ASSERT_TRUE(GivenBack(f.serverThread, ended));
    ASSERT_TRUE(next.ConnectMade(f.port));
    ASSERT_TRUE(f.server->accepted.WaitFor(2));
    auto* reusing = f.OnServer([&] { return f.server->At(1); });
    ASSERT_EQ(f.OnServer([&] { return static_cast<int>(reusing->m_hSocket); }), endedFd)
        << "the new connection did not take the ended one's descriptor";

    Bytes three = Pattern(2 * kPackData + 7, 5);  // three packets
    const int refused = Conn<Family>::Refused(3);
    EXPECT_EQ(f.OnServer([&] {
        return f.server->SendDataTo(ended, static_cast<DWORD>(three.size()), three.data());
    }),
              refused);
    EXPECT_EQ(Family::Send(*ended, three, 8), refused) << "from a thread other than its own";
    // To all: the ended client first, then the one on its old descriptor.
    Bytes toAll = Pattern(700, 6), last = Pattern(20, 7);
    EXPECT_EQ(f.OnServer([&] {
        return f.server->SendDataAllClient(static_cast<DWORD>(toAll.size()), toAll.data());
    }),
              static_cast<int>(toAll.size()));
    EXPECT_EQ(f.OnServer([&] {
        return f.server->SendDataTo(reusing, static_cast<DWORD>(last.size()), last.data());
    }),
              static_cast<int>(last.size()));
    ASSERT_TRUE(PumpUntil([&] { return next.count >= 2; }, kDeadline));
    EXPECT_EQ(next.Snapshot(), (std::vector<Message>{{0, toAll}, {0, last}}))
        << "nothing but its own messages reaches the connection on the reused descriptor";
}

TEST(EndedConnectionSends, FramedFailAtOnceAndReachNoOtherSocket)
{
    RunSendsAfterTheEnd<FramedFamily>();
}
TEST(EndedConnectionSends, PacketFailAtOnceAndReachNoOtherSocket)
{
    RunSendsAfterTheEnd<PacketFamily>();
}

// A send that waits for room on another thread when the peer finishes (it closes its
// sending side and never reads): the send returns short, and the connection is released.
template <class Family>
void RunBlockedSendAtTheEnd(std::size_t size)
{
    OneListedClient<Family> f(4096);
    ASSERT_TRUE(f.client);
    auto* client = f.client;
    const int fd = f.OnServer([&] {
        SetBuffer(client->m_hSocket, SO_SNDBUF, 4096);
        return static_cast<int>(client->m_hSocket);
    });

    const Bytes big = Pattern(size, 9);
    Observed<bool> done{false};
    int result = 0;
    std::thread sender([&] {
        result = Family::Send(*client, big, 1);
        done = true;
    });
    // The system holds what it can of the message, and the sender waits for room: the send
    // queue has none left, which only the system can tell. (Misjudged, the send still ends,
    // only sooner.)
    ASSERT_TRUE(PollUntil([&] {
        pollfd p{fd, POLLOUT, 0};
        return Unsent(fd) > 0 && poll(&p, 1, 0) == 0;
    }));
    shutdown(f.peer.Fd(), SHUT_WR);
    const bool returned = done.WaitFor(true);
    if (!returned)
        f.peer.Reset();  // lets the sender go, so that the test can end
    sender.join();
    ASSERT_TRUE(returned) << "the send stayed blocked after the connection had ended";
    EXPECT_LT(result, static_cast<int>(big.size()));
    EXPECT_TRUE(GivenBack(f.serverThread, client));
    EXPECT_EQ(client->closes, 1);
}

TEST(EndedConnectionSends, FramedSendBlockedOnAnotherThreadReturns)
{
    RunBlockedSendAtTheEnd<FramedFamily>(8 * kMiB);
}
TEST(EndedConnectionSends, PacketSendBlockedOnAnotherThreadReturns)
{
    RunBlockedSendAtTheEnd<PacketFamily>(40 * kPackData);
}

// ---- OnClose -----------------------------------------------------------------------------

enum class OnCloseDoes { Nothing, Close, Delete };

struct Seen {
    Counter closes{0};
    std::atomic<bool> socketAtClose{false};
    std::atomic<bool> buffersAtClose{false};
    Counter destroyed{0};
};

template <class Family>
class CloseHandler : public Conn<Family> {
public:
    CloseHandler(Seen& seen, OnCloseDoes does) : m_seen(seen), m_does(does) {}
    ~CloseHandler() override { ++m_seen.destroyed; }
    void OnClose(int) override
    {
        m_seen.socketAtClose = this->m_hSocket != INVALID_SOCKET;
        m_seen.buffersAtClose = this->HoldsBuffers();
        ++m_seen.closes;  // last: the test reads what is above once it sees this
        if (m_does == OnCloseDoes::Close)
            this->Close();
        else if (m_does == OnCloseDoes::Delete)
            delete this;
    }

private:
    Seen& m_seen;
    const OnCloseDoes m_does;
};

// OnClose sees the connection whole, once; whatever it does, nothing is left behind, and a
// handler that deletes the object is never followed by a touch of it (AddressSanitizer).
template <class Family>
void RunOnClose(OnCloseDoes does)
{
    LoopThread clientThread;
    RawListener listener;
    ASSERT_TRUE(listener.Ok());
    Seen seen;
    auto* c = clientThread.Call([&] {
        auto* made = new CloseHandler<Family>(seen, does);
        EXPECT_TRUE(Family::Connect(*made, listener.Port()));
        return made;
    });
    const int raw = listener.Accept();
    ASSERT_GE(raw, 0);
    // The connection holds part of a message when the peer goes, so it has buffers to give
    // back after OnClose.
    ASSERT_TRUE(SendRaw(raw, Conn<Family>::Unfinished()));
    ASSERT_TRUE(WaitOnLoop(clientThread, [&] { return c->HoldsUnfinished(); }));
    close(raw);
    ASSERT_TRUE(seen.closes.WaitUntil(AtLeast(1)));
    EXPECT_TRUE(seen.socketAtClose) << "OnClose runs before the socket is given back";
    EXPECT_TRUE(seen.buffersAtClose);
    if (does == OnCloseDoes::Delete) {
        EXPECT_TRUE(seen.destroyed.WaitFor(1));
    } else {
        EXPECT_TRUE(GivenBack(clientThread, c));
        clientThread.Call([&] {
            delete c;
            return 0;
        });
    }
    EXPECT_EQ(seen.closes, 1);
}

struct OnCloseCase {
    const char* name;
    bool packet;
    OnCloseDoes does;
};

class EndedConnectionOnClose : public ::testing::TestWithParam<OnCloseCase> {};

TEST_P(EndedConnectionOnClose, RunsOnceBeforeTheRelease)
{
    const OnCloseCase c = GetParam();
    if (c.packet)
        RunOnClose<PacketFamily>(c.does);
    else
        RunOnClose<FramedFamily>(c.does);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, EndedConnectionOnClose,
    ::testing::Values(OnCloseCase{"FramedDoesNothing", false, OnCloseDoes::Nothing},
                      OnCloseCase{"FramedCloses", false, OnCloseDoes::Close},
                      OnCloseCase{"FramedDeletes", false, OnCloseDoes::Delete},
                      OnCloseCase{"PacketDoesNothing", true, OnCloseDoes::Nothing},
                      OnCloseCase{"PacketCloses", true, OnCloseDoes::Close},
                      OnCloseCase{"PacketDeletes", true, OnCloseDoes::Delete}),
    [](const ::testing::TestParamInfo<OnCloseCase>& p) { return p.param.name; });

// A handler that closes its own socket while more messages of the same read are held: the
// reader finishes that read (the messages already read are still delivered), and the
// buffers go once it is done with them.
template <class Family>
void RunCloseInHandler()
{
    class Closing : public Conn<Family> {
    public:
        int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
        {
            Conn<Family>::HandleData(dwDataLen, pData, wDataType);
            this->Close();
            return 1;
        }
    };
    OneListedClient<Family, Closing> f;
    ASSERT_TRUE(f.client);
    const Bytes a = Pattern(300, 1), b = Pattern(400, 2);
    Bytes both = Family::Encode(a, 1);
    const Bytes second = Family::Encode(b, 2);
    both.insert(both.end(), second.begin(), second.end());
    // The loop is held until both messages wait (the socket's receive queue tells), so that
    // one read takes them together.
    Observed<bool> holding{false};
    std::thread hold([&] {
        f.OnServer([&] {
            holding = true;
            return PollUntil(
                [&] { return Unread(f.client->m_hSocket) == static_cast<int>(both.size()); });
        });
    });
    ASSERT_TRUE(holding.WaitFor(true));
    const bool sent = f.peer.Send(both);
    hold.join();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(GivenBack(f.serverThread, f.client));
    EXPECT_EQ(f.client->Snapshot(), (std::vector<Message>{{1, a}, {2, b}}));
}

TEST(EndedConnectionHandler, FramedClosingItsSocketMidReadLeavesNothingBehind)
{
    RunCloseInHandler<FramedFamily>();
}
TEST(EndedConnectionHandler, PacketClosingItsSocketMidReadLeavesNothingBehind)
{
    RunCloseInHandler<PacketFamily>();
}

}  // namespace
