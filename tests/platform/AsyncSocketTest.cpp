/*
 * Runs asynchronous sockets over real loopback connections and checks which notifications arrive,
 * how often and in what order, and how shutdown, accept, connect, create and close behave. A
 * typical test builds a Pair, sets a hook on a probe, sends from one end and turns the calling
 * thread's loop with PumpUntil until a counter moves. Idle then keeps the loop turning to show
 * that nothing further comes. Tests about one wake-up holding two events first wait until both
 * sockets are readable, without turning the loop, and then run a single round. Failed calls are
 * checked through WSAGetLastError, which has to be read before another call can change it.
 */
#include <socketlib/platform/AsyncSocket.h>

#include "PlatformTestSupport.h"
#include "support/Wine.h"

#if !defined(_WIN32)
#  include <sys/socket.h>
#endif

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace platform_test;

// A connected pair on this thread, with the first write notifications already delivered.
struct Pair {
    Pair()
    {
        ConnectPair(server, client);
        // Both first write notifications are used up here, so tests start with sends == 1 and each
        // history begins with "S".
        EXPECT_TRUE(PumpUntil([this] { return server.sends == 1 && client.sends == 1; }));
    }
    StreamProbe server;  // the accepted end
    StreamProbe client;
};

void SendText(CAsyncSocket& socket, const std::string& text)
{
    // A short send counts as a failure too. The ASSERT returns from this helper only, so the
    // calling test goes on after a failure.
    ASSERT_EQ(socket.Send(text.data(), int(text.size())), int(text.size())) << WSAGetLastError();
}

// Makes the peer's close a reset rather than an orderly close.
void CloseWithReset(CAsyncSocket& socket)
{
    // Lingering switched on with a time of zero makes the close drop the connection with a reset.
    // It has to be set before Close, while the descriptor is still there.
    linger abort{1, 0};
    ASSERT_EQ(setsockopt(socket.m_hSocket, SOL_SOCKET, SO_LINGER,
                         reinterpret_cast<const char*>(&abort), sizeof abort),
              0);
    socket.Close();
}

TEST(Notifications, WriteNotificationComesOnceAfterConnectAndAccept)
{
    Pair pair;
    // The sockets stay writable all this time, so a loop that reported the state rather than the
    // change would count more sends here.
    Idle(100);
    EXPECT_EQ(pair.server.sends, 1);
    EXPECT_EQ(pair.client.sends, 1);
    EXPECT_EQ(pair.server.receives, 0);
}

TEST(Notifications, UnreadBytesAreOfferedOnceUntilTheSocketIsRead)
{
    Pair pair;
    SendText(pair.client, "0123456789");
    ASSERT_TRUE(PumpUntil([&] { return pair.server.receives == 1; }));
    // The ten bytes are still unread; reporting them again before a read would raise the count to
    // 2.
    Idle(100);
    EXPECT_EQ(pair.server.receives, 1);

    // A read re-enables the notification, and bytes still wait.
    char byte;
    ASSERT_EQ(pair.server.Receive(&byte, 1), 1);
    EXPECT_TRUE(PumpUntil([&] { return pair.server.receives == 2; }));

    // Everything read: nothing is offered any more.
    std::string rest;
    // Ten bytes were sent and one was read, so nine remain. Drain reads on until a Receive yields
    // nothing, and with no bytes left that last read brings no further notification.
    EXPECT_EQ(Drain(pair.server, &rest), 9);
    Idle(100);
    EXPECT_EQ(pair.server.receives, 2);
}

TEST(Notifications, EachPartialReadGetsAnotherNotification)
{
    Pair pair;
    std::string got;
    pair.server.onReceive = [&got](StreamProbe& s) {
        char byte;
        if (s.Receive(&byte, 1) == 1)
            got += byte;
    };
    SendText(pair.client, "abcdefgh");
    ASSERT_TRUE(PumpUntil([&] { return got.size() == 8; }));
    Idle(100);
    EXPECT_EQ(got, "abcdefgh");
    // Each one-byte read that leaves bytes behind brings one more notification: eight bytes give
    // eight, and the eighth read leaves nothing to offer.
    EXPECT_EQ(pair.server.receives, 8);
}

// How the receiving handler treats the bytes that come before the peer's close.
enum class Reading { All, None, OneByteEach };

class CloseAfterData : public testing::TestWithParam<Reading> {};

TEST_P(CloseAfterData, CloseIsNotifiedOnceAfterTheDataWasOfferedAndTheLoopThenRests)
{
    Pair pair;
    std::string got;
    pair.server.onReceive = [&got](StreamProbe& s) {
        char buffer[16];
        switch (GetParam()) {
        case Reading::All: Drain(s, &got); break;
        case Reading::None: break;
        case Reading::OneByteEach:
            if (s.Receive(buffer, 1) == 1)
                got += buffer[0];
            break;
        }
    };
    SendText(pair.client, "hello");
    // The close follows the bytes at once, so data and end of stream may both be waiting when the
    // server's loop first looks. The data must still be offered first.
    pair.client.Close();
#if defined(_WIN32)
    // Winsock posts the close only once the bytes before it have been read.
    if (GetParam() == Reading::None) {
        ASSERT_TRUE(PumpUntil([&] { return pair.server.receives == 1; }));
        Idle(100);
        EXPECT_EQ(pair.server.closes, 0);
        std::string unread;
        // Drained into a separate string, so that `got` stays empty for the check of this case
        // below.
        Drain(pair.server, &unread);
        EXPECT_EQ(unread, "hello");
    }
#endif
    ASSERT_TRUE(PumpUntil([&] { return pair.server.closes == 1; }));
    EXPECT_EQ(pair.server.closeError, 0);

    const std::string history = pair.server.History();
    // The leading S comes from building the Pair. Reading all of "hello" takes one R; reading a
    // byte at a time takes five, hence "SRRRRRC". Without a read the bytes are offered once and
    // not again, and the close still follows.
    switch (GetParam()) {
    case Reading::All:
        EXPECT_EQ(history, "SRC");
        EXPECT_EQ(got, "hello");
        break;
    case Reading::None:
        EXPECT_EQ(history, "SRC");
        EXPECT_EQ(got, "");
        break;
    case Reading::OneByteEach:
        EXPECT_EQ(history, "SRRRRRC");
        EXPECT_EQ(got, "hello");
        break;
    }

    // The peer is gone: a round with nothing to do waits for its whole timeout, and no
    // notification comes again.
    const auto start = Clock::now();
    // An ended connection stays readable for the system, so a descriptor still being watched for
    // it would end this round at once and make the loop spin. The bound of 80 ms leaves some slack
    // below the timeout of 100.
    EventLoop::Current().RunOnce(100);
    EXPECT_GE(ElapsedSince(start), std::chrono::milliseconds(80));
    Idle(50);
    EXPECT_EQ(pair.server.History(), history);
}

INSTANTIATE_TEST_SUITE_P(Reading, CloseAfterData,
                         testing::Values(Reading::All, Reading::None, Reading::OneByteEach));

// Wine reports a reset as an orderly close: the close notification has no error, and a
// read finds the end of the stream.
int ResetError() { return testing_support::UnderWine() ? 0 : WSAECONNRESET; }

TEST(Notifications, AResetIsNotifiedAsConnectionReset)
{
    Pair pair;
    CloseWithReset(pair.client);
    ASSERT_TRUE(PumpUntil([&] { return pair.server.closes == 1; }));
    EXPECT_EQ(pair.server.closeError, ResetError());
    Idle(50);
    // There is no R: the client sent no bytes, and the reset must not be offered as data.
    EXPECT_EQ(pair.server.History(), "SC");
}

TEST(Notifications, AResetSeenByAReadIsStillReportedByTheCloseNotification)
{
    Pair pair;
    CloseWithReset(pair.client);
    // The read takes the reset's error before the loop has looked at the socket.
    ASSERT_TRUE(WaitReadable(pair.server.m_hSocket));
    char buffer[16];
    if (testing_support::UnderWine()) {
        EXPECT_EQ(pair.server.Receive(buffer, sizeof buffer), 0);
    } else {
        // The system hands out a pending socket error once. After this read the reset can no
        // longer be learned from the descriptor, so the close notification below depends on the
        // error having been kept.
        EXPECT_EQ(pair.server.Receive(buffer, sizeof buffer), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    }
    ASSERT_TRUE(PumpUntil([&] { return pair.server.closes == 1; }));
    EXPECT_EQ(pair.server.closeError, ResetError());
    EXPECT_EQ(pair.server.History(), "SC");
}

// A half-close: the peer sees the end of the stream after the bytes sent before it, and the
// connection still carries the other way.
TEST(ShutDown, EndingTheSendingSideKeepsTheConnectionForReceiving)
{
    Pair pair;
    std::string got;
    pair.server.onReceive = [&got](StreamProbe& s) { Drain(s, &got); };
    SendText(pair.client, "last words");
    // CAsyncSocket::sends is the direction to shut down, not the probe's counter of the same name.
    ASSERT_TRUE(pair.client.ShutDown(CAsyncSocket::sends)) << WSAGetLastError();
    ASSERT_TRUE(PumpUntil([&] { return pair.server.closes == 1; }));
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(pair.server.closeError, 0);
    // The half-close binds the side that made it: the client can no longer send, while the server
    // can still answer after its own close notification.
    EXPECT_EQ(pair.client.Send("x", 1), SOCKET_ERROR);

    std::string answer;
    pair.client.onReceive = [&answer](StreamProbe& s) { Drain(s, &answer); };
    SendText(pair.server, "the answer");
    ASSERT_TRUE(PumpUntil([&] { return answer == "the answer"; })) << answer;
    // The server has ended neither direction, so the client must not hear of a close.
    EXPECT_EQ(pair.client.closes, 0);
}

TEST(ShutDown, RefusesAnotherDirectionAndASocketThatIsNotOpen)
{
    Pair pair;
    // These are the values just outside the three directions, 0 to 2.
    for (int how : {-1, 3}) {
        EXPECT_FALSE(pair.client.ShutDown(how));
        EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << how;
    }
    // Without a descriptor the error is WSAENOTSOCK; the created but unconnected socket below has
    // one and fails with WSAENOTCONN instead.
    CSocket none;
    EXPECT_FALSE(none.ShutDown());
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    CAsyncSocket unconnected;
    ASSERT_TRUE(unconnected.Create());
    EXPECT_FALSE(unconnected.ShutDown(CAsyncSocket::both));
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
}

TEST(Notifications, WriteNotificationReturnsOnlyAfterASendWouldHaveBlocked)
{
    Pair pair;
    pair.client.onReceive = [](StreamProbe& s) { Drain(s); };
    const std::string chunk(65536, 'w');
    int refused = 0;
    // The loop is not turned here, so the client reads nothing and the buffers fill up. The limit
    // ends the test if no send is ever refused.
    for (int i = 0; i < 100000 && !refused; ++i) {
        // The qualified name selects the base class's Send instead of CSocket's, so that full
        // buffers show up as WSAEWOULDBLOCK.
        if (pair.server.CAsyncSocket::Send(chunk.data(), int(chunk.size())) == SOCKET_ERROR)
            refused = WSAGetLastError();
    }
    ASSERT_EQ(refused, WSAEWOULDBLOCK);
    EXPECT_EQ(pair.server.sends, 1);
    // The reader empties the connection; space returns and the writer hears of it once.
    ASSERT_TRUE(PumpUntil([&] { return pair.server.sends == 2; }));
    Idle(100);
    EXPECT_EQ(pair.server.sends, 2);
}

TEST(Notifications, ASendThatWouldBlockOnAnotherThreadReArmsTheWriteNotificationHere)
{
    Pair pair;
    pair.client.onReceive = [](StreamProbe& s) { Drain(s); };
    int refused = 0;
    std::thread sender([&] {
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 100000 && !refused; ++i)
            if (pair.server.RawSend(chunk.data(), int(chunk.size())) == SOCKET_ERROR)
                refused = WSAGetLastError();
    });
    // Joining first orders the sender's write to `refused` before the read below. It also means
    // that the loop has not turned while the buffers filled.
    sender.join();
    ASSERT_EQ(refused, WSAEWOULDBLOCK);
    ASSERT_TRUE(PumpUntil([&] { return pair.server.sends == 2; }));
    // The refused send happened on the sender's thread, but the notification has to arrive on the
    // thread whose loop owns the socket.
    EXPECT_EQ(pair.server.lastThread.load(), std::this_thread::get_id());
}

TEST(Notifications, AHandlerMayTurnTheLoopInANestedRound)
{
    Pair first;
    Pair second;
    int nestedRounds = 0;
    // The first handler to run turns a nested round, which may deliver the other socket's event
    // while the outer round still holds it. The outer round must then not deliver it a second
    // time, so each server ends with one receive. The counter rises before the nested round, which
    // keeps the second handler from nesting again.
    auto pumpOnce = [&](StreamProbe& s) {
        Drain(s);
        if (nestedRounds++ == 0)
            EventLoop::Current().RunOnce(0);
    };
    first.server.onReceive = pumpOnce;
    second.server.onReceive = pumpOnce;
    SendText(first.client, "1");
    SendText(second.client, "2");
    ASSERT_TRUE(WaitReadable(first.server.m_hSocket));
    ASSERT_TRUE(WaitReadable(second.server.m_hSocket));
    EventLoop::Current().RunOnce(10000);
    Idle(50);
    EXPECT_EQ(first.server.receives, 1);
    EXPECT_EQ(second.server.receives, 1);
}

TEST(Notifications, OutOfBandByteIsNotified)
{
    Pair pair;
    char urgent = 0;
    // The urgent byte travels apart from the normal stream, so the hook has to ask for it with
    // MSG_OOB.
    pair.server.onOob = [&urgent](StreamProbe& s) { s.Receive(&urgent, 1, MSG_OOB); };
    ASSERT_EQ(pair.client.Send("!", 1, MSG_OOB), 1);
    ASSERT_TRUE(PumpUntil([&] { return pair.server.oobs == 1; }));
    EXPECT_EQ(urgent, '!');
}

TEST(Notifications, HandlerMayDeleteItsOwnSocketAndAnother)
{
    auto first = std::make_unique<Pair>();
    auto second = std::make_unique<Pair>();
    StreamProbe* servers[2] = {&first->server, &second->server};
    // Whichever handler runs first deletes both servers; the other's event of the same
    // wake-up must not reach the freed object. The handler is part of the server that it
    // deletes, so it takes both out of its captures before either is destroyed.
    int handled = 0;
    for (StreamProbe* server : servers)
        server->onReceive = [&](StreamProbe&) {
            ++handled;
            std::unique_ptr<Pair> doomed[2] = {std::move(first), std::move(second)};
        };
    SendText(first->client, "1");
    SendText(second->client, "2");
    // Both must be readable before the single round. Otherwise it could gather one event only, and
    // no event of a deleted socket would be left to test.
    ASSERT_TRUE(WaitReadable(first->server.m_hSocket));
    ASSERT_TRUE(WaitReadable(second->server.m_hSocket));
    EventLoop::Current().RunOnce(10000);
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    // More rounds after the deletion: a registration left behind for either server would come to
    // light here.
    Idle(50);
}

TEST(Notifications, AnEventOfAClosedSocketNeverReachesTheSocketThatReusesItsDescriptor)
{
    CAsyncSocket listener;
    const UINT port = ListenOnLoopback(listener);
    Pair first;
    Pair second;
    // A connection waits in the listener's queue, to be accepted by the handler below.
    CSocket waiting;
    ASSERT_TRUE(waiting.Create());
    ASSERT_TRUE(waiting.Connect("127.0.0.1", port));

    StreamProbe replacement;
    SOCKET reusedDescriptor = INVALID_SOCKET;
    int handled = 0;
    // Closes the server whose event is still waiting in this round and at once accepts a
    // connection into a new object. POSIX systems hand out the lowest free descriptor, so the new
    // connection can get the number just released, and the waiting event would then seem to belong
    // to it.
    auto closeOtherAndAccept = [&](StreamProbe& self) {
        ++handled;
        StreamProbe& other = &self == &first.server ? second.server : first.server;
        // Taken before Close, which resets m_hSocket to INVALID_SOCKET.
        reusedDescriptor = other.m_hSocket;
        other.Close();
        ASSERT_TRUE(listener.Accept(replacement)) << WSAGetLastError();
    };
    first.server.onReceive = closeOtherAndAccept;
    second.server.onReceive = closeOtherAndAccept;

    SendText(first.client, "1");
    SendText(second.client, "2");
    ASSERT_TRUE(WaitReadable(first.server.m_hSocket));
    ASSERT_TRUE(WaitReadable(second.server.m_hSocket));
    EventLoop::Current().RunOnce(10000);
    ASSERT_EQ(handled, 1);
    // A precondition of the test: without a reused number, the check that follows would prove
    // nothing.
    ASSERT_EQ(replacement.m_hSocket, reusedDescriptor)
        << "the system did not hand the closed descriptor out again";
    // Nothing has been sent to the new connection yet, so a receive counted here could only be the
    // closed socket's event.
    EXPECT_EQ(replacement.receives, 0);

    // The new socket works normally.
    SendText(waiting, "new");
    ASSERT_TRUE(PumpUntil([&] { return replacement.receives == 1; }));
    std::string got;
    Drain(replacement, &got);
    EXPECT_EQ(got, "new");
}

TEST(Accept, TheConnectionBelongsToTheAcceptingThread)
{
    LoopThread worker;
    StreamProbe listener;
    StreamProbe connection;
    std::string got;
    std::atomic<bool> accepted{false};
    std::atomic<bool> receivedAll{false};
    // Hooks and listener are set up on the worker's thread, which ties the listener to the
    // worker's loop. The accepted connection joins the loop of the thread that calls Accept, here
    // the worker's again.
    UINT port = worker.Call([&] {
        listener.onAccept = [&](StreamProbe& self) {
            sockaddr_in peer;
            // Goes in as the size of the buffer and comes back as the size of the address.
            int len = sizeof peer;
            if (self.Accept(connection, reinterpret_cast<SOCKADDR*>(&peer), &len)) {
                EXPECT_EQ(len, int(sizeof peer));
                EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
                accepted = true;
            }
        };
        connection.onReceive = [&](StreamProbe& s) {
            // The text may come in pieces, so it is gathered before the comparison. `got` is
            // touched on the worker's thread only; the test's thread looks at the atomic flag
            // instead.
            Drain(s, &got);
            if (got == "ping")
                receivedAll = true;
        };
        return ListenOnLoopback(listener);
    });
    CSocket client;
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    SendText(client, "ping");
    ASSERT_TRUE(PumpUntil([&] { return receivedAll.load(); }));
    EXPECT_TRUE(accepted);
    EXPECT_EQ(connection.lastThread.load(), worker.Call([] { return std::this_thread::get_id(); }));
    EXPECT_EQ(connection.GetLoop(), &worker.Loop());

    CString address;
    UINT clientPort = 0, peerPort = 0;
    ASSERT_TRUE(client.GetSockName(address, clientPort));
    ASSERT_TRUE(connection.GetPeerName(address, peerPort));
    EXPECT_EQ(address, CString("127.0.0.1"));
    EXPECT_EQ(peerPort, clientPort);
    // Close has to run on the thread of the socket's loop; a debug build aborts when it is called
    // from another one. So both are closed here, before the probes go out of scope on the test's
    // thread.
    worker.Call([&] {
        connection.Close();
        listener.Close();
    });
}

TEST(Accept, AFailedAcceptLeavesTheClientUntouched)
{
    CAsyncSocket listener;
    const UINT port = ListenOnLoopback(listener);
    StreamProbe client;
    // No connection is waiting, and Accept does not block for one.
    EXPECT_FALSE(listener.Accept(client));
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(client.m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(client.GetLoop(), nullptr);

    // A client that already holds a socket is refused and the pending connection stays.
    CSocket peer;
    ASSERT_TRUE(peer.Create());
    ASSERT_TRUE(peer.Connect("127.0.0.1", port));
    CAsyncSocket busy;
    ASSERT_TRUE(busy.Create());
    const SOCKET before = busy.m_hSocket;
    // The refusal must come before the waiting connection is taken from the queue, because the
    // next Accept expects to receive that same connection.
    EXPECT_FALSE(listener.Accept(busy));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(busy.m_hSocket, before);
    EXPECT_TRUE(listener.Accept(client)) << WSAGetLastError();
    EXPECT_EQ(client.GetLoop(), &EventLoop::Current());
}

TEST(AsyncConnect, OutcomeArrivesThroughOnConnect)
{
    CAsyncSocket listener;
    const UINT port = ListenOnLoopback(listener);
    AsyncProbe client;
    ASSERT_TRUE(client.Create());
    // A connect still under way returns FALSE with WSAEWOULDBLOCK. One that completes at once is
    // legitimate too, but leaves no outcome to wait for, so the test is skipped.
    if (!client.Connect("127.0.0.1", port))
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    else
        GTEST_SKIP() << "the loopback connection was made at once";
    ASSERT_TRUE(PumpUntil([&] { return client.sends == 1; }));
    // The connect result comes before the first write notification. The listener never calls
    // Accept: the system completes the connection in its queue.
    EXPECT_EQ(client.History(), "NS");
    EXPECT_EQ(client.connectError, 0);

    AsyncProbe refused;
    ASSERT_TRUE(refused.Create());
    EXPECT_FALSE(refused.Connect("127.0.0.1", UnusedPort()));
    ASSERT_TRUE(PumpUntil([&] { return refused.connects == 1; }));
    EXPECT_EQ(refused.connectError, WSAECONNREFUSED);
    Idle(100);
    // A refused connect ends with N alone; neither a write nor a close notification follows it.
    EXPECT_EQ(refused.History(), "N");
}

TEST(Lifecycle, CreateChecksItsArgumentsAndCloseMayBeRepeated)
{
    CAsyncSocket socket;
    EXPECT_FALSE(socket.Create(0, SOCK_STREAM, kAllNotifications, "not an address"));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
    EXPECT_FALSE(socket.Create(0, SOCK_DGRAM));
    EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);

    CAsyncSocket listener;
    const UINT port = ListenOnLoopback(listener);
    // The same object is tried again after each failure, which shows that a failed Create leaves
    // it empty and ready for another.
    EXPECT_FALSE(socket.Create(port, SOCK_STREAM, kAllNotifications, "127.0.0.1"));
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);

    ASSERT_TRUE(socket.Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1"));
    // A Create on an object that already holds a socket fails and leaves that socket with its
    // loop.
    EXPECT_FALSE(socket.Create());
    EXPECT_EQ(socket.GetLoop(), &EventLoop::Current());
    socket.Close();
    EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(socket.GetLoop(), nullptr);
    // A second Close finds no descriptor and has no effect; the object can be created anew
    // afterwards.
    socket.Close();
    EXPECT_TRUE(socket.Create());

    char byte;
    CAsyncSocket none;
    EXPECT_EQ(none.Receive(&byte, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(none.Send(&byte, 1), SOCKET_ERROR);
    EXPECT_FALSE(none.Listen());
    EXPECT_FALSE(none.Connect("127.0.0.1", port));
}

TEST(Lifecycle, SocketsOutlivingTheirThreadsLoopCanStillBeClosed)
{
    auto orphan = std::make_unique<StreamProbe>();
    std::thread owner([&orphan] {
        CAsyncSocket listener;
        const UINT port = ListenOnLoopback(listener);
        ASSERT_TRUE(orphan->Create());
        ASSERT_TRUE(orphan->Connect("127.0.0.1", port));
    });
    owner.join();
    // The end of the thread took its loop away but not the descriptor: the socket remains open and
    // merely has no loop. Destroying it on this thread must therefore work without one.
    EXPECT_NE(orphan->m_hSocket, INVALID_SOCKET);
    EXPECT_EQ(orphan->GetLoop(), nullptr);
    orphan.reset();
}

// Two sockets never share a port, as on Winsock: a second Create on a port that another
// socket holds fails with WSAEADDRINUSE, whether that one listens yet or not.
TEST(Lifecycle, CreateOnAPortThatAnotherSocketHoldsFails)
{
    // The pass without Listen matters on its own: on Linux, SO_REUSEADDR set on both sockets lets
    // them bind the same port as long as neither listens.
    for (const bool listening : {false, true}) {
        CAsyncSocket first;
        ASSERT_TRUE(first.Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1"))
            << WSAGetLastError();
        const UINT port = PortOf(first);
        if (listening) {
            ASSERT_TRUE(first.Listen()) << WSAGetLastError();
        }
        CAsyncSocket second;
        EXPECT_FALSE(second.Create(port, SOCK_STREAM, kAllNotifications, "127.0.0.1"))
            << "listening " << listening;
        EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
        EXPECT_EQ(second.m_hSocket, INVALID_SOCKET);
        // The first one is unharmed.
        if (!listening) {
            EXPECT_TRUE(first.Listen()) << WSAGetLastError();
        }
    }
}

// True while a TCP socket of this namespace with local port `port` is in TIME_WAIT.
bool InTimeWait(UINT port)
{
    // This is Linux's table of IPv4 TCP sockets, one row for each.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Address and port are hexadecimal, joined by a colon. For a local field of
        // "0100007F:1F90" the part after the colon is 1F90, which is port 8080. State 06 is
        // TIME_WAIT.
        const auto colon = local.find(':');
        if (colon != std::string::npos &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "06")
            return true;
    }
    return false;
}

// A server that restarts gets its port back at once, although the connection that it closed
// first lingers in TIME_WAIT on that port; the new listener holds the port alone again.
TEST(Lifecycle, APortLeftInTimeWaitByAClosedListenerIsTakenAtOnce)
{
    UINT port = 0;
    {
        // The inner scope destroys the listener before the port is asked for again, so that only
        // the finished connection still occupies it.
        CAsyncSocket listener;
        port = ListenOnLoopback(listener);
        CSocket client;
        CAsyncSocket accepted;
        ASSERT_TRUE(client.Create());
        ASSERT_TRUE(client.Connect("127.0.0.1", port)) << WSAGetLastError();
        ASSERT_TRUE(listener.Accept(accepted)) << WSAGetLastError();
        accepted.Close();  // the side that closes first is the one left in TIME_WAIT
        // Readable here means that the server's end of stream has arrived. Closing the client
        // earlier could let both ends close at the same time, or leave TIME_WAIT on the client's
        // port instead.
        ASSERT_TRUE(WaitReadable(client.m_hSocket));
        client.Close();
        // Only the system's connection table tells.
        ASSERT_TRUE(testing_support::PollUntil([&] { return InTimeWait(port); }));
    }
    CAsyncSocket again;
    EXPECT_TRUE(again.Create(port, SOCK_STREAM, kAllNotifications, "127.0.0.1"))
        << WSAGetLastError();
    EXPECT_TRUE(again.Listen()) << WSAGetLastError();
    CAsyncSocket another;
    EXPECT_FALSE(another.Create(port, SOCK_STREAM, kAllNotifications, "127.0.0.1"));
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);

    // And it serves: a client connects to it.
    CSocket client;
    ASSERT_TRUE(client.Create());
    EXPECT_TRUE(client.Connect("127.0.0.1", port)) << WSAGetLastError();
}

}  // namespace
